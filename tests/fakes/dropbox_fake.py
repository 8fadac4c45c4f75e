"""A fake of the Dropbox API v2 (sign-in, account, listings, item operations, download and
upload) and of Dropbox's OAuth 2 endpoints, written from Dropbox's public documentation:
the HTTP API's "Formats" and "Errors" pages (RPC, content-upload and content-download
endpoints, "Dropbox-API-Arg" and "Dropbox-API-Result", range requests, plain-text 400
replies, 409 replies with "error_summary", rate limits with "Retry-After"), the "JSON
encoding" page (HTTP-header-safe JSON), the OAuth guide (the code flow,
"token_access_type", short-lived tokens with "expires_in", the refresh grant), the
namespace guide ("Dropbox-API-Path-Root", team spaces) and the pages of the endpoints below
with their argument, result and error types; "content_hash" as the content hash page
defines it (SHA-256 of the concatenated SHA-256 digests of 4 MiB blocks, in hex).

Routes. Sign-in (oauth_fake.py with Dropbox's replies):

  GET  /oauth2/authorize    response_type=code, client_id, redirect_uri, state,
                            token_access_type (online | offline | legacy; absent: online),
                            code_challenge and code_challenge_method (S256 | plain;
                            absent: plain) for PKCE: 302 to redirect_uri?code=...&state=...;
                            without redirect_uri (optional for the code flow) a 200 HTML
                            page that shows the code for the user to copy into the app
                            (<input class="auth-code" value="...">). A bad challenge or
                            response_type: error=... on the redirect, or 400 without one
  POST /oauth2/token        grant_type=authorization_code (code, redirect_uri exactly when
                            the authorisation named one, code_verifier when it carried a
                            code_challenge) or grant_type=refresh_token (refresh_token);
                            client_id and client_secret in the form or as HTTP Basic, or
                            client_id alone for a code with a challenge and for the refresh
                            tokens such codes gave (PKCE). A code reply:
                            {"access_token", "token_type": "bearer", "expires_in",
                            "scope", "account_id", "uid"}, and "refresh_token" only when
                            the authorisation asked token_access_type=offline; a refresh
                            reply: {"access_token", "token_type", "expires_in"}. With
                            dropbox/tokens "long_lived" the older kind: no "expires_in",
                            no "refresh_token", a token that never expires. Errors as
                            RFC 6749: 400 {"error": "invalid_grant", "error_description"}
                            (a used code, a redirect_uri that differs, a wrong or missing
                            code_verifier), 401 invalid_client.
  POST /2/auth/token/revoke RPC without argument: the access token is dead from then on;
                            200 "null"

RPC endpoints (POST; "Authorization: Bearer <access token>"):

  /2/users/get_current_account   no argument: {"account_id", "name" {"given_name",
                                 "surname", "familiar_name", "display_name",
                                 "abbreviated_name"}, "email", "email_verified",
                                 "disabled", "country", "locale", "referral_link",
                                 "is_paired", "account_type" {".tag": "basic"},
                                 "root_info" {".tag": "user" | "team",
                                 "root_namespace_id", "home_namespace_id", and for a
                                 team "home_path"}}
  /2/users/get_space_usage       no argument: {"used", "allocation" {".tag":
                                 "individual", "allocated"} or {".tag": "team", "used",
                                 "allocated", "user_within_team_space_allocated",
                                 "user_within_team_space_limit_type" {".tag": "off"},
                                 "user_within_team_space_used_cached"}}
  /2/files/list_folder           {"path" (required; "" is the root, "/" is refused as the
                                 service refuses it), "recursive", "include_deleted",
                                 "include_media_info", "include_has_explicit_shared_members",
                                 "include_mounted_folders", "include_non_downloadable_files",
                                 "limit" (1 to 2000)}: {"entries", "cursor", "has_more"}
  /2/files/list_folder/continue  {"cursor"}: the next page of a listing, or once it is
                                 done, what changed below the folder since the cursor
                                 (files and folders as they are now, removed ones as
                                 "deleted" entries), in the order of the changes
  /2/files/list_folder/get_latest_cursor
                                 the arguments of list_folder: {"cursor"} of the present
                                 state, no entries
  /2/files/get_metadata          {"path" (required; a path, "id:...", "rev:..." or
                                 "ns:..."; the root "" is not served, as documented: 400),
                                 "include_media_info",
                                 "include_deleted", "include_has_explicit_shared_members"}:
                                 the entry (with ".tag"). A path that held an entry and
                                 holds none now (deleted, or moved away) answers
                                 {".tag": "deleted", "name", "path_lower", "path_display"}
                                 when "include_deleted" is true, else 409 path/not_found/; a
                                 path that never held one: 409 path/not_found/
  /2/files/create_folder_v2      {"path" (required), "autorename"}: {"metadata": folder
                                 without ".tag"}; missing parent folders are made (a write
                                 has no not-found error: WriteError knows only what is in
                                 the way). Taken: 409 path/conflict/folder/ or
                                 path/conflict/file/ (with "autorename" true the name gets
                                 " (1)", " (2)", ... instead); a file above it: 409
                                 path/conflict/file_ancestor/
  /2/files/move_v2               {"from_path", "to_path" (required), "autorename",
                                 "allow_shared_folder", "allow_ownership_transfer"}:
                                 {"metadata": the entry at its new place (with ".tag")};
                                 everything below a folder moves with it, the old paths
                                 read as deleted, missing parents of the target are made.
                                 409 errors: from_lookup/not_found/ (nothing at
                                 "from_path"), to/conflict/file/ or to/conflict/folder/
                                 (the target is taken by another entry; with "autorename"
                                 the name gets " (1)", ...), to/conflict/file_ancestor/,
                                 cant_move_folder_into_itself/ (a folder into itself or
                                 below itself), duplicated_or_nested_paths/ ("from_path"
                                 and "to_path" the same path, case included). A change
                                 of case only ("/a.txt" to "/A.txt") is not made, as the
                                 route's page says: the reply is the entry unchanged
  /2/files/delete_v2             {"path" (required), "parent_rev"}: {"metadata": the entry
                                 as it was, with ".tag" "file" or "folder"}; a folder goes
                                 with all below it. 409 path_lookup/not_found/ when nothing
                                 is there ({"error": {".tag": "path_lookup", "path_lookup":
                                 {".tag": "not_found"}}}). With "parent_rev" (a rev: 9 or
                                 more hex digits, else 400) only the file of that rev is
                                 deleted: a file of another rev answers 409
                                 path_write/conflict/file/ ({".tag": "path_write",
                                 "path_write": {".tag": "conflict", "conflict": {".tag":
                                 "file"}}}: DeleteError has no other member for it), a
                                 folder path_lookup/not_file/

Every write (create_folder_v2, move_v2, delete_v2, upload, upload_session/finish) of the
root itself answers 409 with the endpoint's "malformed_path" error.

Content endpoints, on their own base /content/2/ (the "content" endpoint of services.json;
the content routes are not served under /2/ and the RPC routes not under /content/2/:
404 "Unknown API function", marked "unserved" in the log). Their argument is JSON in the
"Dropbox-API-Arg" header (or, as documented, the "arg" URL parameter when the header is
absent). The header must be HTTP-header-safe: a value holding a byte of 0x7F or above is
refused with 400 plain text 'Error in call to API function "<route>": HTTP header
"Dropbox-API-Arg": could not decode input as JSON'; "\\uXXXX" escapes (a surrogate pair for
a character above U+FFFF) decode to the name; a lone surrogate, text that is not JSON and
a missing argument get the same 400. The argument is then checked as an RPC body is
(unknown, missing or mistyped members: 400 plain text). Every argument here is an object:
"null" is refused (400 "expected object, got null") also for upload_session/start, whose
members are all optional; send "{}" there.

  GET or POST /content/2/files/download
                                 {"path" (required; path, "id:..." or "rev:..."), "rev"}:
                                 200 with the content ("Content-Type:
                                 application/octet-stream") and the file's metadata
                                 without ".tag" in "Dropbox-API-Result" (header-safe JSON,
                                 non-ASCII escaped); "Range: bytes=a-b" ("a-", "-n") 206
                                 with "Content-Range", a range past the end 416
                                 (fake_core.ranged). 409 JSON: path/not_found/,
                                 path/not_file/ (a folder); a "rev" that is not the
                                 file's present one: path/not_found/. Faults through the
                                 core's table with "path": "/content/2/files/download":
                                 "drop_after" cuts the body, "stall_after" + "stall"
                                 stalls it, "ignore_range" answers 200 with the whole
                                 content, "status"/"body" replace the reply (a short or a
                                 same-length wrong body); dropbox/throttle and
                                 dropbox/fault with that "path" answer 429 and 409 there
  POST /content/2/files/upload   the body is the whole content ("Content-Type:
                                 application/octet-stream"; with an empty body it may be
                                 left out); argument {"path" (required), "mode" ("add",
                                 the default, | "overwrite" | {".tag": "update", "update":
                                 <rev>}; "update" alone is refused: 400), "autorename",
                                 "client_modified" ("%Y-%m-%dT%H:%M:%SZ"; absent: the
                                 fake's now), "mute", "strict_conflict"}: the stored
                                 file's metadata without ".tag". Missing parent folders
                                 are made. 409 JSON {"error_summary":
                                 "path/conflict/file/...", "error": {".tag": "path",
                                 "reason": {".tag": "conflict", "conflict": {".tag":
                                 "file"}}, "upload_session_id"}} for a name taken by a
                                 file under "add", or under "update" by a file whose rev
                                 is not the given one (without "strict_conflict" a file
                                 with the very same content is no conflict: it is
                                 answered unchanged; with it, an "update" whose file is
                                 gone conflicts too), path/conflict/folder/ for a folder
                                 there (any mode), path/conflict/file_ancestor/ for a file
                                 above it; with "autorename" a taken name gets " (1)",
                                 ... before the extension, and an "update" in conflict
                                 " (conflicted copy)". A body above the request limit
                                 (150 MiB, 157,286,400 bytes; dropbox/limits lowers it):
                                 409 payload_too_large/, nothing stored
  POST /content/2/files/upload_session/start
                                 argument {"close", "session_type" ("sequential" only;
                                 "concurrent" is not served: 400)}, body the first piece
                                 (may be empty): {"session_id"}. Above the request limit:
                                 409 payload_too_large/
  POST /content/2/files/upload_session/append_v2
                                 argument {"cursor": {"session_id", "offset"} (required),
                                 "close"}, body the next piece: 200 "null". 409 JSON,
                                 tested in this order: payload_too_large/ (above the
                                 request limit); not_found/ (a session id the fake never
                                 gave, or one past its 7 days on the fake's clock);
                                 closed/ (closed by "close" or committed by finish);
                                 incorrect_offset/ with {"error": {".tag":
                                 "incorrect_offset", "correct_offset": <bytes held>}} when
                                 "offset" is not the number of bytes the session holds
                                 (nothing of the piece is kept)
  POST /content/2/files/upload_session/finish
                                 argument {"cursor" (required), "commit" (required: the
                                 upload's argument)}, body the last piece (may be empty):
                                 the stored file's metadata without ".tag"; the session is
                                 then committed (closed). 409 JSON: payload_too_large/;
                                 lookup_failed/not_found/, lookup_failed/closed/ (already
                                 committed, or closed by "close" and the finish carries
                                 bytes; a closed session is finished with an empty body),
                                 lookup_failed/incorrect_offset/ with {"error": {".tag":
                                 "lookup_failed", "lookup_failed": {".tag":
                                 "incorrect_offset", "correct_offset"}}}; the commit's
                                 errors as the upload's, under {".tag": "path", "path":
                                 <WriteError>} (path/conflict/file/...): the last piece
                                 is then not kept and the session stays open

The request log keeps the body of a content request only up to 1 MiB (requests/N/body is
empty above that; "body_size" still tells the length), so that large transfers are not
held twice.

An argument body is a JSON object (the endpoints without argument take no body or "null");
"Content-Type" must be "application/json" (a "charset=utf-8" parameter allowed) or
"text/plain; charset=dropbox-cors-hack", and is not needed with an empty body. Entries:
file {".tag": "file", "name", "path_lower", "path_display", "id", "client_modified",
"server_modified", "rev", "size", "is_downloadable", "content_hash"}, folder {".tag":
"folder", "name", "path_lower", "path_display", "id"}, deleted {".tag": "deleted", "name",
"path_lower", "path_display"}. Names are kept in the composed Unicode form (NFC), whatever
form they were given in ("name" and "path_display" in NFC), and compare without case: two
paths name the same entry when the lower case of their NFC forms agree, and that lower
case is "path_lower". Paths are relative to the root the request names; a listing is
ordered by path, a change page by change.

"Dropbox-API-Path-Root" (JSON): {".tag": "home"} (as without the header), {".tag": "root",
"root": <id>} or {".tag": "namespace_id", "namespace_id": <id>}. For a team account whose
root differs from its home, the root namespace serves the team tree, in which the user's
home folder is at "home_path"; the home serves that folder as its root. A root id that is
not the account's root namespace: 422 {"error_summary": "invalid_root/...", "error":
{".tag": "invalid_root", "invalid_root": <root_info>}}; a namespace id the account cannot
see: 422 "no_permission/...". A header that is not such JSON: 400 plain text.

Errors (JSON bodies {"error_summary", "error"} unless plain text is said):

  400  plain text "Error in call to API function \"<route>\": <reason>": a wrong
       "Content-Type", a body that is not JSON, an argument that the endpoint does not
       define, a missing or mistyped argument, a path that does not match the path
       pattern, a cursor the fake never gave ("Invalid \"cursor\" parameter")
  400  plain text 'Must provide HTTP header "Authorization" ...' without that header
  401  "invalid_access_token/..." (an unknown or revoked token),
       "expired_access_token/..." (a short-lived token past its life on the fake's clock),
       {"error": {".tag": ...}} with the same tag
  409  "path/not_found/...", "path/not_folder/...", "path/locked/..." (list_folder and
       continue on a locked path), "reset/..." (continue on a cursor that was reset), and
       the errors of each endpoint above
  422  path root errors as above
  429  "too_many_requests/..." or "too_many_write_operations/..." with "Retry-After"
       (seconds, or an HTTP date) and {"reason": {".tag"}, "retry_after": seconds} in
       "error" (RateLimitError, a struct: no ".tag" of its own)

A request that no route serves gets 404 plain text and is marked "unserved" in the log.
Faults of the core's table answer before any of these checks.

Controls (POST /_control/<name>, JSON bodies), besides the core's faults and request log
and the sign-in controls of oauth_fake.py (oauth/code takes "token_access_type",
"code_challenge" and "code_challenge_method" too; without "redirect_uri" its code is one of
the flow without a redirect):

  dropbox/reset     {"now": epoch seconds (optional)}: a fresh tree, account, space,
                    paging, locks, tokens and clock
  dropbox/clock     {"now": epoch seconds | null (the real time), "advance": seconds}: the
                    fake's time for token lives and "server_modified"; answered {"now"}
  dropbox/account   {"account_id", "email", "display_name", "team": bool,
                    "root_namespace_id", "home_namespace_id", "home_path"}: answered with
                    the account as get_current_account gives it
  dropbox/space     {"used", "allocation": "individual" | "team", "allocated"}
  dropbox/tokens    {"lifetime": seconds of a short-lived token (default 14400),
                    "long_lived": bool (the older kind from now on), "expire": true (every
                    access token given so far is past its life)}; answered with the
                    settings and "refreshes" (refresh grants served so far)
  dropbox/paging    {"page_size": n or null, "empty_pages": [k, ...]}: at most n entries a
                    page whatever "limit" asks; an empty page that still carries
                    "has_more" true is served before the k-th real page of a listing and
                    of a change pass (0: before the first)
  dropbox/lock      {"path", "locked": bool (default true)}: list_folder and continue of
                    that folder or one below it, and recursive ones of a folder above it,
                    answer 409 path/locked/
  dropbox/reset_cursors {}: every cursor given so far answers 409 reset/
  dropbox/create    {"path" (from the team root), "type": "file" | "folder", "content"
                    (text) or "size" and "seed" (random bytes), "client_modified" (RFC
                    3339 or epoch seconds)}: as another client adds an entry (missing
                    parents are made); with "count": n, n files named path + a
                    five-digit number; answered with the entry (or {"created": n})
  dropbox/edit      {"path", "content" or "size" and "seed", "client_modified"}: new
                    content, a new "rev"
  dropbox/move      {"from", "to"}: moves or renames an entry and all below it
  dropbox/delete    {"path"}: removes an entry and all below it
  dropbox/entry     {"path"}: the entry as a listing gives it (null when there is none)
  dropbox/throttle  {"reason": "too_many_requests" | "too_many_write_operations",
                    "retry_after": seconds, "retry_after_form": "seconds" | "date" (the
                    header as an HTTP date that many seconds after the reply, on the
                    fake's clock), plus the core's matchers, "skip" and "times"}: 429 on
                    the requests it matches, any route (without a matcher: every one)
  dropbox/refuse_token {"reply": "expired_access_token" (default) |
                    "invalid_access_token"}: every access token given so far answers 401
                    with that reply; refresh tokens stay good and a refresh gives a token
                    that works (the first is dropbox/tokens "expire", the second
                    oauth/invalidate)
  dropbox/fault     {"status" (default 409), "summary" (the error summary's tags, e.g.
                    "path/not_found/"), "error" (the "error" member; by default the unions
                    that the summary's tags name, each under its tag's name), "text" (a
                    plain-text body instead), plus the core's matchers and "times"}
  dropbox/content   {"path"}: {"size", "content_hash", "rev", "sha256"} of the file now
                    (large contents are compared without sending them)
  dropbox/limits    {"request_limit": bytes (null: back to 150 MiB)}: the largest body
                    a content-upload request may carry; answered with the setting
  dropbox/sessions  {"expire": true (every session passes its 7 days)}: answered with
                    [{"offset": bytes held, "closed", "committed"}] of the sessions, oldest
                    first
  dropbox/drop_reply {"route" (default "files/upload_session/append_v2"), "skip",
                    "times"}: the service stores the piece as usual, then the connection
                    closes after the reply's head, before its body: the client sees a
                    transport failure although the bytes were kept (a core fault with
                    "drop_after": 0 on /content/2/<route>)
  dropbox/write_limit {"period": seconds (0 or null: no limit)}: at most one write
                    (upload, upload_session/finish, create_folder_v2, move_v2, delete_v2)
                    per period on the fake's clock, as a busy namespace allows; a write
                    before the next free slot answers 429 too_many_write_operations with
                    the whole seconds until that slot in "Retry-After" and "retry_after".
                    Setting it starts afresh; answered with "period" and "writes" [{"at",
                    "path", "arg_path" (the path a content write's argument names, else
                    null), "allowed", "retry_after" (a refused one)}, ...], oldest first

Usage: dropbox_fake.py [--client-id ID] [--client-secret SECRET]
"""

