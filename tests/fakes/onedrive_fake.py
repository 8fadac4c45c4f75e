"""A fake of Microsoft Graph v1.0 (the signed-in user, their drive and its items) and of the
Microsoft identity platform's OAuth 2.0 endpoints, written from Microsoft's public
documentation:

  identity platform: "Microsoft identity platform and OAuth 2.0 authorization code flow"
  Graph v1.0: "user resource type", "drive resource type", "quota resource type",
    "driveItem resource type" with its facets (file, hashes, folder, fileSystemInfo,
    itemReference, remoteItem, root, deleted), "Get a DriveItem", "Create a new folder"
    (driveitem-post-children), "Update DriveItem properties", "Move a DriveItem",
    "Delete a DriveItem", "Microsoft Graph error responses and resource types", the OneDrive
    API's "Error responses" (its list of error codes) and "Microsoft Graph throttling
    guidance"; names: "Restrictions and limitations in OneDrive and SharePoint";
    listings and feed: "List children of a driveItem", "driveItem: delta", "Paging
    Microsoft Graph data in your app", "Use query parameters to customize responses";
    content: "Download the contents of a DriveItem" (and its downloadUrl), "Upload small
    files" (PUT content), "Upload large files with an upload session"
    (driveItem: createUploadSession, the uploadSession resource type); versions:
    "List versions of a driveItem", "driveItemVersion resource type".

Microsoft publishes the whole Graph schema only as one CSDL document of some two million
characters; the members this fake serves and checks are listed below (KNOWN_*) from the
pages named above instead of a trimmed copy of it.

Routes (every /v1.0 route needs "Authorization: Bearer <token>" with a live access token
of the sign-in routes, else 401 "InvalidAuthenticationToken"; a token that
onedrive/refuse_token refused answers 401 "InvalidAuthenticationToken" "Access token has
expired or is not yet valid." until the client refreshes).

Items are addressed as "Get a DriveItem" and the pages after it show: <item> below is
"root" or "items/<id>" (the id one percent-decoded path segment: "!" as personal ids hold
it, and any other character; "items/root" names the root too), either of them followed by
":/<path>:" where <path> is names relative to it, each one percent-encoded segment, matched
as the drive matches names (NFC, without regard to case): /v1.0/me/drive/root:/a/b.txt:
and /v1.0/me/drive/items/<id>:/b.txt: name items; the closing ":" may be left out when
nothing follows (GET /v1.0/me/drive/root:/a/b.txt). A name on the way that is missing or
is a file: 404 itemNotFound; an empty segment: 400 invalidRequest. Every route below takes
every form; PUT content and createUploadSession take a path whose last name does not yet
exist (the new file's name in the folder the rest names).

"If-Match" (the pages of the simple upload, createUploadSession, update and delete): on
PUT content, createUploadSession, PATCH and DELETE a header naming neither the item's eTag
nor its cTag (quoted, as the driveItem gives them; several may be listed, "*" matches any
item) answers 412 "resourceModified" (inner "entityTagDoesNotMatch") and changes nothing:
the error list of Graph and of the OneDrive API give that code for "an eTag mismatch". A
path whose item does not exist yet matches no tag.

  GET  /common/oauth2/v2.0/authorize   client_id, response_type=code, redirect_uri, scope,
                                       response_mode (query | fragment | form_post), state,
                                       prompt (login | none | consent | select_account):
                                       302 to redirect_uri?code=... (see oauth_fake.py)
  POST /common/oauth2/v2.0/token       authorisation-code and refresh-token grants; a
                                       refresh reply carries the refresh token again
  GET  /v1.0/me                        the user: "@odata.context" (Graph's own text,
                                       "https://graph.microsoft.com/v1.0/$metadata#users/
                                       $entity", whatever address the fake is reached at;
                                       every "@odata.context" names Graph's metadata), "id",
                                       "userPrincipalName", "displayName" (left out when the
                                       account has none), "mail"
  GET  /v1.0/me/drive                  the drive: "id", "driveType", "owner", "quota"
                                       ("total", "used", "remaining", "deleted", "state")
  GET  /v1.0/me/drive/<item>           one driveItem
  POST /v1.0/me/drive/<item>/children
                                       a new folder: {"name", "folder": {},
                                       "@microsoft.graph.conflictBehavior"} (fail, the
                                       default, gives 409 nameAlreadyExists; rename picks
                                       "name 1", "name 2", ...; replace answers an existing
                                       folder as it is, or replaces a file); 201
  PATCH /v1.0/me/drive/<item>         "name", "parentReference" ("id", "driveId"),
                                       "fileSystemInfo" ("createdDateTime",
                                       "lastModifiedDateTime", RFC 3339), "description",
                                       with the conflict behaviour (fail by default); the
                                       parent's id must be a real id, not "root" (as the
                                       "Move a DriveItem" page says); "If-Match" as
                                       above; 200
  DELETE /v1.0/me/drive/<item>        204; the item and everything below it are gone;
                                       "If-Match" as above

Listings and the delta feed:

  GET  /v1.0/me/drive/<item>/children
                                       {"@odata.context", "value": [driveItem, ...],
                                       "@odata.nextLink"} in pages; the page size is
                                       "$top" (1 to 1000, else 400 invalidRequest), else
                                       200; the documentation lets v1.0 drop the "$" of a
                                       query option only for some APIs it does not name,
                                       so "top" is ignored (the default page size applies)
                                       without being reported. The next link
                                       is an opaque full address on this fake carrying
                                       "$skiptoken" (and "$top" when one was given);
                                       an unknown skiptoken gives 400 invalidRequest.
                                       Children come in the order they were made. A file:
                                       400 invalidRequest; unknown id: 404 itemNotFound
  GET  /v1.0/me/drive/root/delta       (the root in any form of <item>; another item: 400
                                       invalidRequest) "token" absent: every item of the
                                       drive, the root first; "token=latest": no items and
                                       an "@odata.deltaLink" for the present state; a
                                       token of this fake's links: each item changed since
                                       it, once, as it is now (files and folders as the
                                       full driveItem GET gives, a folder also when a child
                                       was added, removed or moved away), a deleted item
                                       as {"id", "name", "parentReference", "deleted":
                                       {"state": "deleted"}}. Pages as for children
                                       ("$top", default 200; "top" ignored):
                                       every page but the last carries "@odata.nextLink",
                                       the last "@odata.deltaLink"; both are full
                                       addresses of this route with an opaque "token". A
                                       token this fake never gave: 400 invalidRequest
                                       "Bad Argument"; an expired one (onedrive/delta):
                                       410 "resyncRequired" with a "Location" header
                                       holding the address of a fresh enumeration (no
                                       token)

Content (the download and upload addresses are on this fake's own address and need no
token; the request log holds every request to them with its headers, so a test sees the
"Content-Range" of each fragment and whether "Authorization" was sent):

  GET  /v1.0/me/drive/<item>/content  302 with "Location" set to the item's download URL;
                                       a folder: 400 invalidRequest
  GET  /_download/<id>?tempauth=<text> the item's content as "@microsoft.graph.downloadUrl"
                                       names it: no token needed (one that is sent is
                                       reported as a warning, since the address
                                       authorises itself); one "Range: bytes=a-b" (or
                                       "a-", "-n") gives 206 with "Content-Range", no Range
                                       200, a range past the end 416 ("Content-Range:
                                       bytes */size"; fake_core.ranged); the content is
                                       the item's present one, also through an address
                                       given for an earlier content; an unknown id, a
                                       folder or a tempauth the fake never gave for that
                                       id: 404 itemNotFound.
                                       Faults through the core's table (path_prefix
                                       "/_download/"): "drop_after" cuts the body after N
                                       bytes, "stall_after" + "stall" stalls it,
                                       "ignore_range" answers 200 with the whole content,
                                       a "status"/"body" pair replaces the reply (a short
                                       or a same-length wrong body, a 403), and
                                       onedrive/throttle with "path_prefix" gives a 429
                                       with the service's error body
  PUT  /v1.0/me/drive/<item>/content  "Upload small files": the body is the whole content
                                       of the file that <item> names: by a path, the
                                       file's name (checked by the name rules) in the
                                       folder that the rest of the path names, made when
                                       it is not there; query
                                       "@microsoft.graph.conflictBehavior" fail | replace
                                       (the default for PUT) | rename. 201 with the
                                       driveItem when the item is new, 200 when an existing
                                       file got the content; a taken name under fail:
                                       409 nameAlreadyExists; a missing parent or item:
                                       404 itemNotFound; a folder as the target or a taken
                                       name that is a folder: 409 nameAlreadyExists (path
                                       form) or 400 invalidRequest (id form). The item's
                                       fileSystemInfo times become the fake's now.
                                       "If-Match" as above
  POST /v1.0/me/drive/<item>/createUploadSession
                                       <item> as for PUT content; body (optional) {"item": {
                                       "@microsoft.graph.conflictBehavior" (fail, the
                                       default, | replace | rename), "name",
                                       "description", "fileSize", "fileSystemInfo"
                                       ("createdDateTime", "lastModifiedDateTime")},
                                       "deferCommit" (true is not served: reported as a
                                       warning)}; the conflict behaviour may also come as
                                       the query parameter. 200 {"uploadUrl", "expirationDateTime",
                                       "nextExpectedRanges": ["0-"]}. A taken name under
                                       fail: 409 nameAlreadyExists; a missing parent or
                                       item: 404 itemNotFound; "fileSize" above the
                                       quota's "remaining": 507 quotaLimitReached; a
                                       folder as the id: 400 invalidRequest; "If-Match"
                                       (checked when the session is made) as above. The
                                       session lives 15 minutes of the fake's clock, and
                                       each accepted fragment moves its end to 15 minutes
                                       on
  PUT  <uploadUrl>                     one fragment: "Content-Range: bytes a-b/total",
                                       "Content-Length" b-a+1. Answers, tested in this
                                       order:
                                         "Authorization" sent: 401 unauthenticated (the
                                           documentation warns that it may be refused);
                                         unknown, cancelled, finished or expired session:
                                           404 itemNotFound;
                                         no such "Content-Range", a range that is not the
                                           body's length, or a total other than the one
                                           the session's earlier fragments named: 400
                                           invalidRequest;
                                         a body of 60 MiB (62,914,560 bytes) or more: 413
                                           invalidRequest;
                                         a fragment that does not end the file and whose
                                           length is not a multiple of 320 KiB (327,680
                                           bytes): 400 invalidRequest;
                                         a range that does not start where the session
                                           stands (bytes already held, or a gap): 416
                                           invalidRange, nothing stored;
                                         more bytes than the total: 400 invalidRequest;
                                         not the last byte: 202 {"expirationDateTime",
                                           "nextExpectedRanges": ["<held>-"]};
                                         the last byte, when the target name was taken
                                           meanwhile by another item (conflict behaviour
                                           fail): 409 with the code of onedrive/upload
                                           ("nameAlreadyExists" by default, as Graph's
                                           page gives it; "upload_name_conflict" as the
                                           OneDrive API's page does) and its message;
                                           nothing of the fragment is kept, and the
                                           session stays open until it expires or is
                                           cancelled;
                                         the last byte: the item, with 201 when it is new
                                           and 200 when an existing file got the content,
                                           unless onedrive/upload chose the status. Its
                                           fileSystemInfo times are the session's, or the
                                           fake's now where the session gave none (or
                                           onedrive/upload told it to drop them)
  GET  <uploadUrl>                     the session's state: 200 {"expirationDateTime",
                                       "nextExpectedRanges": ["<held>-"]}; 401 and 404
                                       as for PUT
  DELETE <uploadUrl>                   cancels: 204; 401 and 404 as for PUT
                                       Upload addresses are /_upload/<opaque session id>.
                                       The request log keeps each fragment's headers and
                                       size; its body only when it is at most 1 MiB
                                       (requests/N/body is empty above that), so that
                                       large uploads are not held twice

Versions:

  GET  /v1.0/me/drive/<item>/versions
                                       {"@odata.context", "value": [driveItemVersion,
                                       ...]}, the newest (the current content) first; a
                                       version is {"id", "lastModifiedDateTime" (the
                                       item's fileSystemInfo lastModifiedDateTime when
                                       it was made), "size", "lastModifiedBy"}. Ids are
                                       "1.0", "2.0", ... on business drives and
                                       upper-case GUID text on personal ones. A file
                                       gets a version when it is made and at every
                                       content change (upload, onedrive/edit with
                                       content), on every drive type; a PATCH of
                                       "fileSystemInfo" adds one as onedrive/versions
                                       says (on business drives by default). A folder:
                                       400 invalidRequest
  DELETE /v1.0/me/drive/<item>/versions/<version id>
                                       204; the current (newest) version: 403
                                       accessDenied; unknown version: 404 itemNotFound

The conflict behaviour may come as a member of the body or as the query parameter
"@microsoft.graph.conflictBehavior". Names are kept in the composed Unicode form (NFC),
whatever form they were given in, and compare without regard to case (OneDrive keeps the
case it was given) and follow "Restrictions and limitations in OneDrive and
SharePoint": none of " * : < > ? / \\ |, no leading or trailing blank, not ".lock", "CON",
"PRN", "AUX", "NUL", "COM0" to "COM9", "LPT0" to "LPT9" or "desktop.ini", no "_vti_" and
no leading "~$" (400 invalidRequest).

Files carry "file": {"mimeType", "hashes"} with "quickXorHash" (Base64) on every drive and
"sha1Hash" (upper-case hex) too on a personal drive, unless onedrive/drive told it to leave
that out, as the service does now for personal drives ("hashes resource type"); folders carry
"folder": {"childCount"}; the root carries "root": {} and a "parentReference" without an
id; shared items carry "remoteItem". "@microsoft.graph.downloadUrl" names an address on
this fake whose "tempauth" changes with the content.

Errors are the service's error resource: {"error": {"code", "message", "innerError":
{"date", "request-id", "client-request-id"}}}. A request that no route serves is answered
400 "BadRequest" "Resource not found for the segment '...'." and its entry in the request
log is marked "unserved".

driveItem is an open type: members the fake does not know, read-only members sent in a
write, unknown query parameters and a JSON body sent without "Content-Type:
application/json" are accepted as the service accepts them, but each is reported: in the
entry's "warnings" in the request log and in the list of onedrive/warnings.

Controls (POST /_control/<name>, JSON bodies), besides the core's faults and request log
and the sign-in controls of oauth_fake.py:

  onedrive/reset     {"now": epoch seconds (optional)}: a fresh tree, account, drive, clock
                     (held at "now" when given) and warning list
  onedrive/clock     {"now": epoch seconds | null (the real time), "advance": seconds}:
                     the fake's time for the items' times and for Retry-After dates
  onedrive/account   {"userPrincipalName", "displayName", "mail" (null leaves the member
                     out; any JSON value is served as it is), "odata_context" (replaces the
                     built "@odata.context")}
  onedrive/drive     {"driveType" (any text, also one the service never sends), "total",
                     "remaining", "used", "deleted", "state" (null leaves the member out),
                     "quota": null (no quota), "sha1Hash": false (personal drives' files
                     carry no "sha1Hash" from now on; true, the default, gives it again)}
  onedrive/create    {"name", "parent" (id or "root"), "type": "file" | "folder" |
                     "remote", "content" (text) or "size" and "seed", "id", "created",
                     "modified" (fileSystemInfo times: RFC 3339 or epoch seconds),
                     "hashes": null (no hashes member) | {} (an empty one), "remote":
                     {"type": "file" | "folder", "facet": bool}}: the new driveItem; with
                     "items": [rule, ...] one item per rule, answered with their ids
  onedrive/edit      {"id", "content" or "size" and "seed", "created", "modified",
                     "hashes"}: as another client changes a file (new content without
                     "modified" takes the fake's now as its modified time)
  onedrive/rename    {"id", "name"}
  onedrive/move      {"id", "parent"}
  onedrive/delete    {"id", "unreported": true (the feed never tells of it)}
  onedrive/item      {"id"}: the driveItem as GET would answer it
  onedrive/tree      {}: every driveItem
  onedrive/throttle  {"status": 429 (default) | 503, "retry_after": seconds or any text
                     (null: no header), "retry_after_form": "seconds" (default) | "date"
                     (retry_after seconds from the fake's now, as an HTTP date),
                     "retry_after_date": epoch seconds, or "retry_after_in": seconds from
                     the fake's now, as an HTTP date in the "date_form" "imf" (default),
                     "rfc850" or "asctime", "code": "activityLimitReached" (429's
                     default) | "TooManyRequests" (the body of "Microsoft Graph throttling
                     guidance") | "serviceNotAvailable" (503's default), plus the core's
                     matchers, "skip" and "times"}: throttled replies with the service's
                     body, on any route (the download and upload addresses too)
  onedrive/refuse_token
                     {}: every access token given so far is refused as an expired one is
                     (401 InvalidAuthenticationToken "Access token has expired or is not
                     yet valid."); the refresh tokens stay good and a refresh gives a token
                     that is not refused; answered with {"refused": count}
  onedrive/fault     {"code", "status" (default by the code), "message", plus the core's
                     matchers and "times"}: a failure with the service's error body
  onedrive/warnings  {"clear": bool}: the warnings kept so far
  onedrive/paging    {"page_size": n or null, "empty_pages": [k, ...]}: at most n entries
                     per page of children and of the delta feed whatever "$top" asks; an
                     empty page that still carries "@odata.nextLink" is served before the
                     k-th page of every listing and delta pass (0: before the first); a k
                     equal to the number of pages makes the last page carry a next link
                     to an empty page that ends the listing (no next link) or the pass
                     (the deltaLink). Answered with the settings
  onedrive/delta     {}: {"deltaLink"} as "token=latest" would answer now;
                     {"expire": true}: every delta token given so far answers 410
                     resyncRequired from now on;
                     {"repeat": n}: each of the next n delta pages that carry items
                     gets, in place of its own next address, a new address that answers
                     the same items again (seven identical pages under new addresses
                     take "repeat": 6); answered with {"deltaLink", "repeat" (left)}
  onedrive/upload    {"final_status": 200 | 201 | null}: the status of every finished
                     session upload (null: 201 for a new item, 200 for new content);
                     {"conflict_code": text}: the code of the 409 at the last byte;
                     {"keep_file_system_info": bool}: false makes finished uploads take
                     the fake's now for their times whatever the session gave (default
                     true); {"expire": true}: every open session is gone (404);
                     answered with {"sessions": [{"id", "held", "total", "expires"
                     (epoch seconds)}]}
  onedrive/versions  {"patch_adds_version": true | false | null}: whether a PATCH of
                     "fileSystemInfo" adds a version (null, the default: on business
                     drives only); with "id", also the item's versions as GET answers
                     them: {"patch_adds_version", "value"}
  onedrive/content   {"id", "sha1_only": bool}: {"size", "sha1" and "md5" (lower-case
                     hex), "quickXorHash" (left out with sha1_only: it takes the fake seconds for
                     a few hundred MiB)} of the item's content, cheaper than downloading it

onedrive/edit with content and every upload make a new version, a new eTag, cTag and
download address, and a delta change; onedrive/create, rename, move and delete are delta
changes too.

Usage: onedrive_fake.py [--client-id ID] [--client-secret SECRET]
"""

