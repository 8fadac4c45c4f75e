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
of the sign-in routes, else 401 "InvalidAuthenticationToken"):

  GET  /common/oauth2/v2.0/authorize   client_id, response_type=code, redirect_uri, scope,
                                       response_mode (query | fragment | form_post), state,
                                       prompt (login | none | consent | select_account):
                                       302 to redirect_uri?code=... (see oauth_fake.py)
  POST /common/oauth2/v2.0/token       authorisation-code and refresh-token grants; a
                                       refresh reply carries the refresh token again
  GET  /v1.0/me                        the user: "@odata.context" (this fake's own address
                                       followed by /v1.0/$metadata#users/$entity), "id",
                                       "userPrincipalName", "displayName" (left out when the
                                       account has none), "mail"
  GET  /v1.0/me/drive                  the drive: "id", "driveType", "owner", "quota"
                                       ("total", "used", "remaining", "deleted", "state")
  GET  /v1.0/me/drive/items/<id>       one driveItem; "root" names the root; the id is one
                                       percent-decoded path segment ("!" as personal ids
                                       hold it, and any other character)
  POST /v1.0/me/drive/items/<id>/children
                                       a new folder: {"name", "folder": {},
                                       "@microsoft.graph.conflictBehavior"} (fail, the
                                       default, gives 409 nameAlreadyExists; rename picks
                                       "name 1", "name 2", ...; replace answers an existing
                                       folder as it is, or replaces a file); 201
  PATCH /v1.0/me/drive/items/<id>      "name", "parentReference" ("id", "driveId"),
                                       "fileSystemInfo" ("createdDateTime",
                                       "lastModifiedDateTime", RFC 3339), "description",
                                       with the conflict behaviour (fail by default); the
                                       parent's id must be a real id, not "root" (as the
                                       "Move a DriveItem" page says); 200
  DELETE /v1.0/me/drive/items/<id>     204; the item and everything below it are gone

Listings and the delta feed:

  GET  /v1.0/me/drive/items/<id>/children
                                       {"@odata.context", "value": [driveItem, ...],
                                       "@odata.nextLink"} in pages; the page size is
                                       "$top" (1 to 1000, else 400 invalidRequest), else
                                       200; the documentation lets v1.0 drop the "$" of a
                                       query option only for some APIs it does not name,
                                       so "top" is ignored (the default page size applies)
                                       and reported as an unknown parameter. The next link
                                       is an opaque full address on this fake carrying
                                       "$skiptoken" (and "$top" when one was given);
                                       an unknown skiptoken gives 400 invalidRequest.
                                       Children come in the order they were made. A file:
                                       400 invalidRequest; unknown id: 404 itemNotFound
  GET  /v1.0/me/drive/root/delta       (also /v1.0/me/drive/items/root/delta and
                                       items/<root id>/delta; another item: 400
                                       invalidRequest) "token" absent: every item of the
                                       drive, the root first; "token=latest": no items and
                                       an "@odata.deltaLink" for the present state; a
                                       token of this fake's links: each item changed since
                                       it, once, as it is now (files and folders as the
                                       full driveItem GET gives, a folder also when a child
                                       was added, removed or moved away), a deleted item
                                       as {"id", "name", "parentReference", "deleted":
                                       {"state": "deleted"}}. Pages as for children
                                       ("$top", default 200; "top" ignored and reported):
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

  GET  /v1.0/me/drive/items/<id>/content
                                       302 with "Location" set to the item's download URL;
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
  PUT  /v1.0/me/drive/items/<parent-id>:/<name>:/content
  PUT  /v1.0/me/drive/items/<id>/content
                                       "Upload small files": the body is the whole content
                                       ("root" or the root's id may name the parent; the
                                       name is one percent-encoded path segment, checked
                                       by the name rules); query
                                       "@microsoft.graph.conflictBehavior" fail | replace
                                       (the default for PUT) | rename. 201 with the
                                       driveItem when the item is new, 200 when an existing
                                       file got the content; a taken name under fail:
                                       409 nameAlreadyExists; a missing parent or item:
                                       404 itemNotFound; a folder as the target or a taken
                                       name that is a folder: 409 nameAlreadyExists (path
                                       form) or 400 invalidRequest (id form). The item's
                                       fileSystemInfo times become the fake's now
  POST /v1.0/me/drive/items/<parent-id>:/<name>:/createUploadSession
  POST /v1.0/me/drive/items/<id>/createUploadSession
                                       body (optional) {"item": {
                                       "@microsoft.graph.conflictBehavior" (fail, the
                                       default, | replace | rename), "name",
                                       "description", "fileSize", "fileSystemInfo"
                                       ("createdDateTime", "lastModifiedDateTime")},
                                       "deferCommit" (only false is served)}; the
                                       conflict behaviour may also come as the query
                                       parameter. 200 {"uploadUrl", "expirationDateTime",
                                       "nextExpectedRanges": ["0-"]}. A taken name under
                                       fail: 409 nameAlreadyExists; a missing parent or
                                       item: 404 itemNotFound; "fileSize" above the
                                       quota's "remaining": 507 quotaLimitReached; a
                                       folder as the id: 400 invalidRequest. The session
                                       lives 15 minutes of the fake's clock, and each
                                       accepted fragment moves its end to 15 minutes on
  PUT  <uploadUrl>                     one fragment: "Content-Range: bytes a-b/total"
                                       (required, else 400 invalidRequest), "Content-Length"
                                       b-a+1; every fragment of a session names the same
                                       total (else 400 invalidRequest). Answers, tested in
                                       this order:
                                         "Authorization" sent: 401 unauthenticated (the
                                           documentation warns that it may be refused);
                                         unknown, cancelled, finished or expired session:
                                           404 itemNotFound;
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
                                           OneDrive API's page does) and its message; the
                                           session stays open until it expires;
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

  GET  /v1.0/me/drive/items/<id>/versions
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
  DELETE /v1.0/me/drive/items/<id>/versions/<version id>
                                       204; the current (newest) version: 403
                                       accessDenied; unknown version: 404 itemNotFound