import argparse
import base64
import datetime
import hashlib
import html
import json
import random
import re
import secrets
import threading
import time
import unicodedata
import urllib.parse

import fake_core
import oauth_fake
from fake_core import Response

API = "/2/"
CONTENT = "/content/2/"
BLOCK = 4 * 1024 * 1024
REQUEST_LIMIT = 150 * 1024 * 1024
SESSION_LIFE = 7 * 24 * 3600
# Bodies above this are dropped from the request log once served.
LOGGED_BODY_LIMIT = 1024 * 1024
DEFAULT_LIFETIME = 14400
CORS_HACK = "text/plain; charset=dropbox-cors-hack"
OCTET_TYPES = ("application/octet-stream", CORS_HACK)
JSON_TYPES = ("application/json", "application/json; charset=utf-8", CORS_HACK)
# The path patterns of the files endpoints' arguments: listings, lookups (get_metadata,
# download), writes to an existing entry or path (delete, move's source, upload) and writes
# that make a new path (create_folder, move's target).
PATH_PATTERN = re.compile(r"(/(.|[\r\n])*)?|id:.*|(ns:[0-9]+(/.*)?)", re.DOTALL)
LOOKUP_PATTERN = re.compile(r"(/(.|[\r\n])*|id:.*)|(rev:[0-9a-f]{9,})|(ns:[0-9]+(/.*)?)",
                            re.DOTALL)