import argparse
import base64
import datetime
import hashlib
import os
import random
import re
import tempfile
import threading
import time
import unicodedata
import urllib.parse
import uuid

import fake_core
import oauth_fake
from fake_core import Response

GRAPH = "/v1.0"
ITEMS = GRAPH + "/me/drive/items/"
# "@odata.context" names Graph's own metadata document, whatever address the reply came from.
METADATA = "https://graph.microsoft.com/v1.0/$metadata"
# An item below /me/drive, as "Get a DriveItem" and the pages after it address one: "root" or
# "items/{id}", either followed by ":/{path}:" (a path relative to it, each segment
# percent-encoded). Names hold no ":", so the path ends at the next one; the closing ":" may
# be left out when nothing follows the path.
ITEM_ADDRESS = re.escape(GRAPH + "/me/drive/") + r"(root|items/[^/:]+)(?::(/[^:]*):)?"
WHOLE_ADDRESS = re.escape(GRAPH + "/me/drive/") + r"(root|items/[^/:]+)(?::(/[^:]*):?)?"
SIGN_IN = "/common/oauth2/v2.0/"
BUSINESS_TYPES = ("business", "documentLibrary")

# Members of the resources, from the "... resource type" pages named at the head.
KNOWN_DRIVE_ITEM = {
    "audio", "bundle", "content", "cTag", "createdBy", "createdByUser", "createdDateTime",
    "deleted", "description", "eTag", "file", "fileSystemInfo", "folder", "id", "image",
    "lastModifiedBy", "lastModifiedByUser", "lastModifiedDateTime", "location", "malware",
    "name", "package", "parentReference", "pendingOperations", "photo", "publication",
    "remoteItem", "root", "searchResult", "shared", "sharepointIds", "size",
    "specialFolder", "video", "webDavUrl", "webUrl", "children", "permissions",
    "thumbnails", "versions", "@microsoft.graph.conflictBehavior",
    "@microsoft.graph.downloadUrl", "@microsoft.graph.sourceUrl"}