The conflict behaviour may come as a member of the body or as the query parameter
"@microsoft.graph.conflictBehavior". Names compare without regard to case (OneDrive keeps
the case it was given) and follow "Restrictions and limitations in OneDrive and
SharePoint": none of " * : < > ? / \\ |, no leading or trailing blank, not ".lock", "CON",
"PRN", "AUX", "NUL", "COM0" to "COM9", "LPT0" to "LPT9" or "desktop.ini", no "_vti_" and
no leading "~$" (400 invalidRequest).

Files carry "file": {"mimeType", "hashes"} with "sha1Hash" (upper-case hex) on a personal
drive and "quickXorHash" (Base64) on a business drive or document library; folders carry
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
                     "quota": null (no quota)}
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
  onedrive/delete    {"id"}
  onedrive/item      {"id"}: the driveItem as GET would answer it
  onedrive/tree      {}: every driveItem
  onedrive/throttle  {"status": 429 (default) | 503, "retry_after": seconds or any text
                     (null: no header), "retry_after_date": epoch seconds, or
                     "retry_after_in": seconds from the fake's now, as an HTTP date in the
                     "date_form" "imf" (default), "rfc850" or "asctime", plus the core's
                     matchers, "skip" and "times"}: throttled replies with the service's body
  onedrive/fault     {"code", "status" (default by the code), "message", plus the core's
                     matchers and "times"}: a failure with the service's error body
  onedrive/warnings  {"clear": bool}: the warnings kept so far
  onedrive/paging    {"page_size": n or null, "empty_pages": [k, ...]}: at most n entries
                     per page of children and of the delta feed whatever "$top" asks; an
                     empty page that still carries "@odata.nextLink" is served before the
                     k-th page of every listing and delta pass (0: before the first; a k
                     past the last page: before the deltaLink page, which then comes
                     empty too). Answered with the settings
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
  onedrive/content   {"id"}: {"size", "sha1" (lower-case hex), "quickXorHash"} of the
                     item's content, cheaper than downloading it

onedrive/edit with content and every upload make a new version, a new eTag, cTag and
download address, and a delta change; onedrive/create, rename, move and delete are delta
changes too.