WRITE_PATTERN = re.compile(r"(/(.|[\r\n])*)|(ns:[0-9]+(/.*)?)|(id:.*)", re.DOTALL)
NEW_PATTERN = re.compile(r"(/(.|[\r\n])*)|(ns:[0-9]+(/.*)?)", re.DOTALL)

# The arguments of each endpoint: name -> (type, required). None: the endpoint takes none.
LIST_ARGS = {"path": (str, True), "recursive": (bool, False), "include_media_info": (bool, False),
             "include_deleted": (bool, False),
             "include_has_explicit_shared_members": (bool, False),
             "include_mounted_folders": (bool, False), "limit": (int, False),
             "shared_link": (dict, False), "include_property_groups": (dict, False),
             "include_non_downloadable_files": (bool, False)}
CURSOR_ARGS = {"session_id": (str, True), "offset": (int, True)}
UPLOAD_ARGS = {"path": (str, True), "mode": ((str, dict), False), "autorename": (bool, False),
               "client_modified": (str, False), "mute": (bool, False),
               "strict_conflict": (bool, False)}
ARGUMENTS = {
    "users/get_current_account": None,
    "users/get_space_usage": None,
    "auth/token/revoke": None,
    "files/list_folder": LIST_ARGS,
    "files/list_folder/continue": {"cursor": (str, True)},
    "files/list_folder/get_latest_cursor": LIST_ARGS,
    "files/get_metadata": {"path": (str, True), "include_media_info": (bool, False),
                           "include_deleted": (bool, False),
                           "include_has_explicit_shared_members": (bool, False)},
    "files/create_folder_v2": {"path": (str, True), "autorename": (bool, False)},
    "files/move_v2": {"from_path": (str, True), "to_path": (str, True),
                      "allow_shared_folder": (bool, False), "autorename": (bool, False),
                      "allow_ownership_transfer": (bool, False)},
    "files/delete_v2": {"path": (str, True), "parent_rev": (str, False)},
    "files/download": {"path": (str, True), "rev": (str, False)},
    "files/upload": UPLOAD_ARGS,
    "files/upload_session/start": {"close": (bool, False), "session_type": ((str, dict), False)},
    "files/upload_session/append_v2": {"cursor": (dict, True, CURSOR_ARGS),
                                       "close": (bool, False)},
    "files/upload_session/finish": {"cursor": (dict, True, CURSOR_ARGS),
                                    "commit": (dict, True, UPLOAD_ARGS)},
}
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
REV = re.compile(r"[0-9a-f]{9,}")
# RFC 7636: a code challenge or verifier is 43 to 128 unreserved characters.
PKCE_VALUE = re.compile(r"[A-Za-z0-9._~-]{43,128}")
PKCE_METHODS = ("S256", "plain")
# What the authorisation page shows when the request named no redirect_uri.
AUTH_CODE_PAGE = """<!DOCTYPE html>
<html><head><title>API Request Authorization</title></head><body>
<p>Enter this code into the app to finish the process.</p>
<input class="auth-code" readonly value="%s">
</body></html>
"""


def content_hash(content):
    """The documented content hash: SHA-256 over the SHA-256 digests of 4 MiB blocks."""
    digests = b"".join(hashlib.sha256(content[i:i + BLOCK]).digest()
                       for i in range(0, len(content), BLOCK))
    return hashlib.sha256(digests).hexdigest()


def iso(epoch):
    moment = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_time(value):
    if isinstance(value, (int, float)):
        return int(value)
    return int(datetime.datetime.fromisoformat(value.replace("Z", "+00:00")).timestamp())


def rule_content(rule):
    if "content" in rule:
        return rule["content"].encode("utf-8")
    if "size" in rule:
        return random.Random(rule.get("seed", 0)).randbytes(int(rule["size"]))
    return None


def parent_of(path):
    return path.rsplit("/", 1)[0]


def nfc(text):
    return unicodedata.normalize("NFC", text)


def key_of(path):
    """The key of a path: the lower case of its NFC form, as "path_lower" gives it."""
    return nfc(path).lower()


def header_safe(value):
    """JSON with 0x7F and every non-ASCII character as "\\uXXXX", as a header carries it."""
    return json.dumps(value, ensure_ascii=True).replace("\x7f", "\\u007f")


def has_lone_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, dict):
        return any(has_lone_surrogate(k) or has_lone_surrogate(v) for k, v in value.items())
    if isinstance(value, list):
        return any(has_lone_surrogate(v) for v in value)
    return False


def type_name(wanted):
    if isinstance(wanted, tuple):
        return " or ".join(t.__name__ for t in wanted)
    return wanted.__name__


class WriteFailure(Exception):
    """A WriteError: its tags ("conflict/file/") and its JSON value."""

    def __init__(self, tags, value):
        super().__init__(tags)
        self.tags = tags
        self.value = value


def conflict(kind):
    return WriteFailure("conflict/%s/" % kind, {".tag": "conflict", "conflict": {".tag": kind}})


def malformed():
    return WriteFailure("malformed_path/", {".tag": "malformed_path"})


class LookupFailure(Exception):
    """A LookupError, by its tag ("not_found", "malformed_path")."""

    def __init__(self, tag):
        super().__init__(tag)
        self.tag = tag


def untagged(metadata):
    """The metadata of an entry where a result declares one kind of entry: no ".tag"."""
    return {k: v for k, v in metadata.items() if k != ".tag"}


class ApiError(Exception):
    """A reply of the service other than the endpoint's result."""

    def __init__(self, response):
        super().__init__(response.status)
        self.response = response


def plain(route, reason, status=400):
    return ApiError(Response(status, 'Error in call to API function "%s": %s' % (route, reason),
                             None, "text/plain; charset=utf-8"))


def structured(status, summary, error, headers=None):
    """A JSON error reply; `summary` is the error's tags, e.g. "path/not_found/"."""
    return ApiError(Response.json({"error_summary": summary + "...", "error": error}, status,
                                  headers))


def lookup_error(tag):
    return structured(409, "path/%s/" % tag, {".tag": "path", "path": {".tag": tag}})


def nested_error(member, failure):
    """A 409 whose error is {".tag": member, member: <the WriteError>}."""
    return structured(409, member + "/" + failure.tags,
                      {".tag": member, member: failure.value})


def flat_error(tag, **members):
    return structured(409, tag + "/", dict({".tag": tag}, **members))


def lookup_failed(member, tag, **members):
    """A 409 whose error is {".tag": member, member: {".tag": tag, ...}}."""
    return structured(409, "%s/%s/" % (member, tag),
                      {".tag": member, member: dict({".tag": tag}, **members)})