# What an update may change; the rest of driveItem is read-only.
WRITABLE_DRIVE_ITEM = {"name", "parentReference", "fileSystemInfo", "description",
                       "@microsoft.graph.conflictBehavior"}
KNOWN_ITEM_REFERENCE = {"driveId", "driveType", "id", "name", "path", "shareId",
                        "sharepointIds", "siteId"}
WRITABLE_ITEM_REFERENCE = {"id", "driveId"}
KNOWN_FILE_SYSTEM_INFO = {"createdDateTime", "lastAccessedDateTime", "lastModifiedDateTime"}
KNOWN_FOLDER = {"childCount", "view"}
# OData system query options and the instance annotation that a query may carry.
KNOWN_QUERY = {"$select", "$expand", "@microsoft.graph.conflictBehavior"}
CONFLICT_BEHAVIOURS = ("fail", "replace", "rename")
# Paging of children and of the delta feed.
DEFAULT_PAGE = 200
MAX_TOP = 1000
# "top" without its "$" is ignored but not reported: a client may send it in the hope that
# the drive takes it, and the page size it then gets is the default.
LIST_QUERY = {"$top", "top", "$skiptoken"}
DELTA_QUERY = {"$top", "top", "token"}
# Upload sessions: "less than 60 MiB" per request, fragments in multiples of 320 KiB.
FRAGMENT_LIMIT = 60 * 1024 * 1024
FRAGMENT_UNIT = 320 * 1024
SESSION_LIFETIME_MS = 15 * 60 * 1000
# Fragment bodies above this are not kept whole in the request log.
LOGGED_BODY_LIMIT = 1024 * 1024
KNOWN_SESSION_BODY = {"item", "deferCommit"}
KNOWN_UPLOADABLE = {"@microsoft.graph.conflictBehavior", "description", "fileSize", "name",
                    "fileSystemInfo", "@odata.type"}
FORBIDDEN_NAME_CHARACTERS = set('"*:<>?/\\|')
RESERVED_NAMES = {".lock", "con", "prn", "aux", "nul", "desktop.ini"} | {
    "com%d" % n for n in range(10)} | {"lpt%d" % n for n in range(10)}
AUTHORIZE_PARAMETERS = {"client_id", "response_type", "redirect_uri", "scope",
                        "response_mode", "state", "prompt", "login_hint", "domain_hint",
                        "code_challenge", "code_challenge_method"}

# The status that goes with each code of the OneDrive API's error list, for onedrive/fault.
FAULT_STATUS = {
    "accessDenied": 403, "activityLimitReached": 429, "generalException": 500,
    "invalidRange": 416, "invalidRequest": 400, "itemNotFound": 404,
    "malwareDetected": 403, "nameAlreadyExists": 409, "notAllowed": 403,
    "notSupported": 501, "resourceModified": 412, "resyncRequired": 410,
    "serviceNotAvailable": 503, "quotaLimitReached": 507, "unauthenticated": 401,
    "InvalidAuthenticationToken": 401, "UnknownError": 500,
}


# Content hashes --------------------------------------------------------------------------

BLOCK_BITS = 160 * 8
FOLD_PIECE = 160 * 4096


def fold_blocks(view):
    """The XOR of the 160-byte blocks of `view` (which starts at a block boundary) as one
    integer; a short last block counts from its start."""
    folded = 0
    for start in range(0, len(view), FOLD_PIECE):
        piece = view[start:start + FOLD_PIECE]
        value = int.from_bytes(piece, "little")
        blocks = (len(piece) + 159) // 160
        # Halving keeps every block at its place in the 160-byte ring: a few passes over
        # large integers instead of one small step per block.
        while blocks > 1:
            half = (blocks + 1) // 2
            value = (value & ((1 << (half * BLOCK_BITS)) - 1)) ^ (value >> (half * BLOCK_BITS))
            blocks = half
        folded ^= value
    return folded


def name_segment(text):
    """A name given as one percent-encoded path segment: bytes that are not UTF-8 are no
    name the drive can keep, and are refused rather than replaced."""
    try:
        return urllib.parse.unquote(text, errors="strict")
    except UnicodeDecodeError:
        raise GraphError(400, "invalidRequest", "The provided name is not valid.",
                         inner_code="invalidPath")


class QuickXor:
    """QuickXorHash as OneDrive documents it: each byte XORed into a 160-bit ring at bit
    11*i (mod 160), the length XORed into the last 64 bits, Base64 of the 20 bytes. Bytes
    160 apart land at the same bit, so the content is folded into one 160-byte block first,
    as it comes."""

    def __init__(self):
        self.folded = 0
        self.length = 0
        self.tail = b""

    def update(self, data):
        self.length += len(data)
        if self.tail:
            data = self.tail + bytes(data)
        view = memoryview(data)
        whole = len(view) - len(view) % 160
        self.folded ^= fold_blocks(view[:whole])
        self.tail = bytes(view[whole:])
        return self

    def digest(self):
        block = (self.folded ^ int.from_bytes(self.tail, "little")).to_bytes(160, "little")
        ring = 0
        mask = (1 << 160) - 1
        for i, byte in enumerate(block):
            if byte:
                value = byte << ((i * 11) % 160)
                ring ^= (value | (value >> 160)) & mask
        digest = bytearray(ring.to_bytes(20, "little"))
        for i, byte in enumerate(self.length.to_bytes(8, "little")):
            digest[12 + i] ^= byte
        return base64.b64encode(bytes(digest)).decode("ascii")


def quick_xor_hash(data):
    return QuickXor().update(data).digest()


def rule_content(rule):
    """The content a control asks for: "content" (text), or "size" bytes drawn from "seed"."""
    if "content" in rule:
        return rule["content"].encode("utf-8")
    if "size" in rule:
        # Drawn a MiB at a time: one draw of more than 256 MiB overflows.
        draw = random.Random(rule.get("seed", 0))
        size = int(rule["size"])
        return b"".join(draw.randbytes(min(1 << 20, size - start))
                        for start in range(0, size, 1 << 20))
    return None


# Times -----------------------------------------------------------------------------------

def rfc3339(ms):
    moment = datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc)
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    return text + (".%03dZ" % (ms % 1000) if ms % 1000 else "Z")


def parse_time(value):
    """Milliseconds since the epoch from RFC 3339 text or a number of seconds; ValueError
    for anything else."""
    if isinstance(value, bool):
        raise ValueError("not a time")
    if isinstance(value, (int, float)):
        return int(value * 1000)
    if not isinstance(value, str) or not re.fullmatch(
            r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)", value):
        raise ValueError("not an RFC 3339 time")
    text = value.replace("Z", "+00:00")
    # fromisoformat of Python 3.11 reads any number of fraction digits; keep at most six.
    text = re.sub(r"\.(\d{6})\d+", r".\1", text)
    return int(datetime.datetime.fromisoformat(text).timestamp() * 1000)


# Errors ----------------------------------------------------------------------------------

