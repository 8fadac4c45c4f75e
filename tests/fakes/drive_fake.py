"""A fake of Google Drive v3 and Google's OAuth 2.0 endpoints, written from the public
discovery document (reference/drive-v3-discovery.json) and the service's documentation.

Routes (every Drive route needs "Authorization: Bearer <token>" with a live access token of
the sign-in routes, else the service's 401: status "UNAUTHENTICATED", reason authError
"Invalid Credentials", and a "WWW-Authenticate: Bearer ... error=\"invalid_token\"" header):

  GET  /o/oauth2/v2/auth                  authorisation (code grant, see oauth_fake.py)
  POST /o/oauth2/token                    authorisation-code and refresh-token grants
  POST /o/oauth2/revoke                   token=... revokes an access or refresh token
  GET  /drive/v3/about                    about.get; "fields" is required
  GET  /drive/v3/files                    files.list: corpus, pageSize (default 100, at most
                                          1000), pageToken, q
  GET  /drive/v3/files/<fileId>           files.get; "root" names the root folder; the id is
                                          one percent-decoded path segment
  POST /drive/v3/files                    files.create without media: the JSON File
                                          resource (name, mimeType, parents, modifiedTime);
                                          an empty body makes an empty "Untitled" file;
                                          more than one parent: 403 cannotAddParent (here
                                          and on every upload)
  GET  /drive/v3/changes/startPageToken   changes.getStartPageToken
  GET  /drive/v3/changes                  changes.list: pageToken (required), pageSize,
                                          includeRemoved, restrictToMyDrive, spaces
  POST /upload/drive/v3/files             files.create with uploadType=multipart
                                          (multipart/related: JSON metadata, then content;
                                          lines may end in CRLF or LF)
                                          or uploadType=resumable (JSON metadata; answers 200
                                          with the session address in "Location"); without
                                          a mimeType in the metadata, the file takes the
                                          media part's Content-Type (X-Upload-Content-Type
                                          for a session)
  PATCH /upload/drive/v3/files/<fileId>   files.update with uploadType=resumable: a session
                                          for new content of an existing file
  PUT  <session address>                  one chunk: "Content-Range: bytes a-b/total" answers
                                          308 with "Range: bytes=0-<held-1>" (no Range while
                                          nothing is held) until the last byte, then the file
                                          resource with 200 (201 through drive/upload); an
                                          empty PUT with "bytes */total" asks the state; a
                                          chunk not starting at the held length is not
                                          stored; unknown or expired session: 404; past the
                                          quota (limit - usage): 403 storageQuotaExceeded
  GET  /drive/v3/files/<fileId>?alt=media the content, 206 with "Content-Range" for one
                                          "Range", else 200; Google types: 403
                                          fileNotDownloadable; items marked abusive: 403
                                          cannotDownloadAbusiveFile unless acknowledgeAbuse=true
  GET  /drive/v3/files/<fileId>/export    mimeType: fixed bytes per document and type (see
                                          EXPORTS); other files 403 fileNotExportable, other
                                          types 400 badRequest
  PATCH /drive/v3/files/<fileId>          files.update: JSON body with name, modifiedTime,
                                          trashed; addParents, removeParents (comma lists);
                                          the root cannot be trashed (403
                                          insufficientFilePermissions), a parent at or
                                          below the item is refused (400 badRequest), and
                                          so is a parent added to an item that keeps one
                                          (403 cannotAddParent)
  DELETE /drive/v3/files/<fileId>         files.delete: 204, the item and everything below
                                          it deleted for good
  GET  /drive/v3/files/<fileId>/revisions revisions.list: the revisions of a file with
                                          binary content, oldest first; pageSize (default
                                          200, at most 1000), pageToken; Google documents
                                          list none here; folders: 403
                                          revisionsNotSupported
  GET  /drive/v3/files/<fileId>/revisions/<revisionId>
                                          revisions.get; with alt=media the content that
                                          revision held (ranged as above); an unknown
                                          revision: 404 notFound

Each new content of a file with binary content (an upload, a create with content, a content
edit through drive/edit) is a new revision, whose id is the file's headRevisionId; changes of
metadata alone (name, parents, trash, modifiedTime) make none. Every past revision is kept
with its content: the service's purge of old revisions is not modelled.

Every Drive route takes "fields" (partial responses with nested selections, checked
against the method's response schema: an unknown name gives 400). Query parameters that the
method does not define are answered as usual but kept as warnings. `q` understands
`trashed = true|false`, `'<value>' in parents`, `'<value>' in owners` joined by `and`;
quoted values use the escapes \\' and \\\\; anything else gives 400 invalid "Invalid
Value", as do unknown or retired page tokens.

Errors have the service's body {"error": {"errors": [{"domain", "reason", "message", ...}],
"code", "message"}}; a request that no route serves is answered 404 notFound "Not Found" in
that shape, and its entry in the request log is marked "unserved". Changes pages carry
nextPageToken on every page but the last, which carries newStartPageToken; the embedded file
is the item's current state, and an item deleted for good shows as removed.

Controls (POST /_control/<name>, JSON bodies), besides the core's faults and request log
and the sign-in controls of oauth_fake.py:

  drive/reset      {}: a fresh tree, account, paging and warning list
  drive/paging     {"page_size": n or null, "empty_pages": [k, ...]}: at most n entries per
                   listing page; an empty page carrying nextPageToken is served before the
                   k-th real page of a listing (0 is the start)
  drive/account    {"email", "name", "limit" (null: none), "usage", "usage_in_drive",
                   "usage_in_trash"}
  drive/retire     {}: every change page token issued so far becomes invalid
  drive/token      {}: {"start_page_token"} as changes.getStartPageToken would answer
  drive/tree       {}: every item as the full file resource, plus "explicitly_trashed"
  drive/create     {"name", "parent" (id or "root"), "type": "file" | "folder" |
                   "document" | a MIME type, "content" (text), "owner" (e-mail), "id",
                   "modifiedTime"}: the new item's resource; with "count": n, n items
                   named "name" and a five-digit number (no "id"), answered with their ids;
                   with "items": [rule, ...], one item per rule (its "parent" defaults to
                   the outer one), answered with their ids in that order
  drive/edit       {"id", "content", "modifiedTime"}; "size" and "seed" in place of
                   "content" (here and in drive/create) give that many pseudo-random bytes
  drive/rename     {"id", "name"}
  drive/move       {"id", "parents": [...]}
  drive/trash, drive/untrash, drive/delete   {"id"}: delete removes it for good with
                   everything below it
  drive/fault      {"reason": "rateLimitExceeded" | "userRateLimitExceeded" |
                   "backendError" | "authError" | "notFound" | "invalid", "message",
                   plus the core's matchers and "times"}: a fault with the service's body
                   (authError without "message": the 401 of a refused token)
  drive/throttle   {"status": 429 (default) | 403, "reason": "rateLimitExceeded" (default)
                   | "userRateLimitExceeded", "retry_after": n, "retry_after_form":
                   "seconds" (default) | "date", plus the core's matchers and "times"}: the
                   service's throttling reply on any route, upload session addresses
                   included; with "retry_after", a Retry-After header of n seconds or of the
                   HTTP date n seconds after this control
  drive/refuse_token  {}: every access token given so far is refused with the 401 above;
                   refresh tokens stay good, and a refresh gives an access token that works
  drive/warnings   {"clear": bool}: the warnings kept so far
  drive/upload     {"keep": n}: the next chunk keeps only its first n bytes;
                   {"expire": true}: every open session is forgotten (404 from then on);
                   {"final_status": 200 | 201}: the status of a finished upload;
                   answered with {"sessions": [{"id", "held", "total"}]}
  drive/abuse      {"id", "abusive": bool}: media of the item is refused as malware
  drive/content    {"id"}: {"size", "md5"} of the item's content (md5 as the service
                   gives it)
  drive/count      {"parent"}: {"files", "folders"}, the items directly inside the folder
                   that are not trashed; cheaper to poll than drive/tree
  drive/clock      {"now": epoch seconds | null (the real time), "advance": seconds}: the
                   time of the request log's "at" and of a throttle's Retry-After date, so
                   that a client on a clock of its own sees how far apart its requests
                   came; token lives stay on the real time. Answered {"now"}

Each change made through a control is logged as the service's change records.

Usage: drive_fake.py [--client-id ID] [--client-secret SECRET]
"""