class DropboxOAuth(oauth_fake.OAuthServer):
    """The generic code flow with Dropbox's token replies: "account_id" and "uid" in a code
    reply, a refresh token only for offline access, lives on the fake's clock, and the older
    long-lived tokens on demand."""

    def __init__(self, service, client_id, client_secret):
        super().__init__(client_id, client_secret)
        self.service = service
        self.config["expires_in"] = DEFAULT_LIFETIME
        self.config["long_lived"] = False
        self.refreshes = 0

    def issue_code(self, redirect_uri, scope, access_type="online", challenge=None,
                   method="plain"):
        """A code for one exchange; `redirect_uri` None when the authorisation named none
        (the exchange must name none either), `challenge` the PKCE code challenge."""
        code = "code-" + secrets.token_urlsafe(12)
        with self.lock:
            self.codes[code] = {"redirect_uri": redirect_uri or None, "scope": scope,
                                "access_type": access_type, "challenge": challenge,
                                "method": method}
        return code

    def authorize(self, request, _match):
        query = request.query
        redirect_uri = query.get("redirect_uri") or None
        if query.get("client_id") != self.client_id:
            return Response(400, "unknown client", {}, "text/plain")
        access_type = query.get("token_access_type", "online")
        if access_type not in ("online", "offline", "legacy"):
            return Response(400, "invalid token_access_type", {}, "text/plain")
        challenge = query.get("code_challenge")
        method = query.get("code_challenge_method", "plain")
        params = {}
        if query.get("response_type") != "code":
            params["error"] = "unsupported_response_type"
        elif challenge is not None and (method not in PKCE_METHODS or
                                        not PKCE_VALUE.fullmatch(challenge)):
            params.update(error="invalid_request",
                          error_description="invalid code_challenge or code_challenge_method")
        else:
            params["code"] = self.issue_code(redirect_uri, query.get("scope", ""), access_type,
                                             challenge, method)
        if redirect_uri is None:
            # The code flow without a redirect: the page shows the code for the user to
            # copy into the app.
            if "code" not in params:
                return Response(400, "%s: %s" % (params["error"], params.get(
                    "error_description", "")), {}, "text/plain")
            return Response(200, AUTH_CODE_PAGE % html.escape(params["code"]), {},
                            "text/html; charset=utf-8")
        if "state" in query:
            params["state"] = query["state"]
        separator = "&" if "?" in redirect_uri else "?"
        return Response(302, b"", {"Location": redirect_uri + separator +
                                   urllib.parse.urlencode(params)})

    def control_code(self, request):
        rule = request.json() or {}
        return Response.json({"code": self.issue_code(
            rule.get("redirect_uri"), rule.get("scope", ""),
            rule.get("token_access_type", "online"), rule.get("code_challenge"),
            rule.get("code_challenge_method", "plain"))})

    @staticmethod
    def verifier_matches(issued, verifier):
        """Whether a code verifier answers the code's challenge (RFC 7636 4.6)."""
        if verifier is None or not PKCE_VALUE.fullmatch(verifier):
            return False
        if issued["method"] == "S256":
            digest = hashlib.sha256(verifier.encode("ascii")).digest()
            verifier = base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")
        return secrets.compare_digest(verifier, issued["challenge"])

    def new_access(self, refresh_token):
        """An access token and its life (None: the older kind that never expires)."""
        access = "sl." + secrets.token_urlsafe(24)
        lifetime = None if self.config["long_lived"] else int(self.config["expires_in"])
        self.access_tokens[access] = {
            "account": self.service.account["account_id"], "refresh": refresh_token,
            "expires_at": None if lifetime is None else self.service.now() + lifetime}
        return access, lifetime

    def token(self, request, _match):
        no_store = {"Cache-Control": "no-store", "Pragma": "no-cache"}
        if request.method != "POST":
            return self.error("invalid_request", "the token endpoint takes POST")
        form = request.form()
        grant = form.get("grant_type")
        # A grant bound to a code verifier comes from a client that holds no secret.
        with self.lock:
            if grant == "authorization_code":
                bound = (self.codes.get(form.get("code") or "") or {}).get("challenge")
            else:
                bound = (self.refresh_tokens.get(form.get("refresh_token") or "") or
                         {}).get("pkce")
        failure = self._client(request, form, public=bool(bound))
        if failure:
            return failure
        with self.lock:
            if grant == "authorization_code":
                issued = self.codes.pop(form.get("code") or "", None)
                if issued is None:
                    return self.error("invalid_grant", "code doesn't exist or has expired")
                if issued["redirect_uri"] != (form.get("redirect_uri") or None):
                    return self.error("invalid_grant", "redirect_uri mismatch")
                if issued["challenge"] is not None and \
                        not self.verifier_matches(issued, form.get("code_verifier")):
                    return self.error("invalid_grant", "invalid code verifier")
                refresh = None
                if issued["access_type"] == "offline" and not self.config["long_lived"]:
                    refresh = "rt-" + secrets.token_urlsafe(32)
                    self.refresh_tokens[refresh] = {
                        "account": self.service.account["account_id"], "scope": issued["scope"],
                        "pkce": issued["challenge"] is not None}
                access, lifetime = self.new_access(refresh)
                reply = {"access_token": access, "token_type": "bearer",
                         "account_id": self.service.account["account_id"],
                         "uid": self.service.account["uid"]}
                if lifetime is not None:
                    reply["expires_in"] = lifetime
                if issued["scope"]:
                    reply["scope"] = issued["scope"]
                if refresh is not None:
                    reply["refresh_token"] = refresh
                return Response.json(reply, 200, no_store)
            if grant == "refresh_token":
                refresh = form.get("refresh_token")
                if not refresh:
                    return self.error("invalid_request", "No refresh token given.")
                if refresh not in self.refresh_tokens:
                    return self.error("invalid_grant", "refresh token is invalid or revoked")
                self.refreshes += 1
                saved = self.config["long_lived"]
                self.config["long_lived"] = False
                access, lifetime = self.new_access(refresh)
                self.config["long_lived"] = saved
                return Response.json({"access_token": access, "token_type": "bearer",
                                      "expires_in": lifetime}, 200, no_store)
        if not grant:
            return self.error("invalid_request", "No grant type given.")
        return self.error("unsupported_grant_type", "grant_type %s" % grant)

    def check(self, route, request):
        """The account behind the request's bearer token, or an ApiError."""
        value = request.header("Authorization")
        if value is None:
            raise plain(route, 'Must provide HTTP header "Authorization" or URL parameter '
                        '"authorization".')
        token = fake_core.bearer_token(request)
        with self.lock:
            known = self.access_tokens.get(token or "")
        if known is None:
            raise structured(401, "invalid_access_token/", {".tag": "invalid_access_token"})
        if known["expires_at"] is not None and self.service.now() >= known["expires_at"]:
            raise structured(401, "expired_access_token/", {".tag": "expired_access_token"})
        return token

    def revoke_token(self, token):
        """Disables the token and, where it came from a refresh token, that refresh token
        and every access token it gave."""
        with self.lock:
            known = self.access_tokens.pop(token, None)
            refresh = known and known["refresh"]
            if refresh:
                self.refresh_tokens.pop(refresh, None)
                for other in [t for t, v in self.access_tokens.items()
                              if v["refresh"] == refresh]:
                    del self.access_tokens[other]

    def expire_all(self):
        with self.lock:
            for known in self.access_tokens.values():
                known["expires_at"] = self.service.now()


