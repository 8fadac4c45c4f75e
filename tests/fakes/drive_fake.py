"""A fake of Google Drive v3 and Google's OAuth 2.0 endpoints, written from the public
discovery document (reference/drive-v3-discovery.json) and the service's documentation.

Routes (every Drive route needs "Authorization: Bearer <token>" with a live access token of
the sign-in routes, else 401 authError "Invalid Credentials"):

  GET  /o/oauth2/v2/auth                  authorisation (code grant, see oauth_fake.py)
  POST /o/oauth2/token                    authorisation-code and refresh-token grants
  POST /o/oauth2/revoke                   token=... revokes an access or refresh token
  GET  /drive/v3/about                    about.get; "fields" is required
  GET  /drive/v3/files                    files.list: corpus, pageSize (default 100, at most
                                          1000), pageToken, q
  GET  /drive/v3/files/<fileId>           files.get; "root" names the root folder; the id is
                                          one percent-decoded path segment
  GET  /drive/v3/changes/startPageToken   changes.getStartPageToken
  GET  /drive/v3/changes                  changes.list: pageToken (required), pageSize,
                                          includeRemoved, restrictToMyDrive, spaces
  POST /upload/drive/v3/files             files.create with uploadType=multipart
                                          (multipart/related: JSON metadata, then content)

Every Drive route takes "fields" (partial responses with nested selections, checked
against the method's response schema: an unknown name gives 400). Query parameters that the
method does not define are answered as usual but kept as warnings. `q` understands
`trashed = true|false`, `'<value>' in parents`, `'<value>' in owners` joined by `and`;
quoted values use the escapes \\' and \\\\; anything else gives 400 invalid "Invalid
Value", as do unknown or retired page tokens.

Errors have the service's body {"error": {"errors": [{"domain", "reason", "message", ...}],
"code", "message"}}. Changes pages carry nextPageToken on every page but the last, which
carries newStartPageToken; the embedded file is the item's current state, and an item
deleted for good shows as removed.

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
                   named "name" and a five-digit number, answered with their ids
  drive/edit       {"id", "content", "modifiedTime"}
  drive/rename     {"id", "name"}
  drive/move       {"id", "parents": [...]}
  drive/trash, drive/untrash, drive/delete   {"id"}: delete removes it for good with
                   everything below it
  drive/fault      {"reason": "rateLimitExceeded" | "userRateLimitExceeded" |
                   "backendError" | "authError" | "notFound" | "invalid", "message",
                   plus the core's matchers and "times"}: a fault with the service's body
  drive/warnings   {"clear": bool}: the warnings kept so far

Each change made through a control is logged as the service's change records.

Usage: drive_fake.py [--client-id ID] [--client-secret SECRET]
"""

import argparse
import datetime
import hashlib
import json
import os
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

FAULT_REASONS = {
    "rateLimitExceeded": (403, "usageLimits", "Rate Limit Exceeded"),
    "userRateLimitExceeded": (403, "usageLimits", "User Rate Limit Exceeded"),
    "backendError": (500, "global", "Backend Error"),
    "authError": (401, "global", "Invalid Credentials"),
    "notFound": (404, "global", "File not found."),
    "invalid": (400, "global", "Invalid Value"),
}