import argparse
import datetime
import hashlib
import json
import os
import random
import re
import secrets
import threading
import time
import urllib.parse

import fake_core
import oauth_fake
from fake_core import Response

FOLDER = "application/vnd.google-apps.folder"
DOCUMENT = "application/vnd.google-apps.document"
ROOT_ID = "0AFakeRootFolderIdUk9PVA"
REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference",
                         "drive-v3-discovery.json")

with open(REFERENCE, encoding="utf-8") as _file:
    DISCOVERY = json.load(_file)

GOOGLE_TYPES = "application/vnd.google-apps."
FILE_DEFAULT = {"kind": None, "id": None, "name": None, "mimeType": None}
REVISION_DEFAULT = {"kind": None, "id": None, "mimeType": None, "modifiedTime": None}
ABUSE_MESSAGE = "This file has been identified as malware or spam and cannot be downloaded."
OFFICE = "application/vnd.openxmlformats-officedocument."
# The export formats of each Google type that the fake offers.
EXPORTS = {
    DOCUMENT: [OFFICE + "wordprocessingml.document", "application/pdf", "text/plain"],
    "application/vnd.google-apps.spreadsheet": [OFFICE + "spreadsheetml.sheet",
                                                "application/pdf", "text/csv"],
    "application/vnd.google-apps.presentation": [OFFICE + "presentationml.presentation",
                                                 "application/pdf"],
    "application/vnd.google-apps.drawing": ["image/jpeg", "image/png", "application/pdf"],
}


def rule_content(rule):
    """The content a control asks for: "content" (text), or "size" bytes drawn from "seed"."""
    if "content" in rule:
        return rule["content"].encode("utf-8")
    if "size" in rule:
        return random.Random(rule.get("seed", 0)).randbytes(int(rule["size"]))
    return None


def export_bytes(file_id, mime):
    """The fixed content of one document exported in one type."""
    return ("export of %s as %s\n" % (file_id, mime)).encode("utf-8")


FAULT_REASONS = {
    "rateLimitExceeded": (403, "usageLimits", "Rate Limit Exceeded"),
    "userRateLimitExceeded": (403, "usageLimits", "User Rate Limit Exceeded"),
    "backendError": (500, "global", "Backend Error"),
    "authError": (401, "global", "Invalid Credentials"),
    "notFound": (404, "global", "File not found."),
    "invalid": (400, "global", "Invalid Value"),
}
THROTTLE_REASONS = ("rateLimitExceeded", "userRateLimitExceeded")

# What the service answers to an access token it does not take (expired, revoked or never
# issued): the item's message is the documented "Invalid Credentials", the summary above
# it is the platform's.
UNAUTHENTICATED = ("Request had invalid authentication credentials. Expected OAuth 2 access "
                   "token, login cookie or other valid authentication credential. See "
                   "https://developers.google.com/identity/sign-in/web/devconsole-project.")
TOKEN_CHALLENGE = 'Bearer realm="https://accounts.google.com/", error="invalid_token"'


def token_refused_body():
    body = error_body(401, "authError", "Invalid Credentials", location="Authorization",
                      location_type="header")
    body["error"]["message"] = UNAUTHENTICATED
    body["error"]["status"] = "UNAUTHENTICATED"
    return body


class DriveError(Exception):
    def __init__(self, status, reason, message, domain="global", location=None,
                 location_type="parameter"):
        super().__init__(message)
        self.response = error_response(status, reason, message, domain, location,
                                       location_type)


def single_parent(parents):
    """Refuses a second parent: an item has at most one since the service moved to single
    parents (an item in several folders is a shortcut now)."""
    if len(parents) > 1:
        raise DriveError(403, "cannotAddParent", "Increasing the number of parents is not "
                         "allowed")


class TokenRefused(DriveError):
    def __init__(self):
        super().__init__(401, "authError", "Invalid Credentials")
        self.response = Response.json(token_refused_body(), 401,
                                      {"WWW-Authenticate": TOKEN_CHALLENGE})


def error_body(status, reason, message, domain="global", location=None,
               location_type="parameter"):
    item = {"domain": domain, "reason": reason, "message": message}
    if location:
        item["locationType"] = location_type
        item["location"] = location
    return {"error": {"errors": [item], "code": status, "message": message}}


def error_response(status, reason, message, domain="global", location=None,
                   location_type="parameter"):
    return Response.json(error_body(status, reason, message, domain, location, location_type),
                         status)