class GraphError(Exception):
    def __init__(self, status, code, message, headers=None, inner_code=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers
        self.inner_code = inner_code


def error_body(code, message, inner_code=None):
    request_id = str(uuid.uuid4())
    inner = {}
    if inner_code:
        inner["code"] = inner_code
    inner.update({"date": datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S"), "request-id": request_id, "client-request-id": request_id})
    return {"error": {"code": code, "message": message, "innerError": inner}}


def throttle_body(code):
    """A throttled reply's body by its code: "activityLimitReached" (inner
    "throttledRequest") from the OneDrive API's error list, "TooManyRequests" as the sample
    of "Microsoft Graph throttling guidance" gives it, "serviceNotAvailable" for a 503."""
    if code == "activityLimitReached":
        return error_body(code, "The request has been throttled", "throttledRequest")
    if code == "serviceNotAvailable":
        return error_body(code, "Service unavailable", "serviceNotAvailable")
    if code == "TooManyRequests":
        body = error_body(code, "Please retry again later.", "429")
        body["error"]["innerError"].update({"message": "Please retry after", "status": "429"})
        return body
    raise ValueError("unknown throttling code %s" % code)


def error_response(status, code, message, headers=None, inner_code=None):
    return Response.json(error_body(code, message, inner_code), status, headers)


def unserved(request):
    segments = [s for s in request.path.split("/") if s]
    last = urllib.parse.unquote(segments[-1]) if segments else ""
    return error_response(400, "BadRequest", "Resource not found for the segment '%s'." % last)


# The service -----------------------------------------------------------------------------

class OneDrive:
    def __init__(self, fake, oauth):
        self.fake = fake
        self.oauth = oauth
        self.lock = threading.RLock()
        self.reset()

    def reset(self, now=None):
        with self.lock:
            for session in getattr(self, "sessions", {}).values():
                session["file"].close()
            self.sessions = {}  # id -> upload session
            self.final_status = None
            self.conflict_code = "nameAlreadyExists"
            self.keep_file_system_info = True
            self.patch_adds_version = None
            self.fixed_now = now
            self.account = {"id": "6a7b8c9d0e1f2a3b", "userPrincipalName": "owner@example.com",
                            "displayName": "Drive Owner", "mail": "owner@example.com",
                            "odata_context": None}
            self.drive = {"driveType": "personal", "quota": {
                "total": 5368709120, "used": 1073741824, "remaining": 4294967296,
                "deleted": 0, "state": "normal"}}
            self.drive_id = "3F2504E04F8911D3"
            self.personal_sha1 = True
            self.items = {}
            self.counter = 100
            self.warnings = []
            self.refused_tokens = set()  # access tokens refused before their time
            # Every change as the id of the item it touched; the position + 1 is its
            # sequence number, which delta links carry.
            self.changes = []
            self.tombstones = {}  # id -> the delta entry of a deleted item
            self.page_size = None
            self.empty_pages = set()
            self.list_tokens = {}  # $skiptoken -> state of a children listing
            self.delta_tokens = {}  # token -> state of a delta page or a delta link
            self.delta_links = {}  # (generation, sequence) -> token
            self.delta_generation = 0
            self.repeat_left = 0
            root_id = self.new_id(business=False)
            now = self.now_ms()
            self.root_id = root_id
            self.items[root_id] = {"id": root_id, "name": "root", "parent": None,
                                   "kind": "folder", "content": None, "remote": None,
                                   "created": now, "modified": now, "service_created": now,
                                   "service_modified": now, "version": 1,
                                   "content_version": 1, "hashes": "default",
                                   "description": None}

    # Helpers ----------------------------------------------------------------------

    def now_ms(self):
        if self.fixed_now is not None:
            return int(self.fixed_now * 1000)
        return int(time.time() * 1000)

    def business(self):
        return self.drive["driveType"] in BUSINESS_TYPES

    def new_id(self, business=None):
        self.counter += 1
        if business is None:
            business = self.business()
        if business:
            # Business ids are 34 characters of an upper-case Base32 alphabet.
            digest = hashlib.sha1(("%s/%d" % (self.drive_id, self.counter)).encode()).digest()
            return "01" + base64.b32encode(digest).decode("ascii")[:32]
        return "%s!%d" % (self.drive_id, self.counter)

    def warn(self, request, text):
        with self.lock:
            self.warnings.append(text)
        entry = getattr(request, "log_entry", None)
        if entry is not None:
            with self.fake.lock:
                entry.setdefault("warnings", []).append(text)

    def base(self, request):
        return "http://" + (request.header("Host") or "127.0.0.1")

    def resolve(self, item_id):
        return self.root_id if item_id == "root" else item_id

    def item(self, item_id):
        found = self.items.get(self.resolve(item_id))
        if found is None:
            raise GraphError(404, "itemNotFound", "Item not found")
        return found

    def address(self, match):
        """(the id, the path segments after it or None) of an item address (ITEM_ADDRESS,
        WHOLE_ADDRESS) that a route matched."""
        base = match.group(1)
        item_id = "root" if base == "root" else urllib.parse.unquote(base[len("items/"):])
        if match.group(2) is None:
            return item_id, None
        segments = match.group(2)[1:].split("/")
        if "" in segments:
            raise GraphError(400, "invalidRequest", "The provided path is not valid.",
                             inner_code="invalidPath")
        return item_id, [name_segment(segment) for segment in segments]

    def locate(self, item_id, path):
        """The item at `path` (names, compared as the drive compares them) below the item
        `item_id`; 404 itemNotFound where a name is missing or passes through a file."""
        item = self.item(item_id)
        for name in path or ():
            child = self.child_named(item["id"], name) if item["kind"] == "folder" else None
            if child is None:
                raise GraphError(404, "itemNotFound", "Item not found")
            item = child
        return item

    def item_at(self, match):
        return self.locate(*self.address(match))

    def check_if_match(self, request, item):
        """The "If-Match" of a write, as its page gives it: the item's eTag, or its cTag,
        else 412 and nothing is written. An item that is not there matches no tag; "*" matches
        any item that is. Tags compare as quoted strings, whole (a weak one never matches)."""
        value = request.header("If-Match")
        if value is None:
            return
        offered = re.findall(r'\*|(?:W/)?"[^"]*"', value)
        if item is not None and ("*" in offered or set(offered) & self.tags(item)):
            return
        raise GraphError(412, "resourceModified", "ETag does not match current item's value",
                         inner_code="entityTagDoesNotMatch")

    def children(self, parent_id):
        return [i for i in self.items.values() if i["parent"] == parent_id]

    def child_named(self, parent_id, name, other_than=None):
        wanted = unicodedata.normalize("NFC", name).casefold()
        for item in self.children(parent_id):
            if item["name"].casefold() == wanted and item["id"] != other_than:
                return item
        return None

    def subtree(self, item_id):
        found = [item_id]
        for child in self.children(item_id):
            found.extend(self.subtree(child["id"]))
        return found

    def path_of(self, item):
        parts = []
        while item["parent"] is not None:
            parts.append(item["name"])
            item = self.items[item["parent"]]
        return "/" + "/".join(reversed(parts))

    def size_of(self, item):
        if item["kind"] == "file":
            return len(item["content"] or b"")
        if item["kind"] == "remote":
            return item["remote"].get("size", 0)
        return sum(self.size_of(child) for child in self.children(item["id"]))

    def etag_guid(self, item):
        digest = hashlib.md5(item["id"].encode("utf-8")).hexdigest().upper()
        return "%s-%s-%s-%s-%s" % (digest[:8], digest[8:12], digest[12:16], digest[16:20],
                                   digest[20:])

    def etag(self, item):
        return '"{%s},%d"' % (self.etag_guid(item), item["version"])

    def ctag(self, item):
        """None where the item has none: business drives leave cTag out for folders
        ("driveItem resource type")."""
        if item["kind"] == "folder" and self.business():
            return None
        return '"c:{%s},%d"' % (self.etag_guid(item), item["content_version"])

    def tags(self, item):
        return {tag for tag in (self.etag(item), self.ctag(item)) if tag is not None}

    def content_hash(self, item, kind):
        """The "sha1" (lower-case hex) or "quickXorHash" of a file's content, each made
        when first asked for and kept until the content changes: a large file would
        otherwise be hashed at every read of the item, and QuickXorHash in Python takes
        seconds for a few hundred MiB."""
        cached = item.get("hash_cache")
        if cached is None or cached[0] != item["content_version"]:
            cached = (item["content_version"], {})
            item["hash_cache"] = cached
        if kind not in cached[1]:
            content = item["content"] or b""
            cached[1][kind] = hashlib.sha1(content).hexdigest() if kind == "sha1" else \
                quick_xor_hash(content)
        return cached[1][kind]

    def hashes(self, item):
        value = {"quickXorHash": self.content_hash(item, "quickXorHash")}
        if not self.business() and self.personal_sha1:
            value["sha1Hash"] = self.content_hash(item, "sha1").upper()
        return value

    def tempauth(self, item, content_version=None):
        version = item["content_version"] if content_version is None else content_version
        return hashlib.sha1(("%s/%d" % (item["id"], version)).encode()).hexdigest()

    def download_url(self, request, item):
        return "%s/_download/%s?tempauth=%s" % (
            self.base(request), urllib.parse.quote(item["id"], safe=""), self.tempauth(item))

    def identity(self):
        names = [self.account[k] for k in ("displayName", "userPrincipalName")
                 if isinstance(self.account[k], str)]
        return {"user": {"id": self.account["id"], "displayName": names[0] if names else ""}}

    def resource(self, request, item):
        """The driveItem of an item as the service gives it."""
        value = {"@odata.context": METADATA +
                 "#users('%s')/drive/items/$entity" % self.account["id"],
                 "createdDateTime": rfc3339(item["service_created"]),
                 "eTag": self.etag(item),
                 "id": item["id"],
                 "lastModifiedDateTime": rfc3339(item["service_modified"]),
                 "name": item["name"],
                 "webUrl": self.base(request) + "/web" + urllib.parse.quote(self.path_of(item)),
                 "createdBy": self.identity(), "lastModifiedBy": self.identity()}
        if self.ctag(item) is not None:
            value["cTag"] = self.ctag(item)
        value["size"] = self.size_of(item)
        parent = {"driveId": self.drive_id.lower(), "driveType": self.drive["driveType"]}
        if item["parent"] is not None:
            parent["id"] = item["parent"]
            parent["path"] = "/drive/root:" + urllib.parse.quote(
                self.path_of(self.items[item["parent"]]).rstrip("/"))
        value["parentReference"] = parent
        value["fileSystemInfo"] = {"createdDateTime": rfc3339(item["created"]),
                                   "lastModifiedDateTime": rfc3339(item["modified"])}
        if item["description"] is not None:
            value["description"] = item["description"]
        if item["parent"] is None:
            value["root"] = {}
        if item["kind"] == "folder" or (item["kind"] == "remote" and
                                        item["remote"]["type"] == "folder" and
                                        item["remote"].get("facet", True)):
            value["folder"] = {"childCount": len(self.children(item["id"]))}
        if item["kind"] == "file" or (item["kind"] == "remote" and
                                      item["remote"]["type"] == "file" and
                                      item["remote"].get("facet", True)):
            facet = {"mimeType": "application/octet-stream"}
            if item["kind"] == "file":
                if item["hashes"] == "default":
                    facet["hashes"] = self.hashes(item)
                elif item["hashes"] is not None:
                    facet["hashes"] = dict(item["hashes"])
            value["file"] = facet
        if item["kind"] == "file":
            value["@microsoft.graph.downloadUrl"] = self.download_url(request, item)
        if item["kind"] == "remote":
            remote = item["remote"]
            shared = {"id": remote["id"], "name": item["name"], "size": remote.get("size", 0),
                      "parentReference": {"driveId": remote["drive_id"],
                                          "driveType": "personal"},
                      "fileSystemInfo": value["fileSystemInfo"]}
            if remote["type"] == "folder":
                shared["folder"] = {"childCount": 0}
            else:
                shared["file"] = {"mimeType": "application/octet-stream"}
            value["remoteItem"] = shared
        return value

    # Request checks ---------------------------------------------------------------

    def authorised(self, request):
        value = request.header("Authorization") or ""
        token = fake_core.bearer_token(request)
        if not value or not token:
            raise GraphError(401, "InvalidAuthenticationToken", "Access token is empty.",
                             {"WWW-Authenticate": 'Bearer realm=""'})
        with self.oauth.lock:
            known = self.oauth.access_tokens.get(token)
        if known is None:
            raise GraphError(401, "InvalidAuthenticationToken",
                             "IDX14100: JWT is not well formed.",
                             {"WWW-Authenticate": 'Bearer realm=""'})
        if token in self.refused_tokens:
            raise GraphError(401, "InvalidAuthenticationToken",
                             "Access token has expired or is not yet valid.",
                             {"WWW-Authenticate": 'Bearer realm=""'})
        if known["expires_at"] < time.time():
            raise GraphError(401, "InvalidAuthenticationToken",
                             "Lifetime validation failed, the token is expired.",
                             {"WWW-Authenticate": 'Bearer realm=""'})

    def check_query(self, request, where, known=()):
        for name in urllib.parse.parse_qs(request.query_string, keep_blank_values=True):
            if name not in KNOWN_QUERY and name not in known:
                self.warn(request, "%s: unknown parameter %s" % (where, name))
            elif name in ("$select", "$expand"):
                self.warn(request, "%s: %s is not served by the fake" % (where, name))

    def body_object(self, request, where):
        content_type = (request.header("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/json":
            self.warn(request, "%s: body sent as %s, not application/json" % (
                where, content_type or "no type"))
        try:
            value = request.json()
        except ValueError:
            raise GraphError(400, "invalidRequest", "Unable to read JSON request payload. "
                             "Please ensure Content-Type header is set and payload is of "
                             "valid JSON format.")
        if not isinstance(value, dict):
            raise GraphError(400, "invalidRequest", "Unable to read JSON request payload. "
                             "Please ensure Content-Type header is set and payload is of "
                             "valid JSON format.")
        return value

    def check_members(self, request, value, known, writable, where):
        for key in value:
            if key not in known:
                self.warn(request, "%s: unknown member %s" % (where, key))
            elif key not in writable:
                self.warn(request, "%s: read-only member %s" % (where, key))

    def conflict_behaviour(self, request, body, default):
        from_query = request.query.get("@microsoft.graph.conflictBehavior")
        behaviour = body.get("@microsoft.graph.conflictBehavior", from_query)
        if behaviour is None:
            return default
        if behaviour not in CONFLICT_BEHAVIOURS:
            raise GraphError(400, "invalidRequest",
                             "Invalid value for @microsoft.graph.conflictBehavior: %s" %
                             behaviour)
        return behaviour

    def check_name(self, name):
        """The rules of "Restrictions and limitations in OneDrive and SharePoint"; answers the
        name in the composed (NFC) form in which the drive keeps it."""
        if not isinstance(name, str) or not name.strip() or name in (".", "..") or \
                FORBIDDEN_NAME_CHARACTERS & set(name) or name != name.strip(" ") or \
                name.casefold() in RESERVED_NAMES or "_vti_" in name.casefold() or \
                name.startswith("~$"):
            raise GraphError(400, "invalidRequest", "The provided name is not valid.",
                             inner_code="invalidPath")
        return unicodedata.normalize("NFC", name)

    def free_name(self, parent_id, name):
        """The name that "rename" gives: "a 1.txt", "a 2.txt", ..."""
        stem, dot, extension = name.rpartition(".")
        if not dot or not stem:
            stem, extension = name, ""
        else:
            extension = "." + extension
        n = 1
        while self.child_named(parent_id, "%s %d%s" % (stem, n, extension)):
            n += 1
        return "%s %d%s" % (stem, n, extension)

    # Changes ----------------------------------------------------------------------

    def create(self, parent_id, name, kind, content=None, item_id=None, created=None,
               modified=None, hashes="default", remote=None):
        parent = self.item(parent_id)
        if parent["kind"] != "folder":
            raise GraphError(400, "invalidRequest", "The parent item is not a folder.")
        item_id = item_id or self.new_id()
        if item_id in self.items or item_id == "root":
            raise GraphError(409, "nameAlreadyExists", "An item with this id exists.")
        now = self.now_ms()
        item = {"id": item_id, "name": unicodedata.normalize("NFC", name),
                "parent": parent["id"], "kind": kind,
                "content": (content or b"") if kind == "file" else None, "remote": remote,
                "created": now if created is None else created,
                "modified": now if modified is None else modified,
                "service_created": now, "service_modified": now, "version": 1,
                "content_version": 1, "hashes": hashes, "description": None}
        self.items[item_id] = item
        if kind == "file":
            self.add_version(item)
        self.log_change(item_id)
        self.touch_parent(parent)
        return item

    def add_version(self, item):
        """Keeps the item's present content as its newest version."""
        item["version_count"] = item.get("version_count", 0) + 1
        item.setdefault("versions", []).append({
            "number": item["version_count"], "modified": item["modified"],
            "size": len(item["content"] or b"")})

    def version_id(self, item, version):
        if self.business():
            return "%d.0" % version["number"]
        digest = hashlib.md5(("%s/v%d" % (item["id"], version["number"])).encode()).hexdigest(
        ).upper()
        return "%s-%s-%s-%s-%s" % (digest[:8], digest[8:12], digest[12:16], digest[16:20],
                                   digest[20:])

    def log_change(self, item_id):
        self.changes.append(item_id)

    def touch_parent(self, parent):
        # A folder's cTag and size follow its children, so the feed reports it too.
        parent["content_version"] += 1
        self.log_change(parent["id"])

    def changed(self, item, content=False):
        item["version"] += 1
        item["service_modified"] = self.now_ms()
        if content:
            item["content_version"] += 1
            self.add_version(item)
        self.log_change(item["id"])
        if item["parent"] is not None:
            self.touch_parent(self.items[item["parent"]])

    def remove(self, item):
        parent = self.items.get(item["parent"])
        for item_id in self.subtree(item["id"]):
            gone = self.items.pop(item_id, None)
            if gone is not None:
                self.tombstones[item_id] = self.tombstone(gone)
                self.log_change(item_id)
        if parent is not None:
            self.touch_parent(parent)

    def tombstone(self, item):
        parent = {"driveId": self.drive_id.lower(), "driveType": self.drive["driveType"]}
        if item["parent"] is not None:
            parent["id"] = item["parent"]
        return {"id": item["id"], "name": item["name"], "parentReference": parent,
                "deleted": {"state": "deleted"}}

    # Routes -----------------------------------------------------------------------

    def handler(self, where, body, query=()):
        def handle(request, match):
            try:
                self.authorised(request)
                self.check_query(request, where, query)
                with self.lock:
                    return body(request, match)
            except GraphError as error:
                return error_response(error.status, error.code, error.message, error.headers,
                                      error.inner_code)
        return handle

    def me(self, request, _match):
        account = self.account
        value = {"@odata.context": account["odata_context"] or METADATA + "#users/$entity",
                 "businessPhones": [], "id": account["id"]}
        # A member set to null through the control is left out.
        for key in ("userPrincipalName", "displayName", "mail"):
            if account[key] is not None:
                value[key] = account[key]
        return Response.json(value)

    def my_drive(self, request, _match):
        value = {"@odata.context": METADATA + "#drives/$entity",
                 "id": self.drive_id.lower(), "driveType": self.drive["driveType"],
                 "owner": self.identity()}
        if self.drive["quota"] is not None:
            value["quota"] = dict(self.drive["quota"])
        return Response.json(value)

    def get_item(self, request, match):
        return Response.json(self.resource(request, self.item_at(match)))

    def post_children(self, request, match):
        parent = self.item_at(match)
        where = "driveItem (create)"
        body = self.body_object(request, where)
        self.check_members(request, body, KNOWN_DRIVE_ITEM,
                           {"name", "folder", "file", "remoteItem", "description",
                            "fileSystemInfo", "@microsoft.graph.conflictBehavior"}, where)
        behaviour = self.conflict_behaviour(request, body, "fail")
        if "folder" not in body or not isinstance(body["folder"], dict):
            raise GraphError(400, "invalidRequest",
                             "A folder facet is required to create an item here.")
        self.check_members(request, body["folder"], KNOWN_FOLDER, set(), where + " folder")
        if parent["kind"] != "folder":
            raise GraphError(400, "invalidRequest", "The parent item is not a folder.")
        name = body.get("name")
        name = self.check_name(name)
        created = modified = None
        if "fileSystemInfo" in body:
            created, modified = self.file_system_times(request, body["fileSystemInfo"], where)
        existing = self.child_named(parent["id"], name)
        if existing is not None:
            if behaviour == "fail":
                raise GraphError(409, "nameAlreadyExists", "Name already exists")
            if behaviour == "rename":
                name = self.free_name(parent["id"], name)
            elif existing["kind"] == "folder":
                return Response.json(self.resource(request, existing), 200)
            else:
                self.remove(existing)
        item = self.create(parent["id"], name, "folder", created=created, modified=modified)
        if "description" in body and isinstance(body["description"], str):
            item["description"] = body["description"]
        return Response.json(self.resource(request, item), 201)

    def file_system_times(self, request, info, where):
        if not isinstance(info, dict):
            raise GraphError(400, "invalidRequest", "Invalid fileSystemInfo.")
        self.check_members(request, info, KNOWN_FILE_SYSTEM_INFO, KNOWN_FILE_SYSTEM_INFO,
                           where + " fileSystemInfo")
        times = []
        for key in ("createdDateTime", "lastModifiedDateTime"):
            if key in info:
                try:
                    times.append(parse_time(info[key]))
                except ValueError:
                    raise GraphError(400, "invalidRequest",
                                     "Cannot convert the literal '%s' to the expected type "
                                     "'Edm.DateTimeOffset'." % info[key])
            else:
                times.append(None)
        return times

    def patch_item(self, request, match):
        item = self.item_at(match)
        self.check_if_match(request, item)
        where = "driveItem (update)"
        body = self.body_object(request, where)
        self.check_members(request, body, KNOWN_DRIVE_ITEM, WRITABLE_DRIVE_ITEM, where)
        behaviour = self.conflict_behaviour(request, body, "fail")
        if item["parent"] is None and ("name" in body or "parentReference" in body):
            raise GraphError(400, "invalidRequest", "The root item cannot be renamed or moved.")
        name = body.get("name", item["name"])
        name = self.check_name(name)
        parent_id = item["parent"]
        if "parentReference" in body:
            reference = body["parentReference"]
            if not isinstance(reference, dict):
                raise GraphError(400, "invalidRequest", "Invalid parentReference.")
            self.check_members(request, reference, KNOWN_ITEM_REFERENCE,
                               WRITABLE_ITEM_REFERENCE, where + " parentReference")
            if "driveId" in reference and str(reference["driveId"]).lower() != \
                    self.drive_id.lower():
                raise GraphError(400, "invalidRequest",
                                 "Items cannot be moved between drives.")
            if "id" in reference:
                target = reference["id"]
                if target == "root":
                    # "Move a DriveItem": the root's real id is required here.
                    raise GraphError(400, "invalidRequest",
                                     "The parent reference must be the id of an item.")
                if not isinstance(target, str):
                    raise GraphError(400, "invalidRequest", "Invalid parentReference.")
                if target not in self.items:
                    raise GraphError(404, "itemNotFound", "Item not found")
                if self.items[target]["kind"] != "folder":
                    raise GraphError(400, "invalidRequest", "The parent item is not a folder.")
                if target in self.subtree(item["id"]):
                    raise GraphError(400, "invalidRequest",
                                     "An item cannot be moved into itself or its children.")
                parent_id = target
        created = modified = None
        if "fileSystemInfo" in body:
            created, modified = self.file_system_times(request, body["fileSystemInfo"], where)
        if "description" in body and not isinstance(body["description"], (str, type(None))):
            raise GraphError(400, "invalidRequest", "Invalid description.")
        if parent_id is not None:
            existing = self.child_named(parent_id, name, other_than=item["id"])
            if existing is not None:
                if behaviour == "fail":
                    raise GraphError(409, "nameAlreadyExists", "Name already exists")
                if behaviour == "rename":
                    name = self.free_name(parent_id, name)
                elif existing["kind"] == "folder" or item["kind"] == "folder":
                    raise GraphError(409, "nameAlreadyExists",
                                     "A folder cannot be replaced by an update.")
                else:
                    self.remove(existing)
        moved = parent_id != item["parent"]
        if moved:
            self.touch_parent(self.items[item["parent"]])
        item["name"] = name
        item["parent"] = parent_id
        if created is not None:
            item["created"] = created
        if modified is not None:
            item["modified"] = modified
        if "description" in body:
            item["description"] = body["description"]
        self.changed(item)
        if "fileSystemInfo" in body and item["kind"] == "file" and self.patch_makes_version():
            self.add_version(item)
        return Response.json(self.resource(request, item))

    def patch_makes_version(self):
        if self.patch_adds_version is None:
            return self.business()
        return bool(self.patch_adds_version)

    def delete_item(self, request, match):
        item = self.item_at(match)
        self.check_if_match(request, item)
        if item["parent"] is None:
            raise GraphError(403, "accessDenied", "The root item cannot be deleted.")
        self.remove(item)
        return Response(204, b"")

    # Listings and the delta feed -----------------------------------------------------

    def page_limit(self, request):
        text = request.query.get("$top")
        size = DEFAULT_PAGE
        if text is not None:
            if not text.isdigit() or not 1 <= int(text) <= MAX_TOP:
                raise GraphError(400, "invalidRequest", "Invalid value for $top: %s" % text)
            size = int(text)
        return size if self.page_size is None else min(size, self.page_size)

    def page_of(self, count, state, size):
        """(start, end, the next page's state or None) of one page over `count` entries,
        with the empty pages that onedrive/paging asks for."""
        page, offset = state["page"], state["offset"]
        if page in self.empty_pages and not state["empty_served"]:
            return offset, offset, dict(state, empty_served=True)
        end = min(count, offset + size)
        if end < count:
            return offset, end, dict(state, page=page + 1, offset=end, empty_served=False)
        if page + 1 in self.empty_pages:
            # The last page points to an empty one that ends the pass.
            return offset, end, dict(state, page=page + 1, offset=end, empty_served=True)
        return offset, end, None

    def entry(self, request, item):
        """An item as a member of a collection, which carries no "@odata.context"."""
        value = self.resource(request, item)
        del value["@odata.context"]
        return value

    @staticmethod
    def opaque():
        """Unguessable text for tokens and upload addresses."""
        return base64.urlsafe_b64encode(os.urandom(24)).decode("ascii")

    def new_token(self, table, state):
        token = self.opaque()
        table[token] = state
        return token

    def list_children(self, request, match):
        item = self.item_at(match)
        if item["kind"] != "folder":
            raise GraphError(400, "invalidRequest", "The item is not a folder.")
        token = request.query.get("$skiptoken")
        if token is None:
            state = {"folder": item["id"], "page": 0, "offset": 0, "empty_served": False}
        else:
            state = self.list_tokens.get(token)
            if state is None or state["folder"] != item["id"]:
                raise GraphError(400, "invalidRequest", "The skip token is not valid.")
        children = self.children(item["id"])
        start, end, following = self.page_of(len(children), state, self.page_limit(request))
        value = {"@odata.context": METADATA +
                 "#users('%s')/drive/items('%s')/children" % (
                     self.account["id"], item["id"]),
                 "value": [self.entry(request, child) for child in children[start:end]]}
        if following is not None:
            query = {}
            if "$top" in request.query:
                query["$top"] = request.query["$top"]
            query["$skiptoken"] = self.new_token(self.list_tokens, following)
            value["@odata.nextLink"] = "%s%s%s/children?%s" % (
                self.base(request), ITEMS, urllib.parse.quote(item["id"], safe="!"),
                urllib.parse.urlencode(query, safe="$"))
        return Response.json(value)

    def whole_drive(self):
        """Every item, each folder before what it holds."""
        below = {}
        for item in self.items.values():
            below.setdefault(item["parent"], []).append(item["id"])
        order = []
        pending = [self.root_id]
        while pending:
            item_id = pending.pop()
            order.append(item_id)
            pending.extend(reversed(below.get(item_id, [])))
        return order

    def changed_since(self, sequence):
        """The ids changed after `sequence`, each once, in the order of its last change."""
        last = {}
        for position in range(sequence, len(self.changes)):
            last[self.changes[position]] = position
        return sorted(last, key=last.get)

    def delta_address(self, request, token=None):
        """The feed's address with `token`, keeping the request's "$top" as the
        service's links keep the query they were asked with."""
        query = {}
        if "$top" in request.query:
            query["$top"] = request.query["$top"]
        if token is not None:
            query["token"] = token
        address = self.base(request) + GRAPH + "/me/drive/root/delta"
        return address + ("?" + urllib.parse.urlencode(query, safe="$") if query else "")

    def delta_link(self, request, sequence):
        key = (self.delta_generation, sequence)
        if key not in self.delta_links:
            self.delta_links[key] = self.new_token(self.delta_tokens, {
                "kind": "link", "sequence": sequence, "generation": self.delta_generation})
        return self.delta_address(request, self.delta_links[key])

    def delta(self, request, match):
        if self.item_at(match)["id"] != self.root_id:
            raise GraphError(400, "invalidRequest", "Delta is served for the root only.")
        token = request.query.get("token")
        size = self.page_limit(request)
        value = {"@odata.context": METADATA + "#Collection(driveItem)", "value": []}
        if token == "latest":
            value["@odata.deltaLink"] = self.delta_link(request, len(self.changes))
            return Response.json(value)
        if token is None:
            state = {"kind": "page", "ids": self.whole_drive(), "end": len(self.changes)}
        else:
            state = self.delta_tokens.get(token)
            if state is None:
                raise GraphError(400, "invalidRequest", "Bad Argument")
            if state["generation"] != self.delta_generation:
                raise GraphError(410, "resyncRequired", "The delta token is no longer valid; "
                                 "the app must enumerate the drive afresh.",
                                 {"Location": self.delta_address(request)})
            if state["kind"] == "link":
                state = {"kind": "page", "ids": self.changed_since(state["sequence"]),
                         "end": len(self.changes)}
        if "page" not in state:
            state.update(page=0, offset=0, empty_served=False,
                         generation=self.delta_generation)
        ids = state["ids"]
        start, end, following = self.page_of(len(ids), state, size)
        for item_id in ids[start:end]:
            if item_id in self.items:
                value["value"].append(self.entry(request, self.items[item_id]))
            else:
                value["value"].append(dict(self.tombstones[item_id]))
        if value["value"] and self.repeat_left > 0:
            self.repeat_left -= 1
            following = dict(state, empty_served=True)
        if following is not None:
            value["@odata.nextLink"] = self.delta_address(
                request, self.new_token(self.delta_tokens, following))
        else:
            value["@odata.deltaLink"] = self.delta_link(request, state["end"])
        return Response.json(value)

    # Content ---------------------------------------------------------------------------

    def open_handler(self, body):
        """A route on an address that authorises itself: no token is checked."""
        def handle(request, match):
            try:
                with self.lock:
                    return body(request, match)
            except GraphError as error:
                return error_response(error.status, error.code, error.message, error.headers,
                                      error.inner_code)
        return handle

    def get_content(self, request, match):
        item = self.item_at(match)
        if item["kind"] != "file":
            raise GraphError(400, "invalidRequest", "The item has no content.")
        return Response(302, b"", {"Location": self.download_url(request, item)})

    def download(self, request, match):
        if request.header("Authorization") is not None:
            self.warn(request, "download: Authorization sent to an address that authorises "
                      "itself")
        item = self.items.get(urllib.parse.unquote(match.group(1)))
        given = request.query.get("tempauth")
        if item is None or item["kind"] != "file" or given not in (
                self.tempauth(item, version) for version in
                range(1, item["content_version"] + 1)):
            raise GraphError(404, "itemNotFound", "Item not found")
        return fake_core.ranged(request, item["content"])

    # Uploads ---------------------------------------------------------------------------

    def set_content(self, item, content, created=None, modified=None, sha1=None):
        """New content for a file, as an upload stores it; times not given are the fake's
        now (the created time only for a new item)."""
        item["content"] = content
        if created is not None:
            item["created"] = created
        item["modified"] = self.now_ms() if modified is None else modified
        self.changed(item, content=True)
        if sha1 is not None:
            item["hash_cache"] = (item["content_version"], {"sha1": sha1})

    def put_target(self, parent_id, name, behaviour):
        """The file that content for `name` in a folder goes to, by the conflict behaviour:
        (item or None for a new one, the name to make it under)."""
        existing = self.child_named(parent_id, name)
        if existing is None:
            return None, name
        if behaviour == "fail":
            raise GraphError(409, "nameAlreadyExists", "Name already exists")
        if behaviour == "rename":
            return None, self.free_name(parent_id, name)
        if existing["kind"] != "file":
            raise GraphError(409, "nameAlreadyExists",
                             "An item that is not a file has this name.")
        return existing, name

    def content_place(self, item_id, path):
        """(folder, name) of content sent to a path: its last segment names the file in the
        folder that the rest of it names."""
        folder = self.locate(item_id, path[:-1])
        if folder["kind"] != "folder":
            raise GraphError(400, "invalidRequest", "The parent item is not a folder.")
        return folder, self.check_name(path[-1])

    def file_for_content(self, item_id):
        item = self.item(item_id)
        if item["kind"] != "file":
            raise GraphError(400, "invalidRequest", "The item is not a file.")
        return item

    def put_content(self, request, match):
        item_id, path = self.address(match)
        if path is None:
            item = self.file_for_content(item_id)
            self.check_if_match(request, item)
            self.conflict_behaviour(request, {}, "replace")
            self.set_content(item, request.body)
            return Response.json(self.resource(request, item), 200)
        folder, name = self.content_place(item_id, path)
        self.check_if_match(request, self.child_named(folder["id"], name))
        behaviour = self.conflict_behaviour(request, {}, "replace")
        item, name = self.put_target(folder["id"], name, behaviour)
        if item is not None:
            self.set_content(item, request.body)
            return Response.json(self.resource(request, item), 200)
        item = self.create(folder["id"], name, "file", request.body)
        return Response.json(self.resource(request, item), 201)

    def session_rule(self, request, where):
        if not request.body:
            return {}
        body = self.body_object(request, where)
        self.check_members(request, body, KNOWN_SESSION_BODY, KNOWN_SESSION_BODY, where)
        if body.get("deferCommit"):
            self.warn(request, "%s: deferCommit is not served by the fake" % where)
        rule = body.get("item", {})
        if not isinstance(rule, dict):
            raise GraphError(400, "invalidRequest", "Invalid item.")
        self.check_members(request, rule, KNOWN_UPLOADABLE, KNOWN_UPLOADABLE, where + " item")
        return rule

    def create_session(self, request, match):
        where = "createUploadSession"
        rule = self.session_rule(request, where)
        item_id, path = self.address(match)
        if path is None:
            item = self.file_for_content(item_id)
            self.check_if_match(request, item)
            self.conflict_behaviour(request, rule, "fail")
            return self.open_session(request, rule, where, {"item": item["id"]})
        folder, name = self.content_place(item_id, path)
        if "name" in rule and unicodedata.normalize("NFC", str(rule["name"])) != name:
            raise GraphError(400, "invalidRequest",
                             "The name in the path and in the item differ.")
        self.check_if_match(request, self.child_named(folder["id"], name))
        behaviour = self.conflict_behaviour(request, rule, "fail")
        self.put_target(folder["id"], name, behaviour)
        return self.open_session(request, rule, where, {"parent": folder["id"], "name": name,
                                                        "behaviour": behaviour})

    def open_session(self, request, rule, where, target):
        created = modified = None
        if "fileSystemInfo" in rule:
            created, modified = self.file_system_times(request, rule["fileSystemInfo"], where)
        size = rule.get("fileSize")
        quota = self.drive["quota"] or {}
        if isinstance(size, int) and isinstance(quota.get("remaining"), int) and \
                size > quota["remaining"]:
            raise GraphError(507, "quotaLimitReached", "Insufficient Storage")
        session_id = self.opaque()
        self.sessions[session_id] = dict(target, id=session_id, created=created,
                                         modified=modified, total=None, held=0,
                                         file=tempfile.TemporaryFile(), sha1=hashlib.sha1(),
                                         expires=self.now_ms() + SESSION_LIFETIME_MS)
        return Response.json({"uploadUrl": "%s/_upload/%s" % (self.base(request), session_id),
                              "expirationDateTime": rfc3339(self.sessions[session_id]["expires"]),
                              "nextExpectedRanges": ["0-"]})

    def session_state(self, session, status=200):
        return Response.json({"expirationDateTime": rfc3339(session["expires"]),
                              "nextExpectedRanges": ["%d-" % session["held"]]}, status)

    def close_session(self, session):
        session["file"].close()
        self.sessions.pop(session["id"], None)

    def upload_url(self, request, match):
        try:
            return self.serve_session(request, match)
        finally:
            if len(request.body) > LOGGED_BODY_LIMIT:
                self.forget_body(request)

    def forget_body(self, request):
        entry = getattr(request, "log_entry", None)
        with self.fake.lock:
            if entry is not None and entry["index"] < len(self.fake.requests) and \
                    self.fake.requests[entry["index"]][0] is entry:
                self.fake.requests[entry["index"]] = (entry, b"")

    def serve_session(self, request, match):
        if request.header("Authorization") is not None:
            raise GraphError(401, "unauthenticated", "The upload address authorises its own "
                             "requests; Authorization is not accepted here.")
        session = self.sessions.get(match.group(1))
        if session is not None and session["expires"] < self.now_ms():
            self.close_session(session)
            session = None
        if session is None:
            raise GraphError(404, "itemNotFound", "The upload session was not found.")
        if request.method == "GET":
            return self.session_state(session)
        if request.method == "DELETE":
            self.close_session(session)
            return Response(204, b"")
        if request.method != "PUT":
            raise GraphError(405, "invalidRequest", "Method not allowed.")
        found = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)",
                             (request.header("Content-Range") or "").strip())
        body = request.body
        if not found:
            raise GraphError(400, "invalidRequest", "A valid Content-Range header is required.")
        start, end, total = (int(found.group(n)) for n in (1, 2, 3))
        if end < start or len(body) != end - start + 1:
            raise GraphError(400, "invalidRequest",
                             "The Content-Range header does not match the body.")
        if session["total"] is not None and total != session["total"]:
            raise GraphError(400, "invalidRequest",
                             "The declared file size differs from the session's.")
        if len(body) >= FRAGMENT_LIMIT:
            raise GraphError(413, "invalidRequest", "A fragment must be smaller than 60 MiB.")
        if end + 1 != total and len(body) % FRAGMENT_UNIT:
            raise GraphError(400, "invalidRequest",
                             "A fragment that does not end the file must be a multiple of "
                             "320 KiB.")
        if start != session["held"]:
            raise GraphError(416, "invalidRange", "The fragment does not start at the next "
                             "expected byte.")
        if end >= total:
            raise GraphError(400, "invalidRequest", "The fragment ends past the file's size.")
        if end + 1 == total:
            return self.finish_session(request, session, body, total)
        self.store_fragment(session, body, total)
        return self.session_state(session, 202)

    def store_fragment(self, session, body, total):
        session["file"].write(body)
        session["sha1"].update(body)
        session["held"] += len(body)
        session["total"] = total
        session["expires"] = self.now_ms() + SESSION_LIFETIME_MS

    def finish_session(self, request, session, body, total):
        created, modified = session["created"], session["modified"]
        if not self.keep_file_system_info:
            created = modified = None
        if "item" in session:
            item = self.items.get(session["item"])
            if item is None:
                raise GraphError(404, "itemNotFound", "Item not found")
            name = None
        else:
            if session["parent"] not in self.items:
                raise GraphError(404, "itemNotFound", "Item not found")
            try:
                item, name = self.put_target(session["parent"], session["name"],
                                             session["behaviour"])
            except GraphError as error:
                # Taken meanwhile: the last fragment is not kept, so that it can be sent
                # again once the name is free.
                raise GraphError(409, self.conflict_code, "Another file exists with the same "
                                 "name as the uploaded session. You can redirect the upload "
                                 "session to use a new filename by calling PUT with the new "
                                 "metadata and @microsoft.graph.sourceUrl attribute.") from error
        self.store_fragment(session, body, total)
        session["file"].seek(0)
        content = session["file"].read()
        sha1 = session["sha1"].hexdigest()
        self.close_session(session)
        if item is None:
            item = self.create(session["parent"], name, "file", content, created=created,
                               modified=modified)
            item["hash_cache"] = (item["content_version"], {"sha1": sha1})
            status = 201
        else:
            self.set_content(item, content, created, modified, sha1)
            status = 200
        return Response.json(self.resource(request, item), self.final_status or status)

    # Versions ----------------------------------------------------------------------

    def version_resource(self, item, version):
        return {"id": self.version_id(item, version),
                "lastModifiedDateTime": rfc3339(version["modified"]),
                "size": version["size"], "lastModifiedBy": self.identity()}

    def versions_of(self, item):
        if item["kind"] != "file":
            raise GraphError(400, "invalidRequest", "Only files have versions.")
        return [self.version_resource(item, v) for v in reversed(item["versions"])]

    def list_versions(self, request, match):
        item = self.item_at(match)
        return Response.json({"@odata.context": METADATA +
                              "#users('%s')/drive/items('%s')/versions" % (
                                  self.account["id"], item["id"]),
                              "value": self.versions_of(item)})

    def delete_version(self, request, match):
        item = self.item_at(match)
        wanted = urllib.parse.unquote(match.group(3))
        self.versions_of(item)
        for index, version in enumerate(item["versions"]):
            if self.version_id(item, version) == wanted:
                if index == len(item["versions"]) - 1:
                    raise GraphError(403, "accessDenied",
                                     "The current version cannot be deleted.")
                del item["versions"][index]
                return Response(204, b"")
        raise GraphError(404, "itemNotFound", "Version not found")

    def authorize(self, request, match):
        for name in urllib.parse.parse_qs(request.query_string, keep_blank_values=True):
            if name not in AUTHORIZE_PARAMETERS:
                self.warn(request, "authorize: unknown parameter %s" % name)
        mode = request.query.get("response_mode", "query")
        prompt = request.query.get("prompt")
        if mode not in ("query", "fragment", "form_post"):
            self.warn(request, "authorize: response_mode %s" % mode)
        if prompt is not None and prompt not in ("login", "none", "consent", "select_account"):
            self.warn(request, "authorize: prompt %s" % prompt)
        return self.oauth.authorize(request, match)

    # Controls ---------------------------------------------------------------------

    def control(self, body):
        def handle(request):
            try:
                with self.lock:
                    return body(request, request.json() or {})
            except GraphError as error:
                return error_response(error.status, error.code, error.message)
            except (KeyError, ValueError, TypeError) as error:
                return Response.json({"error": "bad control request: %r" % error}, 400)
        return handle

    def c_reset(self, _request, rule):
        self.reset(rule.get("now"))
        return Response.json({})

    def c_clock(self, _request, rule):
        if "now" in rule:
            self.fixed_now = rule["now"]
        if "advance" in rule:
            base = self.fixed_now if self.fixed_now is not None else time.time()
            self.fixed_now = base + float(rule["advance"])
        return Response.json({"now": self.now_ms() / 1000.0})

    def c_account(self, _request, rule):
        for key in ("userPrincipalName", "displayName", "mail", "odata_context", "id"):
            if key in rule:
                self.account[key] = rule[key]
        return Response.json(self.account)

    def c_drive(self, _request, rule):
        if "driveType" in rule:
            self.drive["driveType"] = rule["driveType"]
        if "sha1Hash" in rule:
            self.personal_sha1 = bool(rule["sha1Hash"])
        if "quota" in rule and rule["quota"] is None:
            self.drive["quota"] = None
        for key in ("total", "used", "remaining", "deleted", "state"):
            if key in rule:
                if self.drive["quota"] is None:
                    self.drive["quota"] = {}
                if rule[key] is None:
                    self.drive["quota"].pop(key, None)
                else:
                    self.drive["quota"][key] = rule[key]
        return Response.json(self.drive)

    def c_create(self, request, rule):
        if "items" in rule:
            parent = rule.get("parent", "root")
            return Response.json([self.create_item(dict({"parent": parent}, **item))["id"]
                                  for item in rule["items"]])
        return Response.json(self.resource(request, self.create_item(rule)))

    def create_item(self, rule):
        kind = rule.get("type", "file")
        if kind not in ("file", "folder", "remote"):
            raise ValueError("unknown type %s" % kind)
        remote = None
        if kind == "remote":
            remote = dict({"type": "folder", "facet": True, "size": 0,
                           "id": "%s!%d" % ("AB12CD34EF56AB78", self.counter + 1),
                           "drive_id": "ab12cd34ef56ab78"}, **(rule.get("remote") or {}))
        created = parse_time(rule["created"]) if "created" in rule else None
        modified = parse_time(rule["modified"]) if "modified" in rule else None
        return self.create(self.resolve(rule.get("parent", "root")), rule["name"], kind,
                           rule_content(rule), rule.get("id"), created, modified,
                           rule.get("hashes", "default"), remote)

    def c_edit(self, request, rule):
        item = self.item(rule["id"])
        content = rule_content(rule)
        if content is not None:
            if item["kind"] != "file":
                raise ValueError("only a file has content")
            item["content"] = content
            item["modified"] = self.now_ms()
        if "created" in rule:
            item["created"] = parse_time(rule["created"])
        if "modified" in rule:
            item["modified"] = parse_time(rule["modified"])
        if "hashes" in rule:
            item["hashes"] = rule["hashes"]
        self.changed(item, content=content is not None)
        return Response.json(self.resource(request, item))

    def c_rename(self, request, rule):
        item = self.item(rule["id"])
        item["name"] = unicodedata.normalize("NFC", rule["name"])
        self.changed(item)
        return Response.json(self.resource(request, item))

    def c_move(self, request, rule):
        item = self.item(rule["id"])
        parent = self.item(rule["parent"])
        if parent["id"] in self.subtree(item["id"]):
            raise ValueError("a move into the item's own subtree")
        self.touch_parent(self.items[item["parent"]])
        item["parent"] = parent["id"]
        self.changed(item)
        return Response.json(self.resource(request, item))

    def c_delete(self, _request, rule):
        item = self.item(rule["id"])
        if rule.get("unreported"):
            # A deletion that the feed never reports, as a client must be ready for: the item
            # and its subtree are gone from every read, and no change of the drive tells.
            for item_id in self.subtree(item["id"]):
                self.items.pop(item_id, None)
            return Response.json({})
        self.remove(item)
        return Response.json({})

    def c_item(self, request, rule):
        return Response.json(self.resource(request, self.item(rule["id"])))

    def c_tree(self, request, _rule):
        return Response.json([self.resource(request, item) for item in self.items.values()])

    def c_throttle(self, _request, rule):
        status = int(rule.pop("status", 429))
        headers = {"Content-Type": "application/json"}
        after = rule.pop("retry_after", None)
        form = rule.pop("date_form", "imf")
        in_form = rule.pop("retry_after_form", "seconds")
        if in_form not in ("seconds", "date"):
            raise ValueError("retry_after_form is seconds or date")
        if "retry_after_date" in rule:
            after = fake_core.http_date(rule.pop("retry_after_date"), form)
        elif "retry_after_in" in rule or (in_form == "date" and after is not None):
            # Named when the reply goes out, from the fake's clock then.
            rule["retry_after_date_in"] = int(float(rule.pop("retry_after_in", after)))
            rule["retry_after_date_form"] = form
            after = None
        if after is not None:
            headers["Retry-After"] = str(after)
        code = rule.pop("code", "activityLimitReached" if status == 429 else
                        "serviceNotAvailable")
        body = throttle_body(code)
        rule.update({"status": status, "headers": headers, "body": body})
        with self.fake.lock:
            self.fake.faults.append(fake_core.Fault(rule))
        return Response.json(rule)

    def c_refuse_token(self, _request, _rule):
        with self.oauth.lock:
            given = set(self.oauth.access_tokens)
        self.refused_tokens |= given
        return Response.json({"refused": len(given)})

    def c_fault(self, _request, rule):
        code = rule.pop("code")
        status = int(rule.pop("status", FAULT_STATUS.get(code, 500)))
        message = rule.pop("message", code)
        rule.update({"status": status, "body": error_body(code, message),
                     "headers": {"Content-Type": "application/json"}})
        with self.fake.lock:
            self.fake.faults.append(fake_core.Fault(rule))
        return Response.json(rule)

    def c_warnings(self, _request, rule):
        found = list(self.warnings)
        if rule.get("clear"):
            self.warnings.clear()
        return Response.json(found)

    def c_upload(self, _request, rule):
        if "final_status" in rule:
            self.final_status = None if rule["final_status"] is None else \
                int(rule["final_status"])
        if "conflict_code" in rule:
            self.conflict_code = str(rule["conflict_code"])
        if "keep_file_system_info" in rule:
            self.keep_file_system_info = bool(rule["keep_file_system_info"])
        if rule.get("expire"):
            for session in list(self.sessions.values()):
                self.close_session(session)
        return Response.json({"sessions": [
            {"id": s["id"], "held": s["held"], "total": s["total"],
             "expires": s["expires"] / 1000.0} for s in self.sessions.values()]})

    def c_versions(self, _request, rule):
        if "patch_adds_version" in rule:
            value = rule["patch_adds_version"]
            self.patch_adds_version = None if value is None else bool(value)
        answer = {"patch_adds_version": self.patch_adds_version}
        if "id" in rule:
            answer["value"] = self.versions_of(self.item(rule["id"]))
        return Response.json(answer)

    def c_content(self, _request, rule):
        item = self.item(rule["id"])
        if item["kind"] != "file":
            raise ValueError("only a file has content")
        answer = {"size": len(item["content"]), "sha1": self.content_hash(item, "sha1"),
                  "md5": hashlib.md5(item["content"]).hexdigest()}
        if not rule.get("sha1_only"):
            answer["quickXorHash"] = self.content_hash(item, "quickXorHash")
        return Response.json(answer)

    def c_paging(self, _request, rule):
        if "page_size" in rule:
            self.page_size = None if rule["page_size"] is None else int(rule["page_size"])
        if "empty_pages" in rule:
            self.empty_pages = {int(k) for k in rule["empty_pages"] or []}
        return Response.json({"page_size": self.page_size,
                              "empty_pages": sorted(self.empty_pages)})

    def c_delta(self, request, rule):
        if rule.get("expire"):
            self.delta_generation += 1
        if "repeat" in rule:
            self.repeat_left = int(rule["repeat"])
        return Response.json({"deltaLink": self.delta_link(request, len(self.changes)),
                              "repeat": self.repeat_left})


def install(fake, client_id, client_secret):
    oauth = oauth_fake.install(fake, client_id, client_secret, paths={
        "authorize": None, "token": SIGN_IN + "token", "revoke": None, "userinfo": None})
    # Microsoft's token endpoint hands out a refresh token with every refresh.
    oauth.config["refresh_reply_has_refresh_token"] = True
    drive = OneDrive(fake, oauth)
    fake.unserved = unserved
    fake.route("GET", re.escape(SIGN_IN + "authorize"), drive.authorize)
    fake.route("GET", re.escape(GRAPH + "/me"), drive.handler("user", drive.me))
    fake.route("GET", re.escape(GRAPH + "/me/drive"), drive.handler("drive", drive.my_drive))
    items = (
        ("GET", WHOLE_ADDRESS, "driveItem", drive.get_item, ()),
        ("PATCH", WHOLE_ADDRESS, "driveItem (update)", drive.patch_item, ()),
        ("DELETE", WHOLE_ADDRESS, "driveItem (delete)", drive.delete_item, ()),
        ("POST", ITEM_ADDRESS + "/children", "driveItem (create)", drive.post_children, ()),
        ("GET", ITEM_ADDRESS + "/children", "children", drive.list_children, LIST_QUERY),
        ("GET", ITEM_ADDRESS + "/content", "content", drive.get_content, ()),
        ("PUT", ITEM_ADDRESS + "/content", "content (upload)", drive.put_content, ()),
        ("POST", ITEM_ADDRESS + "/createUploadSession", "createUploadSession",
         drive.create_session, ()),
        ("GET", ITEM_ADDRESS + "/versions", "versions", drive.list_versions, ()),
        ("DELETE", ITEM_ADDRESS + "/versions/([^/]+)", "versions", drive.delete_version, ()),
        ("GET", ITEM_ADDRESS + "/delta", "delta", drive.delta, DELTA_QUERY),
    )
    for method, pattern, where, body, query in items:
        fake.route(method, pattern, drive.handler(where, body, query))
    fake.route("GET", "/_download/([^/]+)", drive.open_handler(drive.download))
    fake.route("*", "/_upload/([^/]+)", drive.open_handler(drive.upload_url))
    for name in ("reset", "clock", "account", "drive", "create", "edit", "rename", "move",
                 "delete", "item", "tree", "throttle", "refuse_token", "fault", "warnings",
                 "paging", "delta", "upload", "versions", "content"):
        fake.control("onedrive/" + name, drive.control(getattr(drive, "c_" + name)))

    # Request log times -----------------------------------------------------------------
    # The log's "at" is read on the fake's own clock (onedrive/clock), so that a test that
    # holds or advances that clock sees how far apart the tries of a request came.
    fake.clock = lambda: drive.now_ms() / 1000.0
    return drive


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="fake-client")
    parser.add_argument("--client-secret", default="fake-client-secret")
    args = parser.parse_args()
    fake = fake_core.FakeServer("onedrive")
    install(fake, args.client_id, args.client_secret)
    fake.serve_forever()


if __name__ == "__main__":
    main()