class Dropbox:
    """One account's tree (paths from the team root, keyed in lower case), its change
    sequence, and the cursors given out."""

    def __init__(self, fake):
        self.fake = fake
        self.record_in_core = fake.record
        self.lock = threading.RLock()
        self.oauth = None
        self.reset()

    def reset(self, now=None):
        with self.lock:
            self.fixed_now = now
            # The form of the reference's examples: "dbid:" and 35 characters, 40 in all.
            self.account = {"account_id": "dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc",
                            "uid": "12345678", "email": "owner@example.com",
                            "display_name": "Box Owner", "team": False,
                            "root_namespace_id": "3235641", "home_namespace_id": "3235641",
                            "home_path": ""}
            self.space = {"used": 314159265, "allocation": "individual",
                          "allocated": 2147483648}
            self.entries = {"": {"name": "", "path_display": "", "folder": True,
                                 "id": "id:root", "seq": 0}}
            self.tombstones = {}  # path_lower -> {"name", "path_display", "seq"}
            self.seq = 0
            self.cursors = {}  # token -> state
            self.reset_generation = 0
            self.page_size = None
            self.empty_pages = set()
            self.locks = set()
            # session id -> {"pieces", "offset", "closed", "committed", "started"}; the
            # pieces stay in memory, which is quicker than a file for the sizes tests send.
            self.sessions = {}
            self.request_limit = REQUEST_LIMIT
            if self.oauth is not None:
                with self.oauth.lock:
                    self.oauth.access_tokens.clear()
                    self.oauth.refresh_tokens.clear()
                    self.oauth.codes.clear()
                    self.oauth.config.update(expires_in=DEFAULT_LIFETIME, long_lived=False)
                    self.oauth.refreshes = 0

    def now(self):
        return self.fixed_now if self.fixed_now is not None else time.time()

    # The tree --------------------------------------------------------------------------

    def change(self, key, entry):
        self.seq += 1
        entry["seq"] = self.seq
        self.entries[key] = entry
        self.tombstones.pop(key, None)

    def below(self, key):
        """Keys of the entries strictly below `key`."""
        prefix = key + "/"
        return [k for k in self.entries if k.startswith(prefix)]

    def make_folders(self, display):
        """Makes the missing folders of a path from the team root and answers the path as
        the tree spells it; a file on the way raises ValueError."""
        parts = [p for p in nfc(display).split("/") if p]
        path = ""
        for part in parts:
            path += "/" + part
            existing = self.entries.get(key_of(path))
            if existing is None:
                self.change(key_of(path), {"name": part, "path_display": path, "folder": True,
                                           "id": new_id()})
            elif not existing["folder"]:
                raise ValueError("%s is a file" % path)
            else:
                path = existing["path_display"]
        return path

    def put_file(self, display, content, client_modified=None):
        display = nfc(display)
        parent = self.make_folders(parent_of(display))
        name = display.rsplit("/", 1)[1]
        key = key_of(parent + "/" + name)
        old = self.entries.get(key)
        if old is not None and old["folder"]:
            raise ValueError("%s is a folder" % display)
        now = int(self.now())
        entry = {"name": old["name"] if old else name,
                 "path_display": old["path_display"] if old else parent + "/" + name,
                 "folder": False, "id": old["id"] if old else new_id(), "content": content,
                 "client_modified": now if client_modified is None else client_modified,
                 "server_modified": now, "hash": content_hash(content)}
        self.change(key, entry)
        entry["rev"] = "%09x" % (0x15000000 + self.seq)
        return entry

    def remove(self, key):
        for child in sorted(self.below(key), reverse=True) + [key]:
            entry = self.entries.pop(child)
            self.seq += 1
            self.tombstones[child] = {"name": entry["name"],
                                      "path_display": entry["path_display"], "seq": self.seq}

    def move(self, key, display):
        """Moves the entry at `key` and all below it to `display`; answers the new key."""
        entry = self.entries[key]
        display = nfc(display)
        parent = self.make_folders(parent_of(display))
        target = (parent + "/" + display.rsplit("/", 1)[1])
        moved = [(k, self.entries[k]) for k in sorted(self.below(key))]
        self.remove(key)
        self.change(key_of(target), dict(entry, name=target.rsplit("/", 1)[1],
                                         path_display=target))
        for _old_key, child in moved:
            display_path = target + child["path_display"][len(entry["path_display"]):]
            self.change(key_of(display_path), dict(child, path_display=display_path))
        return key_of(target)

    def full_path(self, path, view):
        """The path from the team root of a path that a request gives under its root."""
        prefix = self.entries[view]["path_display"] if view else ""
        return prefix + nfc(path)

    @staticmethod
    def visible(key, view):
        return key == view or key.startswith(view + "/")

    def find(self, path, view):
        """The key that a lookup argument (a path, "id:..." or "rev:...") names under the
        root `view`; the key need not hold an entry."""
        if path.startswith("id:"):
            for key, entry in self.entries.items():
                if entry["id"] == path and self.visible(key, view):
                    return key
            raise LookupFailure("not_found")
        if path.startswith("rev:"):
            for key, entry in self.entries.items():
                if not entry["folder"] and entry["rev"] == path[4:] and self.visible(key, view):
                    return key
            raise LookupFailure("not_found")
        if path.startswith("ns:"):
            raise LookupFailure("not_found")
        if path.endswith("/") or "//" in path:
            raise LookupFailure("malformed_path")
        return key_of(self.full_path(path, view))

    def write_path(self, path, view):
        """The path from the team root (NFC) that a write names; the root and malformed
        paths are a WriteError."""
        if path.startswith("id:"):
            try:
                key = self.find(path, view)
            except LookupFailure:
                raise malformed()
            if key == view or key not in self.entries:
                raise malformed()
            return self.entries[key]["path_display"]
        if path.startswith("ns:") or path == "/" or path.endswith("/") or "//" in path:
            raise malformed()
        return self.full_path(path, view)

    def ensure_parent(self, display):
        """Makes the missing folders above `display` and answers the parent as the tree
        spells it; a file among them is in the way."""
        try:
            return self.make_folders(parent_of(display))
        except ValueError:
            raise conflict("file_ancestor")

    def free_name(self, parent, name, is_file):
        """The first of "name (1)", "name (2)", ... (before a file's extension) not taken."""
        stem, suffix = name, ""
        if is_file and "." in name.lstrip("."):
            stem, _, extension = name.rpartition(".")
            suffix = "." + extension
        number = 1
        while key_of("%s/%s (%d)%s" % (parent, stem, number, suffix)) in self.entries:
            number += 1
        return "%s (%d)%s" % (stem, number, suffix)

    # What the client sees -------------------------------------------------------------

    def team_split(self):
        """Whether the account's root differs from its home (a team space)."""
        account = self.account
        return account["team"] and account["root_namespace_id"] != account["home_namespace_id"]

    def root_info(self):
        account = self.account
        info = {".tag": "team" if account["team"] else "user",
                "root_namespace_id": account["root_namespace_id"],
                "home_namespace_id": account["home_namespace_id"]}
        if account["team"]:
            info["home_path"] = account["home_path"]
        return info

    def home_view(self):
        return self.account["home_path"].lower() if self.team_split() else ""

    def view_of(self, route, request):
        """The key prefix of the root that the request names."""
        header = request.header("Dropbox-API-Path-Root")
        if header is None:
            return self.home_view()
        try:
            root = json.loads(header)
            tag = root[".tag"]
        except (ValueError, TypeError, KeyError):
            raise plain(route, 'Invalid value for HTTP header "Dropbox-API-Path-Root": %r'
                        % header)
        account = self.account
        if tag == "home":
            return self.home_view()
        if tag == "root" and isinstance(root.get("root"), str):
            if root["root"] != account["root_namespace_id"]:
                raise structured(422, "invalid_root/", {".tag": "invalid_root",
                                                        "invalid_root": self.root_info()})
            return ""
        if tag == "namespace_id" and isinstance(root.get("namespace_id"), str):
            if root["namespace_id"] == account["root_namespace_id"]:
                return ""
            if root["namespace_id"] == account["home_namespace_id"]:
                return self.home_view()
            raise structured(422, "no_permission/", {".tag": "no_permission"})
        raise plain(route, 'Invalid value for HTTP header "Dropbox-API-Path-Root": %r' % header)

    @staticmethod
    def metadata(entry, view):
        display = entry["path_display"][len(view):]
        if entry.get("deleted"):
            return {".tag": "deleted", "name": entry["name"], "path_lower": display.lower(),
                    "path_display": display}
        if entry["folder"]:
            return {".tag": "folder", "name": entry["name"], "path_lower": display.lower(),
                    "path_display": display, "id": entry["id"]}
        return {".tag": "file", "name": entry["name"], "path_lower": display.lower(),
                "path_display": display, "id": entry["id"],
                "client_modified": iso(entry["client_modified"]),
                "server_modified": iso(entry["server_modified"]), "rev": entry["rev"],
                "size": len(entry["content"]), "is_downloadable": True,
                "content_hash": entry.get("hash") or content_hash(entry["content"])}

    def in_scope(self, key, folder, recursive):
        if not key.startswith(folder + "/"):
            return False
        return recursive or "/" not in key[len(folder) + 1:]

    def locked(self, key, recursive):
        """Whether a listing of `key` meets a lock: one on the folder or above it, or for a
        recursive listing one anywhere below it."""
        return any(key == lock or key.startswith(lock + "/") or
                   (recursive and lock.startswith(key + "/")) for lock in self.locks)

    # Endpoints --------------------------------------------------------------------------

    def rpc(self, route, handler):
        def handle(request, _match):
            try:
                token = self.oauth.check(route, request)
                argument = self.argument(route, request)
                with self.lock:
                    view = self.view_of(route, request)
                    return Response.json(handler(request, argument, view, token))
            except ApiError as failure:
                return failure.response
        return handle

    def argument(self, route, request):
        body = request.body
        spec = ARGUMENTS[route]
        if body:
            content_type = (request.header("Content-Type") or "").strip()
            if content_type.lower() not in JSON_TYPES:
                raise plain(route, 'Bad HTTP "Content-Type" header: "%s".  Expecting one of '
                            '"application/json", "application/json; charset=utf-8", '
                            '"text/plain; charset=dropbox-cors-hack".' % content_type)
            try:
                value = json.loads(body.decode("utf-8"))
            except ValueError:
                raise plain(route, "request body: could not decode input as JSON")
        else:
            value = None
        if spec is None:
            if value is not None:
                raise plain(route, "request body: expected null, got value")
            return None
        return self.check_members(route, "request body", value, spec)

    def check_members(self, route, where, value, spec, prefix=""):
        """`value` checked against an argument's members: name -> (type, required[, the
        members of a nested object])."""
        if not isinstance(value, dict):
            raise plain(route, "%s: %sexpected object, got %s" % (
                where, prefix, "null" if value is None else type(value).__name__))
        for name, item in value.items():
            if name not in spec:
                raise plain(route, "%s: unknown field '%s%s'" % (where, prefix, name))
            wanted = spec[name][0]
            if not isinstance(item, wanted) or (wanted is int and isinstance(item, bool)):
                raise plain(route, "%s: %s%s: expected %s, got %s" % (
                    where, prefix, name, type_name(wanted), type(item).__name__))
            if len(spec[name]) > 2:
                self.check_members(route, where, item, spec[name][2], prefix + name + ".")
        for name, rule in spec.items():
            if rule[1] and name not in value:
                raise plain(route, "%s: missing required field '%s%s'" % (where, prefix, name))
        return value

    def header_argument(self, route, request):
        """The argument of a content endpoint: the "Dropbox-API-Arg" header, which must be
        HTTP-header-safe JSON, or else the "arg" URL parameter."""
        where = 'HTTP header "Dropbox-API-Arg"'
        text = request.header("Dropbox-API-Arg")
        if text is None:
            where = 'URL parameter "arg"'
            text = request.query.get("arg")
        if text is None:
            raise plain(route, 'Missing the HTTP header "Dropbox-API-Arg" or the URL parameter '
                        '"arg".')
        undecodable = plain(route, "%s: could not decode input as JSON" % where)
        # The server reads header bytes as ISO-8859-1: each byte is one character here.
        if request.header("Dropbox-API-Arg") is not None and \
                any(ord(c) >= 0x7F for c in text):
            raise undecodable
        try:
            value = json.loads(text)
        except ValueError:
            raise undecodable
        if has_lone_surrogate(value):
            raise undecodable
        return self.check_members(route, where, value, ARGUMENTS[route])

    @staticmethod
    def check_path(route, where, name, path, pattern):
        if not pattern.fullmatch(path):
            raise plain(route, "%s: %s: '%s' did not match pattern '%s'" % (
                where, name, path, pattern.pattern))

    def get_current_account(self, _request, _argument, _view, _token):
        account = self.account
        name = account["display_name"]
        given, _, surname = name.partition(" ")
        return {"account_id": account["account_id"],
                "name": {"given_name": given, "surname": surname, "familiar_name": given,
                         "display_name": name,
                         "abbreviated_name": "".join(w[:1] for w in name.split())},
                "email": account["email"], "email_verified": True, "disabled": False,
                "country": "GB", "locale": "en", "is_paired": False,
                "referral_link": "https://example.com/referrals/fake",
                "account_type": {".tag": "business" if account["team"] else "basic"},
                "root_info": self.root_info()}

    def get_space_usage(self, _request, _argument, _view, _token):
        space = self.space
        if space["allocation"] == "team":
            allocation = {".tag": "team", "used": space["used"],
                          "allocated": space["allocated"],
                          "user_within_team_space_allocated": 0,
                          "user_within_team_space_limit_type": {".tag": "off"},
                          "user_within_team_space_used_cached": space["used"]}
        else:
            allocation = {".tag": "individual", "allocated": space["allocated"]}
        return {"used": space["used"], "allocation": allocation}

    def revoke(self, _request, _argument, _view, token):
        self.oauth.revoke_token(token)
        return None

    def folder_key(self, route, path, view):
        """The key of the folder a listing argument names."""
        if path == "/":
            raise plain(route, 'request body: path: Specify the root folder as an empty '
                        'string rather than as "/".')
        if not PATH_PATTERN.fullmatch(path):
            raise plain(route, "request body: path: '%s' did not match pattern" % path)
        if path.startswith("id:"):
            for key, entry in self.entries.items():
                if entry["id"] == path and (key == view or key.startswith(view + "/")):
                    break
            else:
                raise lookup_error("not_found")
        elif path.startswith("ns:"):
            raise lookup_error("not_found")
        else:
            if path.endswith("/"):
                raise lookup_error("malformed_path")
            key = view + key_of(path)
        entry = self.entries.get(key)
        if entry is None:
            raise lookup_error("not_found")
        if not entry["folder"]:
            raise lookup_error("not_folder")
        return key

    def limit_of(self, route, argument):
        limit = argument.get("limit")
        if limit is not None and not 1 <= limit <= 2000:
            raise plain(route, "request body: limit: %d is not within range [1, 2000]" % limit)
        return limit

    def new_cursor(self, state):
        token = "AAF" + secrets.token_urlsafe(30)
        self.cursors[token] = dict(state, generation=self.reset_generation)
        return token

    def list_folder(self, _request, argument, view, _token):
        route = "files/list_folder"
        limit = self.limit_of(route, argument)
        folder = self.folder_key(route, argument["path"], view)
        recursive = argument.get("recursive", False)
        if self.locked(folder, recursive):
            raise lookup_error("locked")
        keys = sorted(k for k in self.entries if self.in_scope(k, folder, recursive))
        pending = [self.metadata(self.entries[k], view) for k in keys]
        if argument.get("include_deleted"):
            pending += [self.metadata(dict(t, deleted=True), view)
                        for k, t in sorted(self.tombstones.items())
                        if self.in_scope(k, folder, recursive)]
        state = {"view": view, "folder": folder, "recursive": recursive, "limit": limit,
                 "seq": self.seq, "pending": pending, "page": 0, "empty_served": False}
        return self.page(state)

    def page(self, state):
        """The next page of a listing or change pass in `state`, with a new cursor."""
        state = dict(state)
        pending = state["pending"]
        if pending and state["page"] in self.empty_pages and not state["empty_served"]:
            state["empty_served"] = True
            return {"entries": [], "cursor": self.new_cursor(state), "has_more": True}
        size = min(x for x in (state["limit"], self.page_size, 2000) if x is not None)
        entries, state["pending"] = pending[:size], pending[size:]
        state["page"] += 1
        state["empty_served"] = False
        has_more = bool(state["pending"]) or (bool(entries) and state["page"] in
                                              self.empty_pages)
        return {"entries": entries, "cursor": self.new_cursor(state), "has_more": has_more}

    def list_folder_continue(self, _request, argument, view, _token):
        route = "files/list_folder/continue"
        state = self.cursors.get(argument["cursor"])
        if state is None:
            raise plain(route, 'Invalid "cursor" parameter: %r' % argument["cursor"])
        if state["generation"] != self.reset_generation:
            raise structured(409, "reset/", {".tag": "reset"})
        # A cursor names its own root: the header's root is checked but not applied.
        view = state["view"]
        folder = state["folder"]
        if folder not in self.entries or not self.entries[folder]["folder"]:
            raise lookup_error("not_found")
        if self.locked(folder, state["recursive"]):
            raise lookup_error("locked")
        if state["pending"] or state["empty_served"]:
            return self.page(state)
        changed = []
        for key, entry in self.entries.items():
            if entry["seq"] > state["seq"] and self.in_scope(key, folder, state["recursive"]):
                changed.append((entry["seq"], self.metadata(entry, view)))
        for key, stone in self.tombstones.items():
            if stone["seq"] > state["seq"] and self.in_scope(key, folder, state["recursive"]):
                changed.append((stone["seq"], self.metadata(dict(stone, deleted=True),
                                                            view)))
        changed.sort(key=lambda pair: pair[0])
        fresh = dict(state, seq=self.seq, pending=[m for _, m in changed], page=0,
                     empty_served=False)
        if not changed:
            return {"entries": [], "cursor": self.new_cursor(fresh), "has_more": False}
        return self.page(fresh)

    def get_latest_cursor(self, _request, argument, view, _token):
        route = "files/list_folder/get_latest_cursor"
        limit = self.limit_of(route, argument)
        folder = self.folder_key(route, argument["path"], view)
        state = {"view": view, "folder": folder,
                 "recursive": argument.get("recursive", False), "limit": limit,
                 "seq": self.seq, "pending": [], "page": 0, "empty_served": False}
        return {"cursor": self.new_cursor(state)}

    # Item operations ----------------------------------------------------------------------

    def get_metadata(self, _request, argument, view, _token):
        route = "files/get_metadata"
        path = argument["path"]
        self.check_path(route, "request body", "path", path, LOOKUP_PATTERN)
        try:
            key = self.find(path, view)
        except LookupFailure as failure:
            raise lookup_error(failure.tag)
        entry = self.entries.get(key)
        if entry is not None:
            return self.metadata(entry, view)
        stone = self.tombstones.get(key)
        if stone is not None and argument.get("include_deleted"):
            return self.metadata(dict(stone, deleted=True), view)
        raise lookup_error("not_found")

    def create_folder(self, _request, argument, view, _token):
        route = "files/create_folder_v2"
        path = argument["path"]
        self.check_path(route, "request body", "path", path, NEW_PATTERN)
        try:
            display = self.write_path(path, view)
            parent = self.ensure_parent(display)
            name = display.rsplit("/", 1)[1]
            existing = self.entries.get(key_of(parent + "/" + name))
            if existing is not None:
                if not argument.get("autorename"):
                    raise conflict("folder" if existing["folder"] else "file")
                name = self.free_name(parent, name, False)
            created = self.make_folders(parent + "/" + name)
        except WriteFailure as failure:
            raise nested_error("path", failure)
        return {"metadata": untagged(self.metadata(self.entries[key_of(created)], view))}

    def move_entry(self, _request, argument, view, _token):
        route = "files/move_v2"
        source, target = argument["from_path"], argument["to_path"]
        self.check_path(route, "request body", "from_path", source, WRITE_PATTERN)
        self.check_path(route, "request body", "to_path", target, NEW_PATTERN)
        try:
            key = self.find(source, view)
        except LookupFailure as failure:
            raise lookup_failed("from_lookup", failure.tag)
        entry = self.entries.get(key)
        if entry is None:
            raise lookup_failed("from_lookup", "not_found")
        if key == view:
            raise nested_error("from_write", malformed())
        try:
            display = self.write_path(target, view)
        except WriteFailure as failure:
            raise nested_error("to", failure)
        if display == entry["path_display"]:
            raise flat_error("duplicated_or_nested_paths")
        if key_of(display) == key:
            # "Note that we do not currently support case-only renaming" (move_v2's page):
            # the entry stays as it is, and the reply shows it so.
            return {"metadata": self.metadata(entry, view)}
        if key_of(display).startswith(key + "/"):
            if entry["folder"]:
                raise flat_error("cant_move_folder_into_itself")
            raise nested_error("to", conflict("file_ancestor"))
        try:
            parent = self.ensure_parent(display)
            name = display.rsplit("/", 1)[1]
            existing = self.entries.get(key_of(parent + "/" + name))
            if existing is not None and existing is not entry:
                if not argument.get("autorename"):
                    raise conflict("folder" if existing["folder"] else "file")
                name = self.free_name(parent, name, not entry["folder"])
        except WriteFailure as failure:
            raise nested_error("to", failure)
        moved = self.move(key, parent + "/" + name)
        return {"metadata": self.metadata(self.entries[moved], view)}

    def delete_entry(self, _request, argument, view, _token):
        route = "files/delete_v2"
        path = argument["path"]
        self.check_path(route, "request body", "path", path, WRITE_PATTERN)
        parent_rev = argument.get("parent_rev")
        if parent_rev is not None and not REV.fullmatch(parent_rev):
            raise plain(route, "request body: parent_rev: '%s' did not match pattern '%s'" % (
                parent_rev, REV.pattern))
        try:
            key = self.find(path, view)
        except LookupFailure as failure:
            raise lookup_failed("path_lookup", failure.tag)
        entry = self.entries.get(key)
        if entry is None:
            raise lookup_failed("path_lookup", "not_found")
        if key == view:
            raise nested_error("path_write", malformed())
        if parent_rev is not None:
            # "parent_rev" names a file's rev: a folder is not a file, and a file whose rev
            # moved on is a conflict with what the client last saw.
            if entry["folder"]:
                raise lookup_failed("path_lookup", "not_file")
            if entry["rev"] != parent_rev:
                raise nested_error("path_write", conflict("file"))
        metadata = self.metadata(entry, view)
        self.remove(key)
        return {"metadata": metadata}

    # Content ------------------------------------------------------------------------------

    def content(self, route, handler):
        def handle(request, _match):
            try:
                token = self.oauth.check(route, request)
                argument = self.header_argument(route, request)
                with self.lock:
                    view = self.view_of(route, request)
                    return handler(request, argument, view, token)
            except ApiError as failure:
                return failure.response
        return handle

    def record(self, request):
        """Logs a request as the core does, without the body of a large content upload:
        also one that a fault answers, so that failing pieces are not held."""
        self.record_in_core(request)
        if request.path.startswith(CONTENT) and len(request.body) > LOGGED_BODY_LIMIT:
            entry = request.log_entry
            with self.fake.lock:
                if entry["index"] < len(self.fake.requests) and \
                        self.fake.requests[entry["index"]][0] is entry:
                    self.fake.requests[entry["index"]] = (entry, b"")

    def download(self, request, argument, view, _token):
        route = "files/download"
        path = argument["path"]
        self.check_path(route, 'HTTP header "Dropbox-API-Arg"', "path", path, LOOKUP_PATTERN)
        try:
            key = self.find(path, view)
        except LookupFailure as failure:
            raise lookup_error(failure.tag)
        entry = self.entries.get(key)
        if entry is None:
            raise lookup_error("not_found")
        if entry["folder"]:
            raise lookup_error("not_file")
        if "rev" in argument and argument["rev"] != entry["rev"]:
            raise lookup_error("not_found")
        result = header_safe(untagged(self.metadata(entry, view)))
        return fake_core.ranged(request, entry["content"], headers={"Dropbox-API-Result": result})

    def check_body(self, route, request):
        """The body of a content-upload request: its type, then its size."""
        content_type = request.header("Content-Type")
        if (content_type is not None or request.body) and \
                (content_type or "").strip().lower() not in OCTET_TYPES:
            raise plain(route, 'Bad HTTP "Content-Type" header: "%s".  Expecting one of '
                        '"application/octet-stream", "text/plain; charset=dropbox-cors-hack".'
                        % (content_type or ""))
        if len(request.body) > self.request_limit:
            raise flat_error("payload_too_large")

    def check_commit(self, route, where, commit):
        """The checks of a commit's argument that answer 400; answers the write mode as
        (tag, rev), the rev only for "update"."""
        self.check_path(route, where, "path", commit["path"], WRITE_PATTERN)
        mode = commit.get("mode", "add")
        tag = mode.get(".tag") if isinstance(mode, dict) else mode
        if tag not in ("add", "overwrite", "update"):
            raise plain(route, "%s: mode: unknown tag '%s'" % (where, tag))
        rev = None
        if tag == "update":
            # A member with a value has no shorthand: "update" alone is not a mode.
            if not isinstance(mode, dict) or "update" not in mode:
                raise plain(route, "%s: mode: missing required field 'update'" % where)
            rev = mode["update"]
            if not isinstance(rev, str) or not REV.fullmatch(rev):
                raise plain(route, "%s: mode.update: %r did not match pattern '%s'" % (
                    where, rev, REV.pattern))
        modified = commit.get("client_modified")
        if modified is not None and not TIMESTAMP.fullmatch(modified):
            raise plain(route, "%s: client_modified: '%s' is not a timestamp "
                        "%%Y-%%m-%%dT%%H:%%M:%%SZ" % (where, modified))
        return tag, rev

    def commit(self, commit, mode, content, view):
        """Stores `content` as the commit says, `mode` as check_commit gave it; a
        WriteFailure when something is in the way. Answers the file's entry.

        "add" meets a conflict in any file at the path, "update" in a file whose rev is
        not the given one; either way a file with the very same content is no conflict
        unless the conflict is strict. A strict "update" also conflicts when no file is
        there any more. "autorename" names the new file " (1)", ... or, for "update",
        " (conflicted copy)" instead of refusing."""
        tag, rev = mode
        display = self.write_path(commit["path"], view)
        parent = self.ensure_parent(display)
        name = display.rsplit("/", 1)[1]
        existing = self.entries.get(key_of(parent + "/" + name))
        autorename = commit.get("autorename", False)
        strict = commit.get("strict_conflict", False)
        if existing is not None and existing["folder"]:
            if not autorename:
                raise conflict("folder")
            name = self.free_name(parent, name, True)
        elif existing is None:
            if tag == "update" and strict:
                if not autorename:
                    raise conflict("file")
                name = self.conflicted_copy(parent, name)
        elif tag == "add" or (tag == "update" and existing["rev"] != rev):
            if not strict and existing["content"] == content:
                return existing
            if not autorename:
                raise conflict("file")
            name = (self.conflicted_copy(parent, name) if tag == "update"
                    else self.free_name(parent, name, True))
        modified = commit.get("client_modified")
        return self.put_file(parent + "/" + name, content,
                             None if modified is None else parse_time(modified))

    def conflicted_copy(self, parent, name):
        stem, suffix = name, ""
        if "." in name.lstrip("."):
            stem, _, extension = name.rpartition(".")
            suffix = "." + extension
        copy = "%s (conflicted copy)%s" % (stem, suffix)
        if key_of(parent + "/" + copy) in self.entries:
            copy = self.free_name(parent, copy, True)
        return copy

    def upload(self, request, argument, view, _token):
        route = "files/upload"
        mode = self.check_commit(route, 'HTTP header "Dropbox-API-Arg"', argument)
        self.check_body(route, request)
        try:
            entry = self.commit(argument, mode, request.body, view)
        except WriteFailure as failure:
            # The content stays in a session, from which a finish may commit it again.
            raise structured(409, "path/" + failure.tags, {
                ".tag": "path", "reason": failure.value,
                "upload_session_id": self.new_session(request.body)})
        return Response.json(untagged(self.metadata(entry, view)))

    def new_session(self, content, closed=False):
        session_id = "AAAAAAAA" + secrets.token_urlsafe(24)
        self.sessions[session_id] = {"pieces": [content], "offset": len(content),
                                     "closed": closed, "committed": False,
                                     "started": self.now()}
        return session_id

    def session(self, session_id):
        """The live session of that id, or None (never given, or past its life)."""
        session = self.sessions.get(session_id)
        if session is not None and self.now() - session["started"] > SESSION_LIFE:
            del self.sessions[session_id]
            return None
        return session

    def session_start(self, request, argument, _view, _token):
        route = "files/upload_session/start"
        kind = argument.get("session_type", "sequential")
        tag = kind.get(".tag") if isinstance(kind, dict) else kind
        if tag != "sequential":
            raise plain(route, 'HTTP header "Dropbox-API-Arg": session_type: %s is not served '
                        'by the fake' % tag)
        self.check_body(route, request)
        return Response.json({"session_id": self.new_session(request.body,
                                                             argument.get("close", False))})

    def session_append(self, request, argument, _view, _token):
        route = "files/upload_session/append_v2"
        self.check_body(route, request)
        cursor = argument["cursor"]
        session = self.session(cursor["session_id"])
        if session is None:
            raise flat_error("not_found")
        if session["closed"] or session["committed"]:
            raise flat_error("closed")
        if cursor["offset"] != session["offset"]:
            raise flat_error("incorrect_offset", correct_offset=session["offset"])
        session["pieces"].append(request.body)
        session["offset"] += len(request.body)
        if argument.get("close"):
            session["closed"] = True
        return Response.json(None)

    def session_finish(self, request, argument, view, _token):
        route = "files/upload_session/finish"
        mode = self.check_commit(route, 'HTTP header "Dropbox-API-Arg": commit',
                                 argument["commit"])
        self.check_body(route, request)
        cursor = argument["cursor"]
        session = self.session(cursor["session_id"])
        if session is None:
            raise lookup_failed("lookup_failed", "not_found")
        if session["committed"] or (session["closed"] and request.body):
            raise lookup_failed("lookup_failed", "closed")
        if cursor["offset"] != session["offset"]:
            raise lookup_failed("lookup_failed", "incorrect_offset",
                                correct_offset=session["offset"])
        content = b"".join(session["pieces"] + [request.body])
        try:
            entry = self.commit(argument["commit"], mode, content, view)
        except WriteFailure as failure:
            raise nested_error("path", failure)
        session["committed"] = True
        session["pieces"] = []
        session["offset"] = len(content)
        return Response.json(untagged(self.metadata(entry, view)))

    # Controls ---------------------------------------------------------------------------

    def control(self, handler):
        def handle(request):
            try:
                rule = request.json() or {}
            except ValueError:
                return Response(400, "control body is not JSON", None, "text/plain")
            with self.lock:
                try:
                    return Response.json(handler(rule))
                except (KeyError, ValueError) as failure:
                    return Response(400, "control refused: %r" % failure, None, "text/plain")
        return handle

    def c_reset(self, rule):
        self.reset(rule.get("now"))
        return {}

    def c_clock(self, rule):
        if "now" in rule:
            self.fixed_now = rule["now"]
        if "advance" in rule:
            self.fixed_now = self.now() + float(rule["advance"])
        return {"now": self.now()}

    def c_account(self, rule):
        for key in ("account_id", "email", "display_name", "team", "root_namespace_id",
                    "home_namespace_id", "home_path"):
            if key in rule:
                self.account[key] = rule[key]
        if self.team_split() and self.account["home_path"]:
            self.make_folders(self.account["home_path"])
        return self.get_current_account(None, None, None, None)

    def c_space(self, rule):
        for key in ("used", "allocation", "allocated"):
            if key in rule:
                self.space[key] = rule[key]
        return self.get_space_usage(None, None, None, None)

    def c_tokens(self, rule):
        oauth = self.oauth
        with oauth.lock:
            if "lifetime" in rule:
                oauth.config["expires_in"] = int(rule["lifetime"])
            if "long_lived" in rule:
                oauth.config["long_lived"] = bool(rule["long_lived"])
        if rule.get("expire"):
            oauth.expire_all()
        with oauth.lock:
            return {"lifetime": oauth.config["expires_in"],
                    "long_lived": oauth.config["long_lived"], "refreshes": oauth.refreshes}

    def c_paging(self, rule):
        if "page_size" in rule:
            self.page_size = rule["page_size"]
        if "empty_pages" in rule:
            self.empty_pages = set(rule["empty_pages"] or [])
        return {"page_size": self.page_size, "empty_pages": sorted(self.empty_pages)}

    def c_lock(self, rule):
        key = key_of(rule["path"]).rstrip("/")
        if rule.get("locked", True):
            self.locks.add(key)
        else:
            self.locks.discard(key)
        return {"locks": sorted(self.locks)}

    def c_reset_cursors(self, _rule):
        self.reset_generation += 1
        return {}

    def c_create(self, rule):
        path = rule["path"]
        if "count" in rule:
            content = rule_content(rule) or b""
            for number in range(int(rule["count"])):
                self.put_file("%s%05d" % (path, number), content)
            return {"created": int(rule["count"])}
        if rule.get("type", "file") == "folder":
            display = self.make_folders(path)
            return self.metadata(self.entries[key_of(display)], "")
        modified = rule.get("client_modified")
        entry = self.put_file(path, rule_content(rule) or b"",
                              None if modified is None else parse_time(modified))
        return self.metadata(entry, "")

    def c_edit(self, rule):
        entry = self.entries[key_of(rule["path"])]
        if entry["folder"]:
            raise ValueError("a folder has no content")
        modified = rule.get("client_modified")
        content = rule_content(rule)
        entry = self.put_file(entry["path_display"],
                              entry["content"] if content is None else content,
                              None if modified is None else parse_time(modified))
        return self.metadata(entry, "")

    def c_move(self, rule):
        key = key_of(rule["from"])
        if key not in self.entries or not key:
            raise KeyError(rule["from"])
        return self.metadata(self.entries[self.move(key, rule["to"])], "")

    def c_delete(self, rule):
        key = key_of(rule["path"])
        if key not in self.entries or not key:
            raise KeyError(rule["path"])
        self.remove(key)
        return {}

    def c_entry(self, rule):
        entry = self.entries.get(key_of(rule["path"]))
        return None if entry is None else self.metadata(entry, "")

    def c_content(self, rule):
        entry = self.entries[key_of(rule["path"])]
        if entry["folder"]:
            raise ValueError("a folder has no content")
        return {"size": len(entry["content"]), "content_hash": entry["hash"],
                "rev": entry["rev"], "sha256": hashlib.sha256(entry["content"]).hexdigest()}

    def c_limits(self, rule):
        if "request_limit" in rule:
            limit = rule["request_limit"]
            self.request_limit = REQUEST_LIMIT if limit is None else int(limit)
        return {"request_limit": self.request_limit}

    def c_sessions(self, rule):
        if rule.get("expire"):
            self.sessions.clear()
        return [{"offset": s["offset"], "closed": s["closed"], "committed": s["committed"]}
                for s in self.sessions.values()]

    def c_drop_reply(self, rule):
        fault = {"path": CONTENT + rule.get("route", "files/upload_session/append_v2"),
                 "drop_after": 0, "skip": int(rule.get("skip", 0)),
                 "times": int(rule.get("times", 1))}
        self.add_fault(fault)
        return fault

    def c_throttle(self, rule):
        reason = rule.get("reason", "too_many_requests")
        if reason not in ("too_many_requests", "too_many_write_operations"):
            raise ValueError("reason %r" % reason)
        retry_after = int(rule.get("retry_after", 1))
        form = rule.get("retry_after_form", "seconds")
        if form not in ("seconds", "date"):
            raise ValueError("retry_after_form %r" % form)
        fault = {k: v for k, v in rule.items()
                 if k not in ("reason", "retry_after", "retry_after_form")}
        # A date is written when the reply goes out (the core's retry_after_date_in); "retry_after" in the
        # body is seconds in both forms.
        fault.update(status=429, headers={"Retry-After": str(retry_after),
                                          "Content-Type": "application/json"},
                     body=json.dumps({"error_summary": reason + "/...",
                                      "error": {"reason": {".tag": reason},
                                                "retry_after": retry_after}}))
        if form == "date":
            fault["retry_after_date_in"] = retry_after
        self.add_fault(fault)
        return fault

    def c_refuse_token(self, rule):
        """Every access token given so far answers the service's "token not valid" reply;
        refresh tokens stay good."""
        reply = rule.get("reply", "expired_access_token")
        if reply == "expired_access_token":
            self.oauth.expire_all()
        elif reply == "invalid_access_token":
            # As oauth/invalidate: the service no longer knows them.
            with self.oauth.lock:
                self.oauth.access_tokens.clear()
        else:
            raise ValueError("reply %r" % reply)
        return {"reply": reply}

    def c_fault(self, rule):
        fault = {k: v for k, v in rule.items() if k not in ("summary", "error", "text")}
        fault.setdefault("status", 409)
        if "text" in rule:
            fault.update(headers={"Content-Type": "text/plain; charset=utf-8"},
                         body=rule["text"])
        else:
            summary = rule.get("summary", "other/")
            error = rule.get("error", tagged_error(summary))
            fault.update(headers={"Content-Type": "application/json"},
                         body=json.dumps({"error_summary": summary + "...", "error": error}))
        self.add_fault(fault)
        return fault

    def add_fault(self, rule):
        with self.fake.lock:
            self.fake.faults.append(fake_core.Fault(rule))