def rfc3339(ms):
    moment = datetime.datetime.fromtimestamp(ms / 1000.0, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def parse_time(value):
    """Milliseconds since the epoch from RFC 3339 text or a number of seconds."""
    if isinstance(value, (int, float)):
        return int(value * 1000)
    text = value.replace("Z", "+00:00")
    return int(datetime.datetime.fromisoformat(text).timestamp() * 1000)


def now_ms():
    return int(time.time() * 1000)


# Partial responses ------------------------------------------------------------------------

def parse_fields(text):
    """A "fields" selection as a dict name -> sub-selection (None: everything below)."""
    pos = 0

    def merge(target, path, sub):
        node = target
        for key in path[:-1]:
            if key in node and node[key] is None:
                return  # already everything below
            node = node.setdefault(key, {})
        last = path[-1]
        if sub is None:
            node[last] = None
        elif not (last in node and node[last] is None):
            node.setdefault(last, {}).update(sub)

    def selection():
        nonlocal pos
        result = {}
        while True:
            path = [name()]
            while pos < len(text) and text[pos] == "/":
                pos += 1
                path.append(name())
            sub = None
            if pos < len(text) and text[pos] == "(":
                pos += 1
                sub = selection()
                if pos >= len(text) or text[pos] != ")":
                    raise ValueError("unbalanced parentheses")
                pos += 1
            merge(result, path, sub)
            if pos < len(text) and text[pos] == ",":
                pos += 1
                continue
            return result

    def name():
        nonlocal pos
        match = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_]*|\*)\s*").match(text, pos)
        if not match:
            raise ValueError("bad field name at %d" % pos)
        pos = match.end()
        return match.group(1)

    result = selection()
    if pos != len(text):
        raise ValueError("unexpected text at %d" % pos)
    return result


def _target_schema(prop):
    if "$ref" in prop:
        return DISCOVERY["schemas"][prop["$ref"]]
    if prop.get("type") == "array":
        return _target_schema(prop.get("items", {}))
    if prop.get("type") == "object":
        return prop
    return None


def check_fields(selection, schema, where=""):
    """Raises DriveError for a name that the schema lacks."""
    if selection is None:
        return
    properties = schema.get("properties")
    for key, sub in selection.items():
        if key == "*":
            continue
        if properties is None:
            if "additionalProperties" in schema:
                continue
            raise DriveError(400, "invalidParameter",
                             "Invalid field selection %s" % (where + key), location="fields")
        if key not in properties:
            raise DriveError(400, "invalidParameter",
                             "Invalid field selection %s" % (where + key), location="fields")
        target = _target_schema(properties[key])
        if sub is not None:
            if target is None:
                raise DriveError(400, "invalidParameter",
                                 "Invalid field selection %s" % (where + key),
                                 location="fields")
            check_fields(sub, target, where + key + "/")


def apply_fields(value, selection):
    if selection is None:
        return value
    if isinstance(value, list):
        return [apply_fields(v, selection) for v in value]
    if not isinstance(value, dict):
        return value
    if "*" in selection:
        return value
    return {k: apply_fields(value[k], sub) for k, sub in selection.items() if k in value}


# The query language of files.list ---------------------------------------------------------

def parse_query(text):
    """The terms of `q` as a list of ("trashed", bool) and ("in", field, value)."""
    tokens = []
    pos = 0
    while pos < len(text):
        c = text[pos]
        if c.isspace():
            pos += 1
        elif c == "'":
            pos += 1
            value = ""
            while True:
                if pos >= len(text):
                    raise ValueError("unterminated string")
                c = text[pos]
                if c == "\\":
                    if pos + 1 >= len(text) or text[pos + 1] not in "'\\":
                        raise ValueError("bad escape")
                    value += text[pos + 1]
                    pos += 2
                elif c == "'":
                    pos += 1
                    break
                else:
                    value += c
                    pos += 1
            tokens.append(("str", value))
        elif c in "=!":
            if text.startswith("!=", pos):
                tokens.append(("op", "!="))
                pos += 2
            else:
                tokens.append(("op", "="))
                pos += 1
        else:
            match = re.compile(r"[A-Za-z_][A-Za-z0-9_]*").match(text, pos)
            if not match:
                raise ValueError("unexpected character")
            tokens.append(("word", match.group(0)))
            pos = match.end()
    terms = []
    i = 0
    while True:
        if i + 2 < len(tokens) and tokens[i] == ("word", "trashed") and \
                tokens[i + 1][0] == "op" and tokens[i + 2][0] == "word" and \
                tokens[i + 2][1] in ("true", "false"):
            wanted = tokens[i + 2][1] == "true"
            terms.append(("trashed", wanted if tokens[i + 1][1] == "=" else not wanted))
            i += 3
        elif i + 2 < len(tokens) and tokens[i][0] == "str" and tokens[i + 1] == (
                "word", "in") and tokens[i + 2][0] == "word" and \
                tokens[i + 2][1] in ("parents", "owners"):
            terms.append(("in", tokens[i + 2][1], tokens[i][1]))
            i += 3
        else:
            raise ValueError("unsupported term")
        if i == len(tokens):
            return terms
        if tokens[i] != ("word", "and"):
            raise ValueError("expected and")
        i += 1


# Request bodies ---------------------------------------------------------------------------

def split_multipart(body, boundary):
    """The parts of a multipart body (RFC 2046) as (headers, data) pairs, header names in
    lower case; None when the framing is broken. Lines may end in CRLF or in a bare LF, as
    some mail libraries write them; preamble and epilogue are ignored."""
    delimiter = re.compile(rb"(?:\A|\r?\n)--" + re.escape(boundary.encode("utf-8")) +
                           rb"(--)?[ \t]*(?:\r?\n|\Z)")
    parts = []
    start = None
    for found in delimiter.finditer(body):
        if start is not None:
            parts.append(body[start:found.start()])
        if found.group(1):
            break
        start = found.end()
    else:
        return None  # no closing delimiter
    result = []
    for part in parts:
        # Header lines, then an empty line, then the data.
        found = re.match(rb"((?:[^\r\n]+\r?\n)*)\r?\n", part)
        if not found:
            return None
        head, data = found.group(1), part[found.end():]
        headers = {}
        for line in head.decode("utf-8", "replace").splitlines():
            name, colon, value = line.partition(":")
            if not colon:
                return None
            headers[name.strip().lower()] = value.strip()
        result.append((headers, data))
    return result


def media_type(header):
    """The type named by a Content-Type header, without its parameters; None when empty."""
    found = (header or "").split(";")[0].strip().lower()
    return found or None


def metadata_object(data):
    """The File resource of a request body: a JSON object, {} when the body is empty."""
    if not data.strip():
        return {}
    try:
        metadata = json.loads(data.decode("utf-8"))
    except ValueError:
        raise DriveError(400, "parseError", "Parse Error")
    if not isinstance(metadata, dict):
        raise DriveError(400, "parseError", "Parse Error")
    return metadata


# The service ------------------------------------------------------------------------------