class DriveError(Exception):
    def __init__(self, status, reason, message, domain="global", location=None,
                 location_type="parameter"):
        super().__init__(message)
        self.response = error_response(status, reason, message, domain, location,
                                       location_type)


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
            created = now_ms()
            self.items[ROOT_ID] = {"id": ROOT_ID, "name": "My Drive", "mimeType": FOLDER,
                                   "parents": [], "explicit_trash": False,
                                   "owner": None, "created": created, "modified": created,
                                   "content": None, "version": 1}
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
        return value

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
                    "content": content, "version": 1}
            if mime != FOLDER and not mime.startswith("application/vnd.google-apps.") and \
                    item["content"] is None:
                item["content"] = b""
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
            raise DriveError(401, "authError", "Invalid Credentials", location="Authorization",
                             location_type="header")

    def check_parameters(self, request, resource, method):
        defined = dict(DISCOVERY["parameters"])
        defined.update(DISCOVERY["resources"][resource]["methods"][method].get("parameters", {}))
        for name in urllib.parse.parse_qs(request.query_string, keep_blank_values=True):
            spec = defined.get(name)
            if spec is None or spec.get("location") != "query":
                with self.lock:
                    self.warnings.append("%s.%s: unknown parameter %s" % (resource, method, name))

    def reply(self, request, value, schema, default=None):
        text = request.query.get("fields")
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

    def page_limit(self, request):
        text = request.query.get("pageSize", "100")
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
        return self.reply(request, self.resource(self.item(file_id)), "File",
                          {"kind": None, "id": None, "name": None, "mimeType": None})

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
            if state is None or state["q"] != query:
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

    def upload_create(self, request, _match):
        if request.query.get("uploadType") != "multipart":
            raise DriveError(400, "badRequest", "Unsupported upload type",
                             location="uploadType")
        content_type = request.header("Content-Type") or ""
        match = re.search(r'boundary="?([^";]+)"?', content_type)
        if not content_type.startswith("multipart/related") or not match:
            raise DriveError(400, "badContent", "Bad content type. Please use "
                             "multipart/related.")
        delimiter = b"--" + match.group(1).encode()
        pieces = request.body.split(delimiter)
        if len(pieces) != 4 or pieces[0] != b"" or pieces[3] not in (b"--", b"--\r\n"):
            raise DriveError(400, "badRequest", "Malformed multipart body.")
        parts = []
        for piece in pieces[1:3]:
            if not piece.startswith(b"\r\n") or not piece.endswith(b"\r\n"):
                raise DriveError(400, "badRequest", "Malformed multipart body.")
            head, _, data = piece[2:-2].partition(b"\r\n\r\n")
            parts.append((head.decode("utf-8", "replace"), data))
        if "application/json" not in parts[0][0].lower():
            raise DriveError(400, "badRequest", "Malformed multipart body.")
        try:
            metadata = json.loads(parts[0][1].decode("utf-8"))
        except ValueError:
            raise DriveError(400, "parseError", "Parse Error")
        mime = metadata.get("mimeType") or "application/octet-stream"
        parents = [self.resolve(p) for p in metadata.get("parents") or [ROOT_ID]]
        content = None if mime == FOLDER else parts[1][1]
        item = self.create(metadata.get("name") or "Untitled", parents, mime, content)
        return self.reply(request, self.resource(item), "File",
                          {"kind": None, "id": None, "name": None, "mimeType": None})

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
        kind = rule.get("type", "file")
        mime = {"file": "application/octet-stream", "folder": FOLDER,
                "document": DOCUMENT}.get(kind, kind)
        content = rule.get("content")
        if content is not None:
            content = content.encode("utf-8")
        modified = parse_time(rule["modifiedTime"]) if "modifiedTime" in rule else None
        parents = [self.resolve(rule.get("parent", "root"))]
        if "count" in rule:
            return Response.json([self.create("%s%05d" % (rule["name"], n), parents, mime,
                                              content, rule.get("owner"))["id"]
                                  for n in range(int(rule["count"]))])
        item = self.create(rule["name"], parents, mime, content, rule.get("owner"),
                           rule.get("id"), modified)
        return Response.json(self.resource(item))

    def c_edit(self, rule):
        item = self.item(rule["id"])
        if "content" in rule:
            item["content"] = rule["content"].encode("utf-8")
            item["modified"] = now_ms()
        if "modifiedTime" in rule:
            item["modified"] = parse_time(rule["modifiedTime"])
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

    def c_delete(self, rule):
        item = self.item(rule["id"])
        for file_id in self.subtree(item["id"]):
            if file_id in self.items:
                del self.items[file_id]
                self.order.remove(file_id)
                self.log_change(file_id)
        return Response.json({})

    def c_fault(self, rule):
        reason = rule.pop("reason")
        status, domain, message = FAULT_REASONS[reason]
        message = rule.pop("message", message)
        rule.setdefault("status", status)
        rule["body"] = error_body(rule["status"], reason, message, domain)
        with self.fake.lock:
            self.fake.faults.append(fake_core.Fault(rule))
        return Response.json(rule)

    def c_warnings(self, rule):
        found = list(self.warnings)
        if rule.get("clear"):
            self.warnings.clear()
        return Response.json(found)


def install(fake, client_id, client_secret):
    oauth = oauth_fake.install(fake, client_id, client_secret, paths={
        "authorize": "/o/oauth2/v2/auth", "token": "/o/oauth2/token",
        "revoke": "/o/oauth2/revoke", "userinfo": None})
    drive = Drive(fake, oauth)
    fake.route("GET", "/drive/v3/about", drive.handler("about", "get", drive.about))
    fake.route("GET", "/drive/v3/files", drive.handler("files", "list", drive.files_list))
    fake.route("GET", "/drive/v3/changes/startPageToken",
               drive.handler("changes", "getStartPageToken", drive.start_page_token))
    fake.route("GET", "/drive/v3/changes", drive.handler("changes", "list", drive.changes_list))
    fake.route("GET", "/drive/v3/files/([^/]+)", drive.handler("files", "get", drive.files_get))
    fake.route("POST", "/upload/drive/v3/files",
               drive.handler("files", "create", drive.upload_create))
    for name in ("reset", "paging", "account", "retire", "token", "tree", "create", "edit",
                 "rename", "move", "delete", "fault", "warnings"):
        fake.control("drive/" + name, drive.control(getattr(drive, "c_" + name)))
    fake.control("drive/trash", drive.control(lambda rule: drive.set_trash(rule, True)))
    fake.control("drive/untrash", drive.control(lambda rule: drive.set_trash(rule, False)))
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