def tagged_error(summary):
    """The "error" member that a summary's tags stand for, each union holding the next one
    under its own tag's name: "to/conflict/file/" gives {".tag": "to", "to": {".tag":
    "conflict", "conflict": {".tag": "file"}}}."""
    tags = [tag for tag in summary.split("/") if tag]
    error = None
    for tag in reversed(tags or ["other"]):
        error = {".tag": tag, tag: error} if error else {".tag": tag}
    return error


# The write limit ------------------------------------------------------------------------
# Dropbox answers writes that come too fast for the account's namespace with 429
# too_many_write_operations; this block gives them one free slot per period. It answers
# before the fault table, so a refused write takes no fault meant for a later one.

WRITE_ROUTES = tuple(API + route for route in ("files/create_folder_v2", "files/move_v2",
                                               "files/delete_v2")) + tuple(
    CONTENT + route for route in ("files/upload", "files/upload_session/finish"))


def write_record(request):
    """A write's record for the limit's log, or None for a request that is no write."""
    if request.method != "POST" or request.path not in WRITE_ROUTES:
        return None
    return {"path": request.path, "arg_path": arg_path(request)}


def too_many_writes(wait):
    reason = "too_many_write_operations"
    return {"status": 429,
            "headers": {"Retry-After": str(wait), "Content-Type": "application/json"},
            "body": json.dumps({"error_summary": reason + "/...",
                                "error": {"reason": {".tag": reason}, "retry_after": wait}})}