class Drive:
    def __init__(self, fake, oauth):
        self.fake = fake
        self.oauth = oauth
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            self.account = {"email": "owner@example.com", "name": "Drive Owner",
                            "limit": "16106127360", "usage": "1073741824",
                            "usage_in_drive": "536870912", "usage_in_trash": "0"}
            self.items = {}
            self.order = []
            self.changes = []  # (sequence, file id, time in ms)
            self.token_base = 0  # change page tokens are token_base + sequence
            self.page_size = None
            self.empty_pages = set()
            self.list_tokens = {}
            self.warnings = []
            self.sessions = {}  # upload_id -> session
            self.keep_next = None
            self.final_status = 200
            self.abusive = set()
            created = now_ms()
            self.items[ROOT_ID] = {"id": ROOT_ID, "name": "My Drive", "mimeType": FOLDER,
                                   "parents": [], "explicit_trash": False,
                                   "owner": None, "created": created, "modified": created,
                                   "content": None, "version": 1, "revisions": []}
            self.order.append(ROOT_ID)

    # Items ------------------------------------------------------------------------

    def resolve(self, file_id):
        return ROOT_ID if file_id == "root" else file_id

    def owner_of(self, item):
        return item["owner"] or self.account["email"]

    def trashed(self, item, depth=0):
        if item["explicit_trash"]:
            return True
        if depth > 64:
            return False
        return any(self.trashed(self.items[p], depth + 1)
                   for p in item["parents"] if p in self.items)

    def user(self, email):
        me = email == self.account["email"]
        return {"kind": "drive#user", "displayName": self.account["name"] if me else
                email.split("@")[0], "emailAddress": email, "me": me,
                "permissionId": hashlib.md5(email.encode()).hexdigest()[:20]}

    def resource(self, item):
        owner = self.owner_of(item)
        value = {"kind": "drive#file", "id": item["id"], "name": item["name"],
                 "mimeType": item["mimeType"], "trashed": self.trashed(item),
                 "explicitlyTrashed": item["explicit_trash"],
                 "createdTime": rfc3339(item["created"]),
                 "modifiedTime": rfc3339(item["modified"]),
                 "ownedByMe": owner == self.account["email"], "owners": [self.user(owner)],
                 "version": str(item["version"]), "spaces": ["drive"]}
        if item["parents"]:
            value["parents"] = list(item["parents"])
        if item["content"] is not None and not item["mimeType"].startswith(
                "application/vnd.google-apps."):
            value["size"] = str(len(item["content"]))
            value["md5Checksum"] = hashlib.md5(item["content"]).hexdigest()
        if item["revisions"]:
            value["headRevisionId"] = item["revisions"][-1]["id"]
        return value

    def add_revision(self, item):
        """The item's current content as its new head revision; nothing for folders and
        Google types, whose content is not binary."""
        if item["content"] is None or item["mimeType"].startswith(GOOGLE_TYPES):
            return
        item["revisions"].append({"id": "0B" + secrets.token_urlsafe(33),
                                  "modified": item["modified"], "mime": item["mimeType"],
                                  "content": bytes(item["content"])})

    def revision_resource(self, item, revision):
        content = revision["content"]
        return {"kind": "drive#revision", "id": revision["id"], "mimeType": revision["mime"],
                "modifiedTime": rfc3339(revision["modified"]), "keepForever": False,
                "published": False, "lastModifyingUser": self.user(self.owner_of(item)),
                "originalFilename": item["name"], "md5Checksum": hashlib.md5(content).hexdigest(),
                "size": str(len(content))}

    def log_change(self, file_id):
        self.changes.append((len(self.changes) + 1, file_id, now_ms()))

    def subtree(self, file_id):
        found = [file_id]
        for other in self.order:
            if other != file_id and file_id in self.items[other]["parents"]:
                found.extend(self.subtree(other))
        return found

    def create(self, name, parents, mime, content=None, owner=None, file_id=None,
               modified=None):
        with self.lock:
            for parent in parents:
                if parent not in self.items:
                    raise DriveError(404, "notFound", "File not found: %s." % parent,
                                     location="fileId")
                if self.items[parent]["mimeType"] != FOLDER:
                    raise DriveError(400, "invalid", "Invalid Value", location="parents")
            file_id = file_id or secrets.token_urlsafe(24)
            if file_id in self.items:
                raise DriveError(400, "invalid", "Invalid Value", location="id")
            created = now_ms()
            item = {"id": file_id, "name": name, "mimeType": mime, "parents": list(parents),
                    "explicit_trash": False, "owner": owner, "created": created,
                    "modified": created if modified is None else modified,
                    "content": content, "version": 1, "revisions": []}
            if mime != FOLDER and not mime.startswith("application/vnd.google-apps.") and \
                    item["content"] is None:
                item["content"] = b""
            self.add_revision(item)
            self.items[file_id] = item
            self.order.append(file_id)
            self.log_change(file_id)
            return item

    def item(self, file_id):
        found = self.items.get(self.resolve(file_id))
        if found is None:
            raise DriveError(404, "notFound", "File not found: %s." % file_id,
                             location="fileId")
        return found

    # Request checks ---------------------------------------------------------------

    def authorised(self, request):
        token = fake_core.bearer_token(request)
        with self.oauth.lock:
            known = self.oauth.access_tokens.get(token)
        if known is None or known["expires_at"] < time.time():
            raise TokenRefused()

    def check_parameters(self, request, resource, method):
        defined = dict(DISCOVERY["parameters"])
        defined.update(DISCOVERY["resources"][resource]["methods"][method].get("parameters", {}))
        for name in urllib.parse.parse_qs(request.query_string, keep_blank_values=True):
            spec = defined.get(name)
            if spec is None or spec.get("location") != "query":
                with self.lock:
                    self.warnings.append("%s.%s: unknown parameter %s" % (resource, method, name))

    def reply(self, request, value, schema, default=None, fields=False):
        text = request.query.get("fields") if fields is False else fields
        if text is None:
            selection = default
        else:
            try:
                selection = parse_fields(text)
            except ValueError:
                raise DriveError(400, "invalidParameter", "Invalid field selection " + text,
                                 location="fields")
        check_fields(selection, DISCOVERY["schemas"][schema])
        return Response.json(apply_fields(value, selection))

    def page_limit(self, request, default="100"):
        text = request.query.get("pageSize", default)
        try:
            size = int(text)
        except ValueError:
            raise DriveError(400, "invalid", "Invalid value '%s'." % text, location="pageSize")
        if size < 1 or size > 1000:
            raise DriveError(400, "invalid", "Invalid value '%d'. Values must be within the "
                             "range: [1, 1000]" % size, location="pageSize")
        return size if self.page_size is None else min(size, self.page_size)

    # Routes -----------------------------------------------------------------------

    def handler(self, resource, method, body):
        def handle(request, match):
            try:
                self.authorised(request)
                self.check_parameters(request, resource, method)
                with self.lock:
                    return body(request, match)
            except DriveError as error:
                return error.response
        return handle

    def session_handler(self):
        def handle(request, match):
            try:
                self.authorised(request)
                with self.lock:
                    return self.session_put(request, match)
            except DriveError as error:
                return error.response
        return handle

    def about(self, request, _match):
        if "fields" not in request.query:
            raise DriveError(400, "required", "The 'fields' parameter is required for this "
                             "method.", location="fields")
        quota = {"usage": self.account["usage"], "usageInDrive": self.account["usage_in_drive"],
                 "usageInDriveTrash": self.account["usage_in_trash"]}
        if self.account["limit"] is not None:
            quota["limit"] = self.account["limit"]
        value = {"kind": "drive#about", "user": self.user(self.account["email"]),
                 "storageQuota": quota, "maxUploadSize": "5497558138880",
                 "appInstalled": False}
        return self.reply(request, value, "About")

    def files_get(self, request, match):
        file_id = urllib.parse.unquote(match.group(1))
        item = self.item(file_id)
        if request.query.get("alt") == "media":
            return self.media(request, item)
        return self.reply(request, self.resource(item), "File", FILE_DEFAULT)

    def media(self, request, item):
        if item["content"] is None or item["mimeType"].startswith(GOOGLE_TYPES):
            raise DriveError(403, "fileNotDownloadable", "Only files with binary content can "
                             "be downloaded. Use Export with Docs Editors files.",
                             location="alt")
        if item["id"] in self.abusive and \
                request.query.get("acknowledgeAbuse", "false") != "true":
            raise DriveError(403, "cannotDownloadAbusiveFile", ABUSE_MESSAGE,
                             location="acknowledgeAbuse")
        return fake_core.ranged(request, item["content"])

    def files_export(self, request, match):
        item = self.item(urllib.parse.unquote(match.group(1)))
        wanted = request.query.get("mimeType")
        if wanted is None:
            raise DriveError(400, "required", "Required parameter: mimeType",
                             location="mimeType")
        formats = EXPORTS.get(item["mimeType"])
        if formats is None:
            raise DriveError(403, "fileNotExportable", "Export only supports Docs Editors "
                             "files.", location="fileId")
        if wanted not in formats:
            raise DriveError(400, "badRequest", "The requested conversion is not supported.",
                             location="mimeType")
        return Response(200, export_bytes(item["id"], wanted), {}, wanted)

    def files_update(self, request, match):
        item = self.item(urllib.parse.unquote(match.group(1)))
        try:
            metadata = request.json() or {}
        except ValueError:
            raise DriveError(400, "parseError", "Parse Error")
        if not isinstance(metadata, dict):
            raise DriveError(400, "parseError", "Parse Error")
        for key in metadata:
            if key not in DISCOVERY["schemas"]["File"]["properties"]:
                raise DriveError(400, "invalid", "Invalid Value", location=key)
        adds = [self.resolve(p) for p in request.query.get("addParents", "").split(",") if p]
        removes = [self.resolve(p) for p in request.query.get("removeParents", "").split(",")
                   if p]
        for parent in adds:
            if self.item(parent)["mimeType"] != FOLDER:
                raise DriveError(400, "invalid", "Invalid Value", location="addParents")
            # The item would hang below itself, where no walk from the root reaches it.
            if parent in self.subtree(item["id"]):
                raise DriveError(400, "badRequest", "A parent would create a cycle in the "
                                 "folder hierarchy.", location="addParents")
        kept = [p for p in item["parents"] if p not in removes]
        added = [p for p in adds if p not in kept]
        if added:
            single_parent(kept + added)
        if metadata.get("trashed") and item["id"] == ROOT_ID:
            raise DriveError(403, "insufficientFilePermissions", "The user does not have "
                             "sufficient permissions for this file.", location="fileId")
        if "parents" in metadata:
            raise DriveError(403, "fieldNotWritable", "The resource body includes fields "
                             "which are not directly writable.", location="parents")
        if "name" in metadata:
            item["name"] = metadata["name"]
        if "modifiedTime" in metadata:
            try:
                item["modified"] = parse_time(metadata["modifiedTime"])
            except (ValueError, AttributeError):
                raise DriveError(400, "invalid", "Invalid Value", location="modifiedTime")
        item["parents"] = kept + added
        touched = [item["id"]]
        if "trashed" in metadata and bool(metadata["trashed"]) != item["explicit_trash"]:
            item["explicit_trash"] = bool(metadata["trashed"])
            touched = self.subtree(item["id"])
        for file_id in touched:
            self.items[file_id]["version"] += 1
            self.log_change(file_id)
        return self.reply(request, self.resource(item), "File", FILE_DEFAULT)

    def files_delete(self, request, match):
        item = self.item(urllib.parse.unquote(match.group(1)))
        if item["id"] == ROOT_ID:
            raise DriveError(403, "insufficientFilePermissions", "The user does not have "
                             "sufficient permissions for this file.", location="fileId")
        self.delete_subtree(item["id"])
        return Response(204, b"")

    # Revisions --------------------------------------------------------------------

    def revisions_list(self, request, match):
        item = self.item(urllib.parse.unquote(match.group(1)))
        if item["mimeType"] == FOLDER:
            raise DriveError(403, "revisionsNotSupported", "The file does not support "
                             "revisions.", location="fileId")
        size = self.page_limit(request, "200")
        offset = 0
        token = request.query.get("pageToken")
        if token:
            state = self.list_tokens.get(token)
            if state is None or state.get("revisions_of") != item["id"]:
                raise DriveError(400, "invalid", "Invalid Value", location="pageToken")
            offset = state["offset"]
        revisions = item["revisions"]
        value = {"kind": "drive#revisionList",
                 "revisions": [self.revision_resource(item, r)
                               for r in revisions[offset:offset + size]]}
        if offset + size < len(revisions):
            value["nextPageToken"] = self.new_list_token(
                {"revisions_of": item["id"], "offset": offset + size})
        return self.reply(request, value, "RevisionList", {
            "kind": None, "nextPageToken": None, "revisions": REVISION_DEFAULT})

    def revisions_get(self, request, match):
        item = self.item(urllib.parse.unquote(match.group(1)))
        wanted = urllib.parse.unquote(match.group(2))
        found = [r for r in item["revisions"] if r["id"] == wanted]
        if not found:
            raise DriveError(404, "notFound", "Revision not found: %s." % wanted,
                             location="revisionId")
        if request.query.get("alt") == "media":
            return fake_core.ranged(request, found[0]["content"])
        return self.reply(request, self.revision_resource(item, found[0]), "Revision",
                          REVISION_DEFAULT)

    # Resumable uploads ------------------------------------------------------------

    def open_session(self, request, file_id=None):
        if request.query.get("uploadType") != "resumable":
            raise DriveError(400, "badRequest", "Unsupported upload type",
                             location="uploadType")
        try:
            metadata = request.json() or {}
        except ValueError:
            raise DriveError(400, "parseError", "Parse Error")
        total = request.header("X-Upload-Content-Length")
        if total is not None and not total.isdigit():
            raise DriveError(400, "invalid", "Invalid Value",
                             location="X-Upload-Content-Length")
        if file_id is None:
            parents = [self.resolve(p) for p in metadata.get("parents") or [ROOT_ID]]
            single_parent(parents)
            for parent in parents:
                if self.item(parent)["mimeType"] != FOLDER:
                    raise DriveError(400, "invalid", "Invalid Value", location="parents")
        else:
            self.item(file_id)
        upload_id = "up" + secrets.token_urlsafe(18)
        self.sessions[upload_id] = {"id": upload_id, "file_id": file_id,
                                    "metadata": metadata, "data": bytearray(),
                                    "fields": request.query.get("fields"),
                                    "declared": None if total is None else int(total),
                                    "type": media_type(request.header("X-Upload-Content-Type"))}
        host = request.header("Host") or "127.0.0.1"
        location = "http://%s%s?uploadType=resumable&upload_id=%s" % (
            host, request.path, upload_id)
        return Response(200, b"", {"Location": location, "X-GUploader-UploadID": upload_id})

    def upload_create(self, request, match):
        if request.query.get("uploadType") == "resumable" and "upload_id" not in request.query:
            return self.open_session(request)
        return self.multipart_create(request, match)

    def upload_update(self, request, match):
        return self.open_session(request, urllib.parse.unquote(match.group(1)))

    def session_put(self, request, _match):
        """One chunk or a state query of a resumable session."""
        session = self.sessions.get(request.query.get("upload_id", ""))
        if session is None:
            raise DriveError(404, "notFound", "Upload session not found or expired.")
        data = session["data"]
        text = (request.header("Content-Range") or "").strip()
        match = re.fullmatch(r"bytes (?:(\d+)-(\d+)|\*)/(\d+|\*)", text)
        if not match:
            raise DriveError(400, "badRequest", "Invalid Content-Range header.")
        total = None if match.group(3) == "*" else int(match.group(3))
        if match.group(1) is None:
            if request.body:
                raise DriveError(400, "badRequest", "Invalid Content-Range header.")
        else:
            start, end = int(match.group(1)), int(match.group(2))
            if end < start or end - start + 1 != len(request.body) or \
                    (total is not None and end >= total):
                raise DriveError(400, "badRequest", "Invalid Content-Range header.")
            if start == len(data):
                chunk = request.body
                if self.keep_next is not None:
                    chunk = chunk[:self.keep_next]
                    self.keep_next = None
                if len(data) + len(chunk) > self.available():
                    raise DriveError(403, "storageQuotaExceeded", "The user's Drive storage "
                                     "quota has been exceeded.", domain="usageLimits")
                data += chunk
        if total is not None and len(data) > total:
            raise DriveError(400, "badRequest", "Invalid Content-Range header.")
        if total is not None and len(data) == total:
            return self.finish(request, session)
        headers = {"X-GUploader-UploadID": session["id"]}
        if data:
            headers["Range"] = "bytes=0-%d" % (len(data) - 1)
        return Response(308, b"", headers)

    def available(self):
        if self.account["limit"] is None:
            return float("inf")
        return int(self.account["limit"]) - int(self.account["usage"])

    def finish(self, request, session):
        del self.sessions[session["id"]]
        content = bytes(session["data"])
        metadata = session["metadata"]
        modified = None
        if "modifiedTime" in metadata:
            modified = parse_time(metadata["modifiedTime"])
        if session["file_id"] is None:
            parents = [self.resolve(p) for p in metadata.get("parents") or [ROOT_ID]]
            item = self.create(metadata.get("name") or "Untitled", parents,
                               metadata.get("mimeType") or session["type"] or
                               "application/octet-stream",
                               content, modified=modified)
        else:
            item = self.item(session["file_id"])
            item["content"] = content
            item["modified"] = now_ms() if modified is None else modified
            if "name" in metadata:
                item["name"] = metadata["name"]
            self.add_revision(item)
            self.changed(item)
        response = self.reply(request, self.resource(item), "File", FILE_DEFAULT,
                              fields=session["fields"])
        response.status = self.final_status
        return response

    def matches(self, item, terms):
        for term in sorted(terms, key=lambda t: t[0] == "trashed"):  # cheap terms first
            if term[0] == "trashed":
                if self.trashed(item) != term[1]:
                    return False
            elif term[1] == "parents":
                if self.resolve(term[2]) not in item["parents"]:
                    return False
            elif self.owner_of(item) != term[2]:
                return False
        return True

    def files_list(self, request, _match):
        size = self.page_limit(request)
        query = request.query.get("q", "")
        try:
            terms = parse_query(query) if query else []
        except ValueError:
            raise DriveError(400, "invalid", "Invalid Value", location="q")
        token = request.query.get("pageToken")
        if token:
            state = self.list_tokens.get(token)
            if state is None or state.get("q") != query:
                raise DriveError(400, "invalid", "Invalid Value", location="pageToken")
        else:
            state = {"q": query, "offset": 0, "page": 0, "empty_served": False}
        value = {"kind": "drive#fileList", "incompleteSearch": False, "files": []}
        if state["page"] in self.empty_pages and not state["empty_served"]:
            value["nextPageToken"] = self.new_list_token(dict(state, empty_served=True))
        else:
            found = [self.items[i] for i in self.order
                     if i != ROOT_ID and self.matches(self.items[i], terms)]
            page = found[state["offset"]:state["offset"] + size]
            value["files"] = [self.resource(item) for item in page]
            if state["offset"] + size < len(found):
                value["nextPageToken"] = self.new_list_token(
                    {"q": query, "offset": state["offset"] + size, "page": state["page"] + 1,
                     "empty_served": False})
        return self.reply(request, value, "FileList", {
            "kind": None, "nextPageToken": None, "incompleteSearch": None,
            "files": {"kind": None, "id": None, "name": None, "mimeType": None}})

    def new_list_token(self, state):
        token = "lp" + secrets.token_urlsafe(18)
        self.list_tokens[token] = state
        return token

    def start_token(self):
        return str(self.token_base + len(self.changes) + 1)

    def start_page_token(self, request, _match):
        return self.reply(request, {"kind": "drive#startPageToken",
                                    "startPageToken": self.start_token()}, "StartPageToken")

    def in_my_drive(self, item, depth=0):
        if item["id"] == ROOT_ID:
            return True
        if depth > 64:
            return False
        return any(self.in_my_drive(self.items[p], depth + 1)
                   for p in item["parents"] if p in self.items)

    def changes_list(self, request, _match):
        token = request.query.get("pageToken")
        if token is None:
            raise DriveError(400, "required", "Required parameter: pageToken",
                             location="pageToken")
        if not token.isdigit() or not 1 <= int(token) - self.token_base <= len(
                self.changes) + 1:
            raise DriveError(400, "invalid", "Invalid Value", location="pageToken")
        size = self.page_limit(request)
        include_removed = request.query.get("includeRemoved", "true") != "false"
        restrict = request.query.get("restrictToMyDrive", "false") == "true"
        records = []
        sequence = int(token) - self.token_base
        while sequence <= len(self.changes) and len(records) < size:
            _, file_id, when = self.changes[sequence - 1]
            sequence += 1
            item = self.items.get(file_id)
            record = {"kind": "drive#change", "changeType": "file", "type": "file",
                      "fileId": file_id, "time": rfc3339(when), "removed": item is None}
            if item is None:
                if not include_removed:
                    continue
            else:
                if restrict and not self.in_my_drive(item):
                    continue
                record["file"] = self.resource(item)
            records.append(record)
        value = {"kind": "drive#changeList", "changes": records}
        if sequence <= len(self.changes):
            value["nextPageToken"] = str(self.token_base + sequence)
        else:
            value["newStartPageToken"] = self.start_token()
        return self.reply(request, value, "ChangeList", {
            "kind": None, "nextPageToken": None, "newStartPageToken": None,
            "changes": {"kind": None, "changeType": None, "type": None, "fileId": None,
                        "time": None, "removed": None,
                        "file": {"kind": None, "id": None, "name": None, "mimeType": None}}})

    def multipart_create(self, request, _match):
        if request.query.get("uploadType") != "multipart":
            raise DriveError(400, "badRequest", "Unsupported upload type",
                             location="uploadType")
        content_type = request.header("Content-Type") or ""
        match = re.search(r'boundary="?([^";]+)"?', content_type, re.IGNORECASE)
        if not content_type.lower().startswith("multipart/related") or not match:
            raise DriveError(400, "badContent", "Bad content type. Please use "
                             "multipart/related.")
        parts = split_multipart(request.body, match.group(1))
        if parts is None or len(parts) != 2 or \
                "application/json" not in parts[0][0].get("content-type", "").lower():
            raise DriveError(400, "badRequest", "Malformed multipart body.")
        metadata = metadata_object(parts[0][1])
        content = None if metadata.get("mimeType") == FOLDER else parts[1][1]
        item = self.create_from(metadata, content, media_type(parts[1][0].get("content-type")))
        return self.reply(request, self.resource(item), "File", FILE_DEFAULT)

    def metadata_create(self, request, _match):
        """files.create without media: a folder, or a file with no content."""
        item = self.create_from(metadata_object(request.body), None)
        return self.reply(request, self.resource(item), "File", FILE_DEFAULT)

    def create_from(self, metadata, content, content_type=None):
        """A new item from the File resource of a create request; without a type there, the
        type the media came with."""
        for key in metadata:
            if key not in DISCOVERY["schemas"]["File"]["properties"]:
                raise DriveError(400, "invalid", "Invalid Value", location=key)
        parents = metadata.get("parents") or [ROOT_ID]
        if not isinstance(parents, list) or not all(isinstance(p, str) for p in parents):
            raise DriveError(400, "invalid", "Invalid Value", location="parents")
        single_parent(parents)
        modified = None
        if "modifiedTime" in metadata:
            try:
                modified = parse_time(metadata["modifiedTime"])
            except (ValueError, AttributeError, TypeError):
                raise DriveError(400, "invalid", "Invalid Value", location="modifiedTime")
        return self.create(metadata.get("name") or "Untitled", [self.resolve(p) for p in parents],
                           metadata.get("mimeType") or content_type or
                           "application/octet-stream", content, modified=modified)

    # Controls ---------------------------------------------------------------------

    def control(self, body):
        def handle(request):
            try:
                with self.lock:
                    return body(request.json() or {})
            except DriveError as error:
                return error.response
            except (KeyError, ValueError) as error:
                return Response.json({"error": "bad control request: %r" % error}, 400)
        return handle

    def c_reset(self, _rule):
        self.reset()
        return Response.json({})

    def c_paging(self, rule):
        self.page_size = rule.get("page_size")
        self.empty_pages = set(rule.get("empty_pages") or [])
        return Response.json({"page_size": self.page_size,
                              "empty_pages": sorted(self.empty_pages)})

    def c_account(self, rule):
        self.account.update(rule)
        return Response.json(self.account)

    def c_retire(self, _rule):
        self.token_base += 1000000
        return Response.json({"start_page_token": self.start_token()})

    def c_token(self, _rule):
        return Response.json({"start_page_token": self.start_token()})

    def c_tree(self, _rule):
        return Response.json([dict(self.resource(self.items[i]),
                                   explicitly_trashed=self.items[i]["explicit_trash"])
                              for i in self.order])

    def c_create(self, rule):
        if "items" in rule:
            # A whole folder's worth in one call: seeding a large tree item by item costs a
            # control round trip per entry.
            parent = rule.get("parent", "root")
            return Response.json([self.create_item(dict({"parent": parent}, **item))["id"]
                                  for item in rule["items"]])
        if "count" in rule:
            return Response.json([self.create_item(rule, "%s%05d" % (rule["name"], n))["id"]
                                  for n in range(int(rule["count"]))])
        return Response.json(self.resource(self.create_item(rule, rule["name"], rule.get("id"))))

    def create_item(self, rule, name=None, file_id=None):
        """One item of a drive/create rule, named `name` (default: the rule's)."""
        kind = rule.get("type", "file")
        mime = {"file": "application/octet-stream", "folder": FOLDER,
                "document": DOCUMENT}.get(kind, kind)
        modified = parse_time(rule["modifiedTime"]) if "modifiedTime" in rule else None
        return self.create(rule["name"] if name is None else name,
                           [self.resolve(rule.get("parent", "root"))], mime, rule_content(rule),
                           rule.get("owner"), file_id, modified)

    def c_edit(self, rule):
        item = self.item(rule["id"])
        content = rule_content(rule)
        if content is not None:
            item["content"] = content
            item["modified"] = now_ms()
        if "modifiedTime" in rule:
            item["modified"] = parse_time(rule["modifiedTime"])
        if content is not None:
            self.add_revision(item)
        return self.changed(item)

    def changed(self, item):
        item["version"] += 1
        self.log_change(item["id"])
        return Response.json(self.resource(item))

    def c_rename(self, rule):
        item = self.item(rule["id"])
        item["name"] = rule["name"]
        return self.changed(item)

    def c_move(self, rule):
        item = self.item(rule["id"])
        item["parents"] = [self.resolve(p) for p in rule["parents"]]
        return self.changed(item)

    def set_trash(self, rule, trashed):
        item = self.item(rule["id"])
        item["explicit_trash"] = trashed
        for file_id in self.subtree(item["id"]):
            self.items[file_id]["version"] += 1
            self.log_change(file_id)
        return Response.json(self.resource(item))

    def delete_subtree(self, top):
        for file_id in self.subtree(top):
            if file_id in self.items:
                del self.items[file_id]
                self.order.remove(file_id)
                self.abusive.discard(file_id)
                self.log_change(file_id)

    def c_delete(self, rule):
        self.delete_subtree(self.item(rule["id"])["id"])
        return Response.json({})

    def c_fault(self, rule):
        reason = rule.pop("reason")
        status, domain, message = FAULT_REASONS[reason]
        if reason == "authError" and "message" not in rule and "status" not in rule:
            rule["status"] = status
            rule["body"] = token_refused_body()
            rule["headers"] = dict(rule.get("headers") or {}, **{
                "WWW-Authenticate": TOKEN_CHALLENGE})
        else:
            message = rule.pop("message", message)
            rule.setdefault("status", status)
            rule["body"] = error_body(rule["status"], reason, message, domain)
        with self.fake.lock:
            self.fake.faults.append(fake_core.Fault(rule))
        return Response.json(rule)

    def c_throttle(self, rule):
        reason = rule.setdefault("reason", "rateLimitExceeded")
        if reason not in THROTTLE_REASONS:
            raise ValueError("a throttle's reason is one of %s" % ", ".join(THROTTLE_REASONS))
        rule.setdefault("status", 429)
        if int(rule["status"]) not in (403, 429):
            raise ValueError("a throttle answers 403 or 429")
        seconds = rule.pop("retry_after", None)
        form = rule.pop("retry_after_form", "seconds")
        if form not in ("seconds", "date"):
            raise ValueError("retry_after_form is seconds or date")
        if seconds is not None and form == "date":
            # Named when the reply goes out, from the fake's clock then.
            rule["retry_after_date_in"] = int(seconds)
        elif seconds is not None:
            rule["headers"] = dict(rule.get("headers") or {}, **{"Retry-After": str(seconds)})
        return self.c_fault(rule)

    def c_refuse_token(self, _rule):
        return self.oauth.control_invalidate(None)

    def c_upload(self, rule):
        if "keep" in rule:
            self.keep_next = int(rule["keep"])
        if rule.get("expire"):
            self.sessions.clear()
        if "final_status" in rule:
            self.final_status = int(rule["final_status"])
        return Response.json({"sessions": [
            {"id": s["id"], "held": len(s["data"]), "total": s["declared"]}
            for s in self.sessions.values()]})

    def c_abuse(self, rule):
        item = self.item(rule["id"])
        if rule.get("abusive", True):
            self.abusive.add(item["id"])
        else:
            self.abusive.discard(item["id"])
        return Response.json({"abusive": sorted(self.abusive)})

    def c_content(self, rule):
        item = self.item(rule["id"])
        content = item["content"] or b""
        return Response.json({"size": len(content),
                              "md5": hashlib.md5(content).hexdigest()})

    def c_count(self, rule):
        parent = self.resolve(rule["parent"])
        files = folders = 0
        for item in self.items.values():
            if parent in item["parents"] and not self.trashed(item):
                if item["mimeType"] == FOLDER:
                    folders += 1
                else:
                    files += 1
        return Response.json({"files": files, "folders": folders})

    def c_warnings(self, rule):
        found = list(self.warnings)
        if rule.get("clear"):
            self.warnings.clear()
        return Response.json(found)