Usage: onedrive_fake.py [--client-id ID] [--client-secret SECRET]
"""

import argparse
import base64
import datetime
import email.utils
import hashlib
import random
import re
import threading
import time
import urllib.parse
import uuid

import fake_core
import oauth_fake
from fake_core import Response

GRAPH = "/v1.0"
ITEMS = GRAPH + "/me/drive/items/"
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

def quick_xor_hash(data):
    """QuickXorHash as OneDrive documents it: each byte XORed into a 160-bit ring at bit
    11*i (mod 160), the length XORed into the last 64 bits, Base64 of the 20 bytes."""
    # Bytes 160 apart land at the same bit, so fold the content into one 160-byte block
    # first: the loop then runs per block, not per byte.
    folded = 0
    view = memoryview(data)
    for start in range(0, len(data), 160):
        folded ^= int.from_bytes(view[start:start + 160], "little")
    block = folded.to_bytes(160, "little")
    ring = 0
    mask = (1 << 160) - 1
    for i, byte in enumerate(block):
        if byte:
            shift = (i * 11) % 160
            value = byte << shift
            ring ^= (value | (value >> 160)) & mask
    digest = bytearray(ring.to_bytes(20, "little"))
    for i, byte in enumerate(len(data).to_bytes(8, "little")):
        digest[12 + i] ^= byte
    return base64.b64encode(bytes(digest)).decode("ascii")


def rule_content(rule):
    """The content a control asks for: "content" (text), or "size" bytes drawn from "seed"."""
    if "content" in rule:
        return rule["content"].encode("utf-8")
    if "size" in rule:
        return random.Random(rule.get("seed", 0)).randbytes(int(rule["size"]))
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


def http_date(epoch, form="imf"):
    """The three forms of an HTTP date that RFC 9110 asks recipients to accept."""
    moment = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    if form == "imf":
        return email.utils.format_datetime(moment, usegmt=True)
    if form == "rfc850":
        return moment.strftime("%A, %d-%b-%y %H:%M:%S GMT")
    if form == "asctime":
        return moment.strftime("%a %b ") + "%2d" % moment.day + moment.strftime(
            " %H:%M:%S %Y")
    raise ValueError("unknown date form %s" % form)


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
            self.fixed_now = now
            self.account = {"id": "6a7b8c9d0e1f2a3b", "userPrincipalName": "owner@example.com",
                            "displayName": "Drive Owner", "mail": "owner@example.com",
                            "odata_context": None}
            self.drive = {"driveType": "personal", "quota": {
                "total": 5368709120, "used": 1073741824, "remaining": 4294967296,
                "deleted": 0, "state": "normal"}}
            self.drive_id = "3F2504E04F8911D3"
            self.items = {}
            self.counter = 100
            self.warnings = []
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

    def children(self, parent_id):
        return [i for i in self.items.values() if i["parent"] == parent_id]

    def child_named(self, parent_id, name, other_than=None):
        wanted = name.casefold()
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

    def hashes(self, item):
        content = item["content"] or b""
        if self.business():
            return {"quickXorHash": quick_xor_hash(content)}
        return {"sha1Hash": hashlib.sha1(content).hexdigest().upper()}

    def identity(self):
        names = [self.account[k] for k in ("displayName", "userPrincipalName")
                 if isinstance(self.account[k], str)]
        return {"user": {"id": self.account["id"], "displayName": names[0] if names else ""}}

    def resource(self, request, item):
        """The driveItem of an item as the service gives it."""
        guid = self.etag_guid(item)
        value = {"@odata.context": self.base(request) + GRAPH +
                 "/$metadata#users('%s')/drive/items/$entity" % self.account["id"],
                 "createdDateTime": rfc3339(item["service_created"]),
                 "eTag": '"{%s},%d"' % (guid, item["version"]),
                 "id": item["id"],
                 "lastModifiedDateTime": rfc3339(item["service_modified"]),
                 "name": item["name"],
                 "webUrl": self.base(request) + "/web" + urllib.parse.quote(self.path_of(item)),
                 "createdBy": self.identity(), "lastModifiedBy": self.identity()}
        if item["kind"] != "folder" or not self.business():
            # Business drives leave cTag out for folders ("driveItem resource type").
            value["cTag"] = '"c:{%s},%d"' % (guid, item["content_version"])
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
            value["@microsoft.graph.downloadUrl"] = "%s/_download/%s?tempauth=%s" % (
                self.base(request), urllib.parse.quote(item["id"], safe=""),
                hashlib.sha1(("%s/%d" % (item["id"], item["content_version"])).encode())
                .hexdigest())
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
        if known["expires_at"] < time.time():
            raise GraphError(401, "InvalidAuthenticationToken",
                             "Lifetime validation failed, the token is expired.",
                             {"WWW-Authenticate": 'Bearer realm=""'})

    def check_query(self, request, where):
        for name in urllib.parse.parse_qs(request.query_string, keep_blank_values=True):
            if name not in KNOWN_QUERY:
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
        """The rules of "Restrictions and limitations in OneDrive and SharePoint"."""
        if not isinstance(name, str) or not name.strip() or name in (".", "..") or \
                FORBIDDEN_NAME_CHARACTERS & set(name) or name != name.strip(" ") or \
                name.casefold() in RESERVED_NAMES or "_vti_" in name.casefold() or \
                name.startswith("~$"):
            raise GraphError(400, "invalidRequest", "The provided name is not valid.",
                             inner_code="invalidPath")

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
        item = {"id": item_id, "name": name, "parent": parent["id"], "kind": kind,
                "content": (content or b"") if kind == "file" else None, "remote": remote,
                "created": now if created is None else created,
                "modified": now if modified is None else modified,
                "service_created": now, "service_modified": now, "version": 1,
                "content_version": 1, "hashes": hashes, "description": None}
        self.items[item_id] = item
        self.touch_parent(parent)
        return item

    def touch_parent(self, parent):
        parent["content_version"] += 1

    def changed(self, item, content=False):
        item["version"] += 1
        item["service_modified"] = self.now_ms()
        if content:
            item["content_version"] += 1
        if item["parent"] is not None:
            self.touch_parent(self.items[item["parent"]])

    def remove(self, item):
        parent = self.items.get(item["parent"])
        for item_id in self.subtree(item["id"]):
            self.items.pop(item_id, None)
        if parent is not None:
            self.touch_parent(parent)

    # Routes -----------------------------------------------------------------------

    def handler(self, where, body):
        def handle(request, match):
            try:
                self.authorised(request)
                self.check_query(request, where)
                with self.lock:
                    return body(request, match)
            except GraphError as error:
                return error_response(error.status, error.code, error.message, error.headers,
                                      error.inner_code)
        return handle

    def me(self, request, _match):
        account = self.account
        value = {"@odata.context": account["odata_context"] or
                 self.base(request) + GRAPH + "/$metadata#users/$entity",
                 "businessPhones": [], "id": account["id"]}
        # A member set to null through the control is left out.
        for key in ("userPrincipalName", "displayName", "mail"):
            if account[key] is not None:
                value[key] = account[key]
        return Response.json(value)

    def my_drive(self, request, _match):
        value = {"@odata.context": self.base(request) + GRAPH + "/$metadata#drives/$entity",
                 "id": self.drive_id.lower(), "driveType": self.drive["driveType"],
                 "owner": self.identity()}
        if self.drive["quota"] is not None:
            value["quota"] = dict(self.drive["quota"])
        return Response.json(value)

    def get_item(self, request, match):
        return Response.json(self.resource(request, self.item(urllib.parse.unquote(
            match.group(1)))))

    def post_children(self, request, match):
        parent = self.item(urllib.parse.unquote(match.group(1)))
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
        self.check_name(name)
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
        item = self.item(urllib.parse.unquote(match.group(1)))
        where = "driveItem (update)"
        body = self.body_object(request, where)
        self.check_members(request, body, KNOWN_DRIVE_ITEM, WRITABLE_DRIVE_ITEM, where)
        behaviour = self.conflict_behaviour(request, body, "fail")
        if item["parent"] is None and ("name" in body or "parentReference" in body):
            raise GraphError(400, "invalidRequest", "The root item cannot be renamed or moved.")
        name = body.get("name", item["name"])
        self.check_name(name)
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
        return Response.json(self.resource(request, item))

    def delete_item(self, request, match):
        item = self.item(urllib.parse.unquote(match.group(1)))
        if item["parent"] is None:
            raise GraphError(403, "accessDenied", "The root item cannot be deleted.")
        self.remove(item)
        return Response(204, b"")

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
        item["name"] = rule["name"]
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
        self.remove(self.item(rule["id"]))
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
        if "retry_after_date" in rule:
            after = http_date(rule.pop("retry_after_date"), form)
        elif "retry_after_in" in rule:
            after = http_date(self.now_ms() / 1000.0 + float(rule.pop("retry_after_in")), form)
        if after is not None:
            headers["Retry-After"] = str(after)
        if status == 429:
            body = error_body("activityLimitReached", "The request has been throttled",
                              "throttledRequest")
        else:
            body = error_body("serviceNotAvailable", "Service unavailable",
                              "serviceNotAvailable")
        rule.update({"status": status, "headers": headers, "body": body})
        with self.fake.lock:
            self.fake.faults.append(fake_core.Fault(rule))
        return Response.json(rule)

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
    fake.route("GET", re.escape(ITEMS) + "([^/]+)", drive.handler("driveItem", drive.get_item))
    fake.route("POST", re.escape(ITEMS) + "([^/]+)/children",
               drive.handler("driveItem (create)", drive.post_children))
    fake.route("PATCH", re.escape(ITEMS) + "([^/]+)",
               drive.handler("driveItem (update)", drive.patch_item))
    fake.route("DELETE", re.escape(ITEMS) + "([^/]+)",
               drive.handler("driveItem (delete)", drive.delete_item))
    for name in ("reset", "clock", "account", "drive", "create", "edit", "rename", "move",
                 "delete", "item", "tree", "throttle", "fault", "warnings"):
        fake.control("onedrive/" + name, drive.control(getattr(drive, "c_" + name)))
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