def arg_path(request):
    """The path a content write names in its "Dropbox-API-Arg" header, for the write log;
    None where it is not there to read (an RPC's argument is its body, read later)."""
    try:
        arg = json.loads(request.header("Dropbox-API-Arg") or "null")
    except ValueError:
        return None
    if not isinstance(arg, dict):
        return None
    commit = arg.get("commit")
    return (commit if isinstance(commit, dict) else arg).get("path")


def new_id():
    return "id:" + secrets.token_urlsafe(16)[:22]


def unserved(request):
    return Response(404, "Unknown API function: %s" % request.path, None,
                    "text/plain; charset=utf-8")


def install(fake, client_id, client_secret):
    service = Dropbox(fake)
    fake.clock = service.now
    fake.record = service.record
    oauth = DropboxOAuth(service, client_id, client_secret)
    service.oauth = oauth
    fake.unserved = unserved
    fake.route("GET", re.escape("/oauth2/authorize"), oauth.authorize)
    fake.route("*", re.escape("/oauth2/token"), oauth.token)
    fake.control("oauth/code", oauth.control_code)
    fake.control("oauth/config", oauth.control_config)
    fake.control("oauth/state", oauth.control_state)
    fake.control("oauth/invalidate", oauth.control_invalidate)
    for route, handler in (("users/get_current_account", service.get_current_account),
                           ("users/get_space_usage", service.get_space_usage),
                           ("auth/token/revoke", service.revoke),
                           ("files/list_folder", service.list_folder),
                           ("files/list_folder/continue", service.list_folder_continue),
                           ("files/list_folder/get_latest_cursor",
                            service.get_latest_cursor),
                           ("files/get_metadata", service.get_metadata),
                           ("files/create_folder_v2", service.create_folder),
                           ("files/move_v2", service.move_entry),
                           ("files/delete_v2", service.delete_entry)):
        fake.route("POST", re.escape(API + route), service.rpc(route, handler))
    for method, route, handler in (("GET", "files/download", service.download),
                                   ("POST", "files/download", service.download),
                                   ("POST", "files/upload", service.upload),
                                   ("POST", "files/upload_session/start",
                                    service.session_start),
                                   ("POST", "files/upload_session/append_v2",
                                    service.session_append),
                                   ("POST", "files/upload_session/finish",
                                    service.session_finish)):
        fake.route(method, re.escape(CONTENT + route), service.content(route, handler))
    for name in ("reset", "clock", "account", "space", "tokens", "paging", "lock",
                 "reset_cursors", "create", "edit", "move", "delete", "entry", "throttle",
                 "refuse_token", "fault", "content", "limits", "sessions", "drop_reply"):
        fake.control("dropbox/" + name, service.control(getattr(service, "c_" + name)))
    write_limit = fake_core.WriteLimit(service.now, write_record, too_many_writes)
    fake.take_fault = write_limit.hook(fake.take_fault)
    fake.control("dropbox/write_limit", service.control(write_limit.c_write_limit))
    return service


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="fake-client")
    parser.add_argument("--client-secret", default="fake-client-secret")
    args = parser.parse_args()
    fake = fake_core.FakeServer("dropbox")
    install(fake, args.client_id, args.client_secret)
    fake.serve_forever()


if __name__ == "__main__":
    main()