# The fake's clock ------------------------------------------------------------------------


class Clock:
    """The time of the request log and of Retry-After dates: the real time, or one that a
    client sets and moves on with its own waits (drive/clock)."""

    def __init__(self):
        self.fixed = None

    def now(self):
        return time.time() if self.fixed is None else self.fixed

    def control(self, request):
        try:
            rule = request.json() or {}
            if "now" in rule:
                self.fixed = None if rule["now"] is None else float(rule["now"])
            if "advance" in rule:
                self.fixed = self.now() + float(rule["advance"])
        except (ValueError, TypeError, AttributeError) as error:
            return Response.json({"error": "bad control request: %r" % error}, 400)
        return Response.json({"now": self.now()})


CLOCK = Clock()


def install(fake, client_id, client_secret):
    oauth = oauth_fake.install(fake, client_id, client_secret, paths={
        "authorize": "/o/oauth2/v2/auth", "token": "/o/oauth2/token",
        "revoke": "/o/oauth2/revoke", "userinfo": None})
    drive = Drive(fake, oauth)
    fake.unserved = lambda _request: error_response(404, "notFound", "Not Found")
    fake.route("GET", "/drive/v3/about", drive.handler("about", "get", drive.about))
    fake.route("GET", "/drive/v3/files", drive.handler("files", "list", drive.files_list))
    fake.route("GET", "/drive/v3/changes/startPageToken",
               drive.handler("changes", "getStartPageToken", drive.start_page_token))
    fake.route("GET", "/drive/v3/changes", drive.handler("changes", "list", drive.changes_list))
    fake.route("GET", "/drive/v3/files/([^/]+)", drive.handler("files", "get", drive.files_get))
    fake.route("GET", "/drive/v3/files/([^/]+)/export",
               drive.handler("files", "export", drive.files_export))
    fake.route("GET", "/drive/v3/files/([^/]+)/revisions",
               drive.handler("revisions", "list", drive.revisions_list))
    fake.route("GET", "/drive/v3/files/([^/]+)/revisions/([^/]+)",
               drive.handler("revisions", "get", drive.revisions_get))
    fake.route("PATCH", "/drive/v3/files/([^/]+)",
               drive.handler("files", "update", drive.files_update))
    fake.route("DELETE", "/drive/v3/files/([^/]+)",
               drive.handler("files", "delete", drive.files_delete))
    fake.route("POST", "/drive/v3/files",
               drive.handler("files", "create", drive.metadata_create))
    fake.route("POST", "/upload/drive/v3/files",
               drive.handler("files", "create", drive.upload_create))
    fake.route("PATCH", "/upload/drive/v3/files/([^/]+)",
               drive.handler("files", "update", drive.upload_update))
    # A session address belongs to the service, not to a method: its "upload_id" is no
    # parameter of the discovery document.
    fake.route("PUT", "/upload/drive/v3/files(?:/[^/]+)?", drive.session_handler())
    for name in ("reset", "paging", "account", "retire", "token", "tree", "create", "edit",
                 "rename", "move", "delete", "fault", "throttle", "refuse_token", "warnings",
                 "upload", "abuse", "content", "count"):
        fake.control("drive/" + name, drive.control(getattr(drive, "c_" + name)))
    fake.control("drive/trash", drive.control(lambda rule: drive.set_trash(rule, True)))
    fake.control("drive/untrash", drive.control(lambda rule: drive.set_trash(rule, False)))
    fake.clock = CLOCK.now
    fake.control("drive/clock", CLOCK.control)
    return drive


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="fake-client")
    parser.add_argument("--client-secret", default="fake-client-secret")
    args = parser.parse_args()
    fake = fake_core.FakeServer("drive")
    install(fake, args.client_id, args.client_secret)
    fake.serve_forever()


if __name__ == "__main__":
    main()
