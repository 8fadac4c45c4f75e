"""A fake of Yandex OAuth, of the Yandex account-information endpoint and of the Yandex Disk
REST API v1, written from the public documentation: the OAuth pages (authorisation code,
token and refresh grants, client authentication in the form or an HTTP Basic header, the
revocation of a token by POST), the "info" page of Yandex ID, and the Disk API pages "Disk
information", "Meta information about a file or folder", "Creating a folder", "Uploading a
file", "Downloading a file", "Deleting a file or folder", "Moving a file or folder",
"Operation status", "Emptying Trash", "Restoring a file or folder from Trash" and "JSON
objects in responses" (Resource, ResourceList, Link, Disk, Operation, Error).

Routes. Sign-in (oauth_fake.py with Yandex's replies):

  GET  /authorize          response_type=code, client_id, redirect_uri, state, force_confirm,
                           scope (optional): 302 to redirect_uri?code=...&state=...
  POST /token              grant_type=authorization_code (code; a "redirect_uri" is not
                           read) or grant_type=refresh_token (refresh_token); client_id and
                           client_secret in the form or in an HTTP Basic header: {"token_type": "Bearer", "access_token",
                           "expires_in", "refresh_token"}; a refresh hands the same refresh
                           token back. Errors: 400 {"error", "error_description"}
                           ("invalid_grant", "invalid_request", "unsupported_grant_type"),
                           401 "invalid_client".
  POST /revoke_token       url-encoded form "access_token" with the client's credentials in
                           the form or in a Basic header: 200 {"status": "ok"} and the token
                           (with the refresh token of the same sign-in) is refused from then
                           on. 400 {"error": "invalid_request"} without "access_token" or with
                           an unknown one, 401 "invalid_client" for wrong credentials, and
                           400 "unsupported_token_type" when yandex/revoke says so (the
                           service revokes only tokens issued for a device). Another method:
                           405 with "Allow: POST".
  GET  /info               "Authorization: OAuth <access token>", "format" (json, the
                           default; another value: 400): {"id", "login", "client_id",
                           "display_name", "real_name", "first_name", "last_name",
                           "default_email", "emails", "psuid"}; a missing, unknown, revoked or
                           expired token: 401 with a plain-text body.

Disk API (every request needs "Authorization: OAuth <access token>"; another scheme, a
missing, unknown, revoked or expired token: 401 UnauthorizedError). Paths are given as
"disk:/a/b" or "/a/b" (a path without a leading "/" is read from the root) and answered in
the "disk:/a/b" form; they are case-sensitive ("/A" and "/a" are two resources) and names are
not Unicode-normalised; another scheme ("app:", "trash:") gives 400 FieldValidationError
(the Trash routes take "trash:" and refuse the others alike).

  GET    /v1/disk/                      the Disk object: "total_space", "used_space" (what
                                        yandex/space set, else the sizes of the files and the
                                        Trash), "trash_size", "max_file_size",
                                        "paid_max_file_size", "is_paid", "revision",
                                        "system_folders", "user" {"uid", "login",
                                        "display_name", "country"}
  GET    /v1/disk/resources             "path" (required), "fields", "limit" (default 20),
                                        "offset" (default 0), "sort" (name, path, created,
                                        modified, size; "-" before it for descending),
                                        "preview_size", "preview_crop" (accepted): the
                                        Resource; a folder's holds "_embedded" (ResourceList:
                                        "items", "total", "limit", "offset", "path", "sort").
                                        404 DiskNotFoundError for a missing path.
  PUT    /v1/disk/resources             "path": creates a folder: 201 with a Link to it; 409
                                        DiskPathPointsToExistentDirectoryError when a folder
                                        holds the path, DiskResourceAlreadyExistsError when a
                                        file does, DiskPathDoesntExistsError when the parent
                                        is missing (or is a file)
  GET    /v1/disk/resources/upload      "path", "overwrite" (false by default): the upload
                                        link {"operation_id", "href", "method": "PUT",
                                        "templated": false}; 409 DiskPathDoesntExistsError
                                        (no parent folder), DiskResourceAlreadyExistsError (a
                                        file and overwrite false),
                                        DiskPathPointsToExistentDirectoryError (a folder)
  PUT    <href>                         the whole file as the body: 201 Created; or 202
                                        Accepted when yandex/upload asks for it, the file then
                                        appearing only after the lookups it names. A body
                                        above "max_file_size": 413. An unknown or used link:
                                        404. A folder missing by then: 409 (plain text).
  GET    /v1/disk/resources/download    "path": a Link whose "href" is the file's download
                                        address (as the Resource's "file")
  GET    <download address>             302 to the file's content address, which serves
                                        the content as it is at that moment (a single
                                        "Range" gives 206, core's `ranged`); 404 once the
                                        file is gone. Neither needs the OAuth header: the
                                        address carries its own authorisation ("ticket").
  DELETE /v1/disk/resources             "path", "permanently" (false: to the Trash, the
                                        default; true: gone for good), "force_async", "md5"
                                        (a file's digest that must match: else 412
                                        PreconditionFailedError): 204; a folder that holds
                                        entries gives 202 with a Link to the operation; 404
                                        DiskNotFoundError
  POST   /v1/disk/resources/move        "from", "path", "overwrite" (false by default),
                                        "force_async": 201 with a Link to the moved resource;
                                        a folder that holds entries gives 202 with a Link to
                                        the operation; 404 DiskNotFoundError for a missing
                                        "from"; 409 DiskPathDoesntExistsError for a missing
                                        target folder, DiskResourceAlreadyExistsError for an
                                        occupied target unless overwrite=true (which removes
                                        what held the name for good); a resource moved onto
                                        itself or into itself: 400 FieldValidationError
  GET    /v1/disk/operations/<id>       {"status": "in-progress" | "success" | "failed"}
                                        (also /v1/disk/operations?id=<id>); 404
                                        DiskOperationNotFoundError for an unknown id. An
                                        operation's change is made when it reports
                                        "success"; "failed" changes nothing (so does a
                                        change whose resource went or whose target was
                                        taken meanwhile).
  GET    /v1/disk/trash/resources       "path" (required; "trash:/a", "/a" or "a", "/" the
                                        Trash itself), "fields", "limit", "offset", "sort"
                                        (also "deleted"), "preview_size", "preview_crop":
                                        the Resource in the Trash ("path" "trash:/a",
                                        "origin_path", "deleted", no "file"), a folder's
                                        with "_embedded"; the Trash is {"name": "trash",
                                        "path": "trash:/", "type": "dir"} listing what was
                                        removed. 404 DiskNotFoundError.
  DELETE /v1/disk/trash/resources       "path" (none or "/": the whole Trash),
                                        "force_async": 204, or 202 with a Link to the
                                        operation for the whole Trash (204 when it is
                                        empty), a folder that holds entries or
                                        force_async=true; 404 DiskNotFoundError
  PUT    /v1/disk/trash/resources/restore
                                        "path" (in the Trash), "name" (a new name),
                                        "overwrite" (false by default), "force_async": 201
                                        with a Link to the resource back at its origin
                                        (missing folders made again), or 202 with a Link to
                                        the operation for a folder that holds entries or
                                        force_async=true; 404 DiskNotFoundError, 409
                                        DiskResourceAlreadyExistsError or
                                        DiskPathPointsToExistentDirectoryError for an
                                        occupied origin unless overwrite=true (which
                                        removes what held it for good),
                                        DiskPathDoesntExistsError when a file holds one of
                                        its folders; a "name" with "/": 400
                                        FieldValidationError.

A Resource: "name", "path", "type" ("dir" or "file"), "created", "modified" (ISO 8601 with
the zone, "2024-03-01T10:20:30+00:00"), "resource_id" ("<uid>:<64 hex digits>"), "revision"
(a number that grows with every change of the disk), and for a file "size", "md5", "sha256"
(lower-case hex), "mime_type", "media_type" and "file" (its download address). The root is
{"name": "disk", "path": "disk:/", "type": "dir"}. Absolute addresses in replies (Links,
upload and download addresses) are built from the request's Host header.

"fields" keeps only the listed members of the route's reply (dotted names reach into
"_embedded" and its "items", and below members of open shape such as "exif" or the Disk's
"user"); every route takes it: the Disk, a Resource, a Link (an upload link with
"operation_id"), an Operation. A name that the route's reply object does not define gives
400 FieldValidationError. "limit" and "offset" must be whole numbers, "limit" from 1 to
MAX_LIMIT, "offset" from 0: else 400 FieldValidationError. Query parameters that a route
does not define are answered as usual and kept as warnings (yandex/warnings).

Errors are the Error object {"message" (Russian), "description" (English), "error" (the
name)}: 400 FieldValidationError, 401 UnauthorizedError (also for a token that
yandex/refuse_token refused early), 403 DiskUnsupportedUserAccountTypeError (every Disk API
request while yandex/account refuses the account), 404 DiskNotFoundError and
DiskOperationNotFoundError, 409 as above, 412 PreconditionFailedError, 429
TooManyRequestsError with "Retry-After" (yandex/throttle). Any other status comes from the
core's fault table (its body given as the Error object). A request that no route serves
gets 404 {"error": "NotFoundError"} and is marked "unserved" in the log.

Controls (POST /_control/<name>, JSON bodies), besides the core's faults and request log and
the sign-in controls of oauth_fake.py (oauth/code, oauth/config, oauth/invalidate,
oauth/state):

  yandex/reset       {"now": epoch seconds (optional)}: a fresh disk, Trash, account,
                     operations, settings and warnings; the tokens stay
  yandex/clock       {"now": epoch seconds | null (real time), "advance": seconds}: the time
                     of entries made from then on; answered {"now"}
  yandex/account     {"login", "uid", "display_name", "unsupported": bool}: "unsupported"
                     makes every Disk API request answer 403
                     DiskUnsupportedUserAccountTypeError; answered with the account
  yandex/space       {"total_space", "used_space" (null: computed), "max_file_size"
                     (null leaves it out of the Disk object; uploads then take any size),
                     "paid_max_file_size"}: answered with the Disk object
  yandex/create      {"path", "type": "file" | "dir" (default file), "content" (text) or
                     "size" and "seed", "modified", "created" (epoch seconds)}: as another
                     client adds a resource (missing parents made; an existing file gets the
                     new content and a new revision); with "count": n, n files named path +
                     a five-digit number; answered with the Resource (or {"created": n})
  yandex/delete      {"path"}: removes a resource and all below it for good; {"deleted": n}
  yandex/entry       {"path"}: the Resource with every member (null when there is none)
  yandex/content     {"path"}: {"size", "md5", "content" (text, for files up to 64 KiB)} of a
                     file, null when there is none
  yandex/trash       {}: [{"path" (in the Trash), "origin_path", "type", "size"}, ...]
  yandex/async       {"delete": bool, "move": bool (answer 202 with an operation even for a
                     file or an empty folder), "polls": n (each operation started from then
                     on answers "in-progress" to n polls, default 0), "outcome": "success" |
                     "failed" (what it answers next, default success)}; answered with the
                     settings
  yandex/operations  {}: {"<id>": {"kind", "status", "polls" (answered so far)}, ...}
  yandex/upload      {"accepted": n (the next n uploads are answered 202 Accepted, default
                     0), "lookups": k (a file answered 202 appears only after k lookups of
                     its path have answered 404, default 0)}; answered with the settings and
                     "pending" (paths of accepted uploads not yet visible)
  yandex/revoke      {"answer": "ok" | "unsupported_token_type"}: what /revoke_token answers
                     from now on
  yandex/throttle    the core's fault matchers ("method", "path", "path_prefix",
                     "path_regex", "query", "header"), "skip" and "times" (default 1, -1:
                     always), with "retry_after": n (default 1) and "retry_after_form":
                     "seconds" (default) | "date" (the HTTP date n seconds after the fake's
                     clock when the rule is set): the matching requests, on any route (the
                     upload and download addresses too), answer 429 TooManyRequestsError
                     with that "Retry-After"; answered with the fault
  yandex/refuse_token {}: the access tokens given so far are refused (401
                     UnauthorizedError, /info 401) while refresh tokens stay good, as when
                     the service drops a token before its time; {"invalidated": n}
                     (oauth/invalidate under the name every fake gives it)
  yandex/paging      {"page_size": n or null}: at most n items in an "_embedded" page
                     whatever "limit" asks
  yandex/warnings    {"clear": bool}: the warnings kept so far (unknown query parameters)
  yandex/write_limit {"period": seconds (0 or null: no limit)}: at most one write (an
                     upload's PUT, a folder's creation, a delete, a move, a restore, an
                     emptying of the Trash) per period on the fake's clock; a write before the
                     next free slot answers 429 TooManyRequestsError with the whole seconds
                     until that slot in "Retry-After". Setting it starts afresh; answered
                     with "period" and "writes" [{"at", "method", "path", "allowed",
                     "retry_after" (a refused one)}, ...], oldest first

Usage: yandex_fake.py [--client-id ID] [--client-secret SECRET]
"""

import argparse
import datetime
import hashlib
import itertools
import json
import posixpath
import random
import re
import secrets
import threading
import time
import urllib.parse

import fake_core
import oauth_fake
from fake_core import Response

# The most items one "_embedded" page may ask for (the documentation names no bound; the
# driver asks 10000 and the fake takes that).
MAX_LIMIT = 10000
DEFAULT_LIMIT = 20
# An ordinary account's largest file, the documentation's 50 GB.
DEFAULT_MAX_FILE_SIZE = 53687091200
DEFAULT_TOTAL = 10 * 1024 ** 3

# The members of the documented reply objects, which "fields" may name: a Resource (whose
# "_embedded" is a ResourceList of Resources), a Link (an upload link adds "operation_id"),
# an Operation and the Disk. Members that hold objects of open shape (a photo's "exif", a
# user's "custom_properties", the Disk's "user") take any dotted name below them.
RESOURCE_FIELDS = {"antivirus_status", "resource_id", "share", "file", "size",
                   "photoslice_time", "_embedded", "exif", "custom_properties", "media_type",
                   "preview", "type", "mime_type", "revision", "public_url", "path", "md5",
                   "public_key", "sha256", "name", "created", "sizes", "modified",
                   "comment_ids", "origin_path", "deleted"}
LIST_FIELDS = {"sort", "items", "limit", "offset", "path", "total", "public_key"}
LINK_FIELDS = {"href", "method", "templated"}
UPLOAD_LINK_FIELDS = LINK_FIELDS | {"operation_id"}
OPERATION_FIELDS = {"status"}
DISK_FIELDS = {"total_space", "used_space", "trash_size", "max_file_size",
               "paid_max_file_size", "is_paid", "revision", "system_folders", "user",
               "unlimited_autoupload_enabled", "reg_time"}
OPEN_FIELDS = {"exif", "custom_properties", "share", "sizes", "comment_ids", "user",
               "system_folders"}
SORT_KEYS = ("name", "path", "created", "modified", "size")
TRASH_SORT_KEYS = SORT_KEYS + ("deleted",)
# Per route: the query parameters it defines and the object its reply holds.
ROUTE_PARAMETERS = {
    "disk": {"fields"},
    "resources": {"path", "fields", "limit", "offset", "sort", "preview_size",
                  "preview_crop"},
    "create": {"path", "fields"},
    "upload": {"path", "overwrite", "fields"},
    "download": {"path", "fields"},
    "delete": {"path", "permanently", "fields", "force_async", "md5"},
    "move": {"from", "path", "overwrite", "fields", "force_async"},
    "operation": {"id", "fields"},
    "trash": {"path", "fields", "limit", "offset", "sort", "preview_size", "preview_crop"},
    "trash_delete": {"path", "fields", "force_async"},
    "restore": {"path", "name", "overwrite", "fields", "force_async"},
}
REPLY_FIELDS = {"disk": DISK_FIELDS, "resources": RESOURCE_FIELDS, "create": LINK_FIELDS,
                "upload": UPLOAD_LINK_FIELDS, "download": LINK_FIELDS, "delete": LINK_FIELDS,
                "move": LINK_FIELDS, "operation": OPERATION_FIELDS, "trash": RESOURCE_FIELDS,
                "trash_delete": LINK_FIELDS, "restore": LINK_FIELDS}

ERRORS = {
    "FieldValidationError": ("Ошибка проверки поля \"%s\": %s",
                             "Error validating field \"%s\": %s"),
    "UnauthorizedError": ("Не авторизован.", "Unauthorized"),
    "DiskUnsupportedUserAccountTypeError": (
        "Тип аккаунта пользователя не поддерживается.", "User account type is not supported."),
    "DiskNotFoundError": ("Не удалось найти запрошенный ресурс.", "Resource not found."),
    "DiskOperationNotFoundError": ("Не удалось найти запрошенную операцию.",
                                   "Operation not found."),
    "DiskPathDoesntExistsError": ("Указанного пути \"%s\" не существует.",
                                  "Specified path \"%s\" doesn't exists."),
    "DiskPathPointsToExistentDirectoryError": (
        "По указанному пути \"%s\" уже существует папка с таким именем.",
        "Specified path \"%s\" points to existent directory."),
    "DiskResourceAlreadyExistsError": ("Ресурс \"%s\" уже существует.",
                                       "Resource \"%s\" already exists."),
    "PreconditionFailedError": ("Ресурс изменён.", "Precondition Failed"),
    "TooManyRequestsError": ("Слишком много запросов.", "Too Many Requests"),
}
STATUS = {"FieldValidationError": 400, "UnauthorizedError": 401,
          "DiskUnsupportedUserAccountTypeError": 403, "DiskNotFoundError": 404,
          "DiskOperationNotFoundError": 404, "DiskPathDoesntExistsError": 409,
          "DiskPathPointsToExistentDirectoryError": 409, "DiskResourceAlreadyExistsError": 409,
          "PreconditionFailedError": 412, "TooManyRequestsError": 429}

MIME = {"txt": ("text/plain", "document"), "jpg": ("image/jpeg", "image"),
        "png": ("image/png", "image"), "pdf": ("application/pdf", "document"),
        "mp3": ("audio/mpeg", "audio"), "mp4": ("video/mp4", "video")}


class DiskError(Exception):
    def __init__(self, name, *args):
        super().__init__(name)
        self.name = name
        self.args_text = args

    def response(self):
        message, description = ERRORS[self.name]
        if self.args_text:
            message = message % self.args_text
            description = description % self.args_text
        return error_reply(self.name, message, description)


def error_reply(name, message, description, status=None):
    return Response.json({"message": message, "description": description, "error": name},
                         status or STATUS[name])


def disk_path(path):
    return "disk:" + path


def trash_path_text(path):
    return "trash:" + path


def parse_path(text, field="path", scheme="disk:"):
    """The canonical "/a/b" form of a "disk:/a/b", "/a/b" or "a/b" path (a path in the Trash
    takes "trash:" as its scheme)."""
    if text is None or text == "":
        raise DiskError("FieldValidationError", field, "This field is required.")
    if text.startswith(scheme):
        text = text[len(scheme):]
    elif re.match(r"^[a-z]+:", text):
        raise DiskError("FieldValidationError", field, "Unsupported path scheme.")
    if not text.startswith("/"):
        text = "/" + text
    parts = [p for p in text.split("/") if p]
    if any(p in (".", "..") for p in parts):
        raise DiskError("FieldValidationError", field, "Path is invalid.")
    return "/" + "/".join(parts)


def parent_of(path):
    return posixpath.dirname(path) or "/"


def name_of(path):
    return "disk" if path == "/" else posixpath.basename(path)


def iso(when):
    return datetime.datetime.fromtimestamp(int(when), datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S+00:00")


def rule_content(rule):
    if "content" in rule:
        return rule["content"].encode("utf-8")
    size = int(rule.get("size", 0))
    return random.Random(rule.get("seed", 0)).randbytes(size)


def parse_fields(text, members):
    """The dotted names of a "fields" value, checked against `members`, those of the
    documented object the route answers (a Resource's "_embedded" is a ResourceList whose
    "items" are Resources)."""
    names = [n.strip() for n in text.split(",") if n.strip()]
    for name in names:
        known = members
        for part in name.split("."):
            if known is None:
                break  # below a member of open shape
            if part not in known:
                raise DiskError("FieldValidationError", "fields",
                                "Unknown field name \"%s\"." % name)
            if part == "_embedded" and known is RESOURCE_FIELDS:
                known = LIST_FIELDS
            elif part == "items" and known is LIST_FIELDS:
                known = RESOURCE_FIELDS
            elif part in OPEN_FIELDS:
                known = None
            else:
                known = set()
    return names


def apply_fields(value, names):
    """`value` reduced to the dotted `names` (a list's elements reduced alike)."""
    if names is None:
        return value
    tree = {}
    for name in names:
        node = tree
        for part in name.split("."):
            node = node.setdefault(part, {})

    def reduce(item, node):
        if isinstance(item, list):
            return [reduce(element, node) for element in item]
        if not isinstance(item, dict) or not node:
            return item
        return {k: reduce(item[k], sub) for k, sub in node.items() if k in item}

    return reduce(value, tree)


def whole(request, name, default, lowest, highest=None):
    text = request.query.get(name)
    if text is None:
        return default
    if not re.fullmatch(r"-?\d+", text):
        raise DiskError("FieldValidationError", name, "Must be an integer.")
    value = int(text)
    if value < lowest or (highest is not None and value > highest):
        bound = "from %d to %d" % (lowest, highest) if highest is not None else \
            "at least %d" % lowest
        raise DiskError("FieldValidationError", name, "Must be %s." % bound)
    return value


def flag(request, name):
    text = request.query.get(name, "false").lower()
    if text not in ("true", "false"):
        raise DiskError("FieldValidationError", name, "Must be true or false.")
    return text == "true"


class Yandex:
    """One account's disk (keyed by path, case-sensitive), Trash, operations and settings."""

    def __init__(self, fake, client_id, client_secret):
        self.fake = fake
        self.lock = threading.RLock()
        self.oauth = oauth_fake.OAuthServer(client_id, client_secret)
        self.oauth.config["refresh_reply_has_refresh_token"] = True
        self.revoke_answer = "ok"
        self.reset()

    def reset(self, now=None):
        with self.lock:
            self.fixed_now = now
            self.account = {"login": "nas.owner", "uid": "1130000057422186",
                            "display_name": "NAS Owner", "unsupported": False}
            self.space = {"total_space": DEFAULT_TOTAL, "used_space": None,
                          "max_file_size": DEFAULT_MAX_FILE_SIZE,
                          "paid_max_file_size": 1099511627776}
            self.revisions = itertools.count(int(self.now() * 1000000))
            self.revision = next(self.revisions)
            when = int(self.now())
            self.entries = {"/": self.new_entry("/", None, when, when)}
            self.trash = {}
            self.operations = {}
            self.async_rule = {"delete": False, "move": False, "polls": 0,
                               "outcome": "success"}
            self.upload_rule = {"accepted": 0, "lookups": 0}
            self.uploads = {}  # key -> {"path", "overwrite", "ticket"}
            self.pending = {}  # path -> {"content", "lookups", "modified"}
            self.links = {}  # key -> {"path", "ticket"}
            self.link_keys = {}  # path -> key
            self.page_size = None
            self.warnings = []
            self.trash_made = when

    def now(self):
        return self.fixed_now if self.fixed_now is not None else time.time()

    # The disk -------------------------------------------------------------------------

    def new_entry(self, path, content, created, modified):
        entry = {"path": path, "folder": content is None, "created": int(created),
                 "modified": int(modified),
                 "resource_id": "%s:%s" % (self.account["uid"], secrets.token_hex(32))}
        if content is not None:
            self.set_content(entry, content)
        else:
            entry["revision"] = self.bump()
        return entry

    def bump(self):
        self.revision = next(self.revisions)
        return self.revision

    def set_content(self, entry, content):
        entry["content"] = content
        entry["size"] = len(content)
        entry["md5"] = hashlib.md5(content).hexdigest()
        entry["sha256"] = hashlib.sha256(content).hexdigest()
        entry["revision"] = self.bump()

    def children(self, path):
        return [e for p, e in self.entries.items() if p != "/" and parent_of(p) == path]

    def below(self, path):
        prefix = path.rstrip("/") + "/"
        return [p for p in self.entries if p.startswith(prefix)]

    def make_folders(self, path):
        parts = [p for p in path.split("/") if p]
        current = ""
        for part in parts:
            current += "/" + part
            entry = self.entries.get(current)
            if entry is None:
                when = self.now()
                self.entries[current] = self.new_entry(current, None, when, when)
            elif not entry["folder"]:
                raise ValueError("a file holds " + current)
        return self.entries[path]

    def put_file(self, path, content, created=None, modified=None):
        self.make_folders(parent_of(path))
        entry = self.entries.get(path)
        when = self.now()
        if entry is not None and entry["folder"]:
            raise ValueError("a folder holds " + path)
        if entry is None:
            entry = self.new_entry(path, content, created or when, modified or when)
            self.entries[path] = entry
        else:
            self.set_content(entry, content)
            entry["modified"] = int(modified or when)
        return entry

    def remove(self, path, permanently):
        moved = [path] + self.below(path)
        if not permanently:
            # The Trash keeps the entries, under their paths relative to the removed one
            # ("" for itself), for a restore to put back.
            name = name_of(path)
            trash_path = "/" + name
            while trash_path in self.trash:
                trash_path = "/%s_%s" % (name, secrets.token_hex(4))
            self.trash[trash_path] = {"origin_path": path, "deleted": int(self.now()),
                                      "entries": {p[len(path):]: self.entries[p]
                                                  for p in moved}}
        for p in moved:
            del self.entries[p]
        self.bump()
        return len(moved)

    def relocate(self, old, new):
        for p in [old] + sorted(self.below(old)):
            entry = self.entries.pop(p)
            entry["path"] = new + p[len(old):]
            self.entries[entry["path"]] = entry
        self.entries[new]["revision"] = self.bump()

    def used_space(self):
        if self.space["used_space"] is not None:
            return int(self.space["used_space"])
        return sum(e.get("size", 0) for e in self.entries.values()) + self.trash_size()

    def trash_size(self):
        return sum(e.get("size", 0) for t in self.trash.values() for e in t["entries"].values())

    def trashed(self, path):
        """(Trash path of the removed resource, its record, the suffix below it) of a path
        in the Trash, or None."""
        for trash_path, item in self.trash.items():
            if path == trash_path or path.startswith(trash_path + "/"):
                suffix = path[len(trash_path):]
                if suffix in item["entries"]:
                    return trash_path, item, suffix
        return None

    def resource(self, request, entry, trashed=None):
        """The Resource of an entry on the disk, or of one in the Trash when `trashed` is
        what trashed() found for it: its path there, where it came from and when it was
        removed, and no download address."""
        path = entry["path"] if trashed is None else trashed[0] + trashed[2]
        value = {"name": name_of(path),
                 "path": disk_path(path) if trashed is None else trash_path_text(path),
                 "type": "dir" if entry["folder"] else "file",
                 "created": iso(entry["created"]), "modified": iso(entry["modified"]),
                 "resource_id": entry["resource_id"], "revision": entry["revision"]}
        if not entry["folder"]:
            mime, media = MIME.get(path.rsplit(".", 1)[-1].lower(),
                                   ("application/octet-stream", "unknown"))
            value.update({"size": entry["size"], "md5": entry["md5"],
                          "sha256": entry["sha256"], "mime_type": mime, "media_type": media,
                          "antivirus_status": "clean"})
            if trashed is None:
                value["file"] = self.download_address(request, path)
        if trashed is not None:
            item = trashed[1]
            value["origin_path"] = disk_path(item["origin_path"] + trashed[2])
            value["deleted"] = iso(item["deleted"])
        return value

    # Requests ---------------------------------------------------------------------------

    def base(self, request):
        return "http://" + (request.header("Host") or "127.0.0.1")

    def api_link(self, request, path, query):
        return {"href": "%s%s?%s" % (self.base(request), path, urllib.parse.urlencode(query)),
                "method": "GET", "templated": False}

    def authorised(self, request):
        value = request.header("Authorization") or ""
        scheme, _, token = value.partition(" ")
        with self.oauth.lock:
            known = self.oauth.access_tokens.get(token.strip())
        if scheme != "OAuth" or known is None or known["expires_at"] < time.time():
            raise DiskError("UnauthorizedError")
        if self.account["unsupported"]:
            raise DiskError("DiskUnsupportedUserAccountTypeError")

    def check_parameters(self, request, route):
        for name in urllib.parse.parse_qs(request.query_string, keep_blank_values=True):
            if name not in ROUTE_PARAMETERS[route]:
                self.warnings.append("%s: unknown parameter %s" % (route, name))

    def api(self, route, handler):
        def handle(request, match):
            try:
                self.authorised(request)
                with self.lock:
                    self.check_parameters(request, route)
                    fields = request.query.get("fields")
                    names = None if fields is None else parse_fields(fields,
                                                                     REPLY_FIELDS[route])
                    response = handler(request, match)
                if names is not None and response.status in (200, 201, 202) and response.body:
                    value = json.loads(response.body)
                    response = Response.json(apply_fields(value, names), response.status)
                return response
            except DiskError as error:
                return error.response()
        return handle

    def disk(self, request, _match):
        return Response.json(self.disk_object())

    def disk_object(self):
        value = {"total_space": int(self.space["total_space"]),
                 "used_space": self.used_space(), "trash_size": self.trash_size(),
                 "is_paid": False, "revision": self.revision,
                 "unlimited_autoupload_enabled": False, "reg_time": iso(1262304000),
                 "system_folders": {"downloads": "disk:/Загрузки/",
                                    "photostream": "disk:/Фотокамера/"},
                 "user": {"uid": self.account["uid"], "login": self.account["login"],
                          "display_name": self.account["display_name"], "country": "ru"}}
        for key in ("max_file_size", "paid_max_file_size"):
            if self.space[key] is not None:
                value[key] = int(self.space[key])
        return value

    def lookup(self, path):
        """The entry at `path`; an accepted upload counts the lookup and may appear."""
        pending = self.pending.get(path)
        if pending is not None:
            if pending["lookups"] > 0:
                pending["lookups"] -= 1
            else:
                self.commit_pending(path)
        return self.entries.get(path)

    def commit_pending(self, path):
        pending = self.pending.pop(path)
        try:
            self.put_file(path, pending["content"])
        except ValueError:
            pass  # the folder went meanwhile: the accepted upload is lost, as a failed one

    def listing(self, request, sort_keys):
        """The "limit", "offset" and "sort" of a folder's listing."""
        limit = whole(request, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT)
        offset = whole(request, "offset", 0, 0)
        sort = request.query.get("sort", "")
        if sort.lstrip("-") not in sort_keys + ("",):
            raise DiskError("FieldValidationError", "sort", "Unknown sort key.")
        return limit, offset, sort

    def embedded(self, listed, items, key, paging, build):
        """The ResourceList of `items` sorted by `key`, one page of them built."""
        limit, offset, sort = paging
        items.sort(key=key, reverse=sort.startswith("-"))
        page = limit if self.page_size is None else min(limit, self.page_size)
        return {"sort": sort, "path": listed, "limit": limit, "offset": offset,
                "total": len(items), "items": [build(i) for i in items[offset:offset + page]]}

    def resources(self, request, _match):
        path = parse_path(request.query.get("path"))
        paging = self.listing(request, SORT_KEYS)
        entry = self.lookup(path)
        if entry is None:
            raise DiskError("DiskNotFoundError")
        value = self.resource(request, entry)
        if entry["folder"]:
            key = paging[2].lstrip("-") or "name"
            value["_embedded"] = self.embedded(
                disk_path(path), self.children(path),
                lambda e: (name_of(e["path"]) if key == "name" else
                           e["path"] if key == "path" else e.get(key, 0)),
                paging, lambda e: self.resource(request, e))
        return Response.json(value)

    def create_folder(self, request, _match):
        path = parse_path(request.query.get("path"))
        existing = self.entries.get(path)
        if existing is not None:
            if existing["folder"]:
                raise DiskError("DiskPathPointsToExistentDirectoryError", disk_path(path))
            raise DiskError("DiskResourceAlreadyExistsError", disk_path(path))
        parent = self.entries.get(parent_of(path))
        if parent is None or not parent["folder"]:
            raise DiskError("DiskPathDoesntExistsError", disk_path(parent_of(path)))
        when = self.now()
        self.entries[path] = self.new_entry(path, None, when, when)
        return Response.json(self.api_link(request, "/v1/disk/resources",
                                           {"path": disk_path(path)}), 201)

    def upload_link(self, request, _match):
        path = parse_path(request.query.get("path"))
        overwrite = flag(request, "overwrite")
        self.check_target(path, overwrite)
        key = secrets.token_hex(16)
        ticket = secrets.token_urlsafe(24)
        self.uploads[key] = {"path": path, "overwrite": overwrite, "ticket": ticket}
        return Response.json({"operation_id": key,
                              "href": "%s/upload-target/%s?ticket=%s" % (self.base(request),
                                                                         key, ticket),
                              "method": "PUT", "templated": False})

    def check_target(self, path, overwrite):
        parent = self.entries.get(parent_of(path))
        if parent is None or not parent["folder"]:
            raise DiskError("DiskPathDoesntExistsError", disk_path(parent_of(path)))
        existing = self.entries.get(path)
        if existing is not None and existing["folder"]:
            raise DiskError("DiskPathPointsToExistentDirectoryError", disk_path(path))
        if existing is not None and not overwrite:
            raise DiskError("DiskResourceAlreadyExistsError", disk_path(path))

    def upload_put(self, request, match):
        with self.lock:
            upload = self.uploads.get(match.group(1))
            if upload is None or request.query.get("ticket") != upload["ticket"]:
                return Response(404, "unknown upload", None, "text/plain")
            limit = self.space["max_file_size"]
            if limit is not None and len(request.body) > int(limit):
                return Response(413, "payload too large", None, "text/plain")
            del self.uploads[match.group(1)]
            try:
                self.check_target(upload["path"], upload["overwrite"])
            except DiskError as error:
                return Response(409, error.name, None, "text/plain")
            if self.upload_rule["accepted"] > 0:
                self.upload_rule["accepted"] -= 1
                if self.upload_rule["lookups"] > 0:
                    self.pending[upload["path"]] = {"content": request.body,
                                                    "lookups": self.upload_rule["lookups"]}
                    return Response(202, b"")
                self.put_file(upload["path"], request.body)
                return Response(202, b"")
            self.put_file(upload["path"], request.body)
            return Response(201, b"")

    def download_address(self, request, path):
        key = self.link_keys.get(path)
        if key is None:
            key = secrets.token_hex(16)
            self.link_keys[path] = key
            self.links[key] = {"path": path, "ticket": secrets.token_urlsafe(24)}
        return "%s/disk-download/%s?ticket=%s" % (self.base(request), key,
                                                   self.links[key]["ticket"])

    def download_link(self, request, _match):
        path = parse_path(request.query.get("path"))
        entry = self.lookup(path)
        if entry is None:
            raise DiskError("DiskNotFoundError")
        if entry["folder"]:
            raise DiskError("FieldValidationError", "path", "A folder cannot be downloaded.")
        return Response.json({"href": self.download_address(request, path), "method": "GET",
                              "templated": False})

    def linked_file(self, request, match):
        link = self.links.get(match.group(1))
        if link is None or request.query.get("ticket") != link["ticket"]:
            return None
        entry = self.entries.get(link["path"])
        return None if entry is None or entry["folder"] else (link, entry)

    def download(self, request, match):
        with self.lock:
            found = self.linked_file(request, match)
            if found is None:
                return Response(404, "not found", None, "text/plain")
            return Response(302, b"", {"Location": "%s/content/%s?ticket=%s" % (
                self.base(request), match.group(1), found[0]["ticket"])})

    def content(self, request, match):
        with self.lock:
            found = self.linked_file(request, match)
            if found is None:
                return Response(404, "not found", None, "text/plain")
            content = found[1]["content"]
        return fake_core.ranged(request, content)

    def start_operation(self, request, kind, change):
        op_id = secrets.token_hex(32)
        self.operations[op_id] = {"kind": kind, "status": "in-progress", "polls": 0,
                                  "left": int(self.async_rule["polls"]),
                                  "outcome": self.async_rule["outcome"], "change": change}
        return Response.json({"href": "%s/v1/disk/operations/%s" % (self.base(request), op_id),
                              "method": "GET", "templated": False}, 202)

    def delete(self, request, _match):
        path = parse_path(request.query.get("path"))
        permanently = flag(request, "permanently")
        force_async = flag(request, "force_async")
        entry = self.entries.get(path)
        if entry is None or path == "/":
            raise DiskError("DiskNotFoundError")
        wanted = request.query.get("md5")
        if wanted is not None and (entry["folder"] or wanted.lower() != entry["md5"]):
            raise DiskError("PreconditionFailedError")
        if (entry["folder"] and self.children(path)) or force_async or \
                self.async_rule["delete"]:
            return self.start_operation(request, "delete",
                                        lambda: self.remove(path, permanently))
        self.remove(path, permanently)
        return Response(204, b"")

    def move(self, request, _match):
        source = parse_path(request.query.get("from"), "from")
        target = parse_path(request.query.get("path"))
        overwrite = flag(request, "overwrite")
        force_async = flag(request, "force_async")
        entry = self.entries.get(source)
        if entry is None or source == "/":
            raise DiskError("DiskNotFoundError")
        parent = self.entries.get(parent_of(target))
        if parent is None or not parent["folder"]:
            raise DiskError("DiskPathDoesntExistsError", disk_path(parent_of(target)))
        if target == source or target.startswith(source + "/"):
            raise DiskError("FieldValidationError", "path",
                            "Cannot move a resource into itself.")
        if target in self.entries and not overwrite:
            raise DiskError("DiskResourceAlreadyExistsError", disk_path(target))

        def change():
            if target in self.entries:
                self.remove(target, True)
            self.relocate(source, target)

        if (entry["folder"] and self.children(source)) or force_async or \
                self.async_rule["move"]:
            return self.start_operation(request, "move", change)
        change()
        return Response.json(self.api_link(request, "/v1/disk/resources",
                                           {"path": disk_path(target)}), 201)

    def operation(self, request, match):
        op_id = match.group(1) or request.query.get("id")
        op = self.operations.get(op_id or "")
        if op is None:
            raise DiskError("DiskOperationNotFoundError")
        op["polls"] += 1
        if op["status"] == "in-progress":
            if op["left"] > 0:
                op["left"] -= 1
            else:
                op["status"] = op["outcome"]
                if op["status"] == "success":
                    try:
                        op["change"]()
                    except (KeyError, ValueError):
                        # What it changes went or was taken while the operation ran.
                        op["status"] = "failed"
        return Response.json({"status": op["status"]})

    # The Trash --------------------------------------------------------------------------

    def trash_list(self, request, _match):
        path = parse_path(request.query.get("path"), scheme="trash:")
        paging = self.listing(request, TRASH_SORT_KEYS)
        if path == "/":
            value = {"name": "trash", "path": "trash:/", "type": "dir",
                     "created": iso(self.trash_made), "modified": iso(self.trash_made)}
            items = [self.resource(request, item["entries"][""], (trash_path, item, ""))
                     for trash_path, item in self.trash.items()]
        else:
            found = self.trashed(path)
            if found is None:
                raise DiskError("DiskNotFoundError")
            trash_path, item, suffix = found
            value = self.resource(request, item["entries"][suffix], found)
            if value["type"] != "dir":
                return Response.json(value)
            items = [self.resource(request, e, (trash_path, item, s))
                     for s, e in item["entries"].items()
                     if s.startswith(suffix + "/") and "/" not in s[len(suffix) + 1:]]
        key = paging[2].lstrip("-") or "name"
        value["_embedded"] = self.embedded(
            trash_path_text(path), items, lambda v: v.get(key, 0 if key == "size" else ""),
            paging, lambda v: v)
        return Response.json(value)

    def still_trashed(self, path, found):
        """What trashed() found at `path` when an operation started, if it is there still."""
        now = self.trashed(path)
        if now is None or now[1] is not found[1]:
            raise KeyError(path)  # restored or removed meanwhile
        return now

    def trash_delete(self, request, _match):
        text = request.query.get("path")
        force_async = flag(request, "force_async")
        path = "/" if text is None or text == "" else parse_path(text, scheme="trash:")
        if path == "/":
            if not self.trash and not force_async:
                return Response(204, b"")
            # Emptying the Trash runs as an operation; what is put there meanwhile stays.
            emptied = list(self.trash)

            def empty():
                for trash_path in emptied:
                    self.trash.pop(trash_path, None)
                self.bump()

            return self.start_operation(request, "trash_delete", empty)
        found = self.trashed(path)
        if found is None:
            raise DiskError("DiskNotFoundError")
        trash_path, item, suffix = found

        def change():
            self.still_trashed(path, found)
            if suffix == "":
                del self.trash[trash_path]
            else:
                for s in [s for s in item["entries"] if s == suffix or
                          s.startswith(suffix + "/")]:
                    del item["entries"][s]
            self.bump()

        if force_async or any(s.startswith(suffix + "/") for s in item["entries"]):
            return self.start_operation(request, "trash_delete", change)
        change()
        return Response(204, b"")

    def restore_conflict(self, target, overwrite):
        """The error name that refuses restoring to `target`, or None."""
        folder = parent_of(target)
        while folder not in self.entries:
            folder = parent_of(folder)  # missing folders are made again
        if not self.entries[folder]["folder"]:
            return "DiskPathDoesntExistsError"
        existing = self.entries.get(target)
        if existing is not None and not overwrite:
            return ("DiskPathPointsToExistentDirectoryError" if existing["folder"] else
                    "DiskResourceAlreadyExistsError")
        return None

    def restore(self, request, _match):
        path = parse_path(request.query.get("path"), scheme="trash:")
        name = request.query.get("name")
        overwrite = flag(request, "overwrite")
        force_async = flag(request, "force_async")
        if name is not None and (name in ("", ".", "..") or "/" in name):
            raise DiskError("FieldValidationError", "name", "Name is invalid.")
        found = None if path == "/" else self.trashed(path)
        if found is None:
            raise DiskError("DiskNotFoundError")
        trash_path, item, suffix = found
        origin = item["origin_path"] + suffix
        target = posixpath.join(parent_of(origin), name) if name else origin
        conflict = self.restore_conflict(target, overwrite)
        if conflict:
            raise DiskError(conflict, disk_path(target))

        def change():
            self.still_trashed(path, found)
            if self.restore_conflict(target, overwrite):
                raise ValueError("taken meanwhile: " + target)
            if target in self.entries:
                self.remove(target, True)
            self.make_folders(parent_of(target))
            for s in [s for s in item["entries"] if s == suffix or s.startswith(suffix + "/")]:
                entry = item["entries"].pop(s)
                entry["path"] = target + s[len(suffix):]
                self.entries[entry["path"]] = entry
            if not item["entries"]:
                del self.trash[trash_path]
            self.entries[target]["revision"] = self.bump()

        if force_async or any(s.startswith(suffix + "/") for s in item["entries"]):
            return self.start_operation(request, "restore", change)
        change()
        return Response.json(self.api_link(request, "/v1/disk/resources",
                                           {"path": disk_path(target)}), 201)

    # Sign-in ------------------------------------------------------------------------------

    def token(self, request, match):
        # Yandex's token endpoint takes no "redirect_uri": a code is good whatever the
        # request says of it, unlike the generic server's RFC check.
        if request.method == "POST":
            form = request.form()
            if form.get("grant_type") == "authorization_code":
                with self.oauth.lock:
                    issued = self.oauth.codes.get(form.get("code", ""))
                if issued is not None:
                    form["redirect_uri"] = issued["redirect_uri"]
                    request.body = urllib.parse.urlencode(form).encode()
        return self.oauth.token(request, match)

    def revoke(self, request, _match):
        if request.method != "POST":
            return Response(405, b"", {"Allow": "POST"})
        form = request.form()
        failure = self.oauth._client(request, form)
        if failure:
            return failure
        token = form.get("access_token")
        with self.oauth.lock:
            known = token in self.oauth.access_tokens
        if not token or not known:
            return self.oauth.error("invalid_request", "unknown or missing access_token")
        if self.revoke_answer != "ok":
            return self.oauth.error(self.revoke_answer, "the token cannot be revoked")
        with self.oauth.lock:
            account = self.oauth.access_tokens.pop(token)["account"]
            for refresh, issued in list(self.oauth.refresh_tokens.items()):
                if issued["account"] == account:
                    del self.oauth.refresh_tokens[refresh]
        return Response.json({"status": "ok"})

    def info(self, request, _match):
        value = request.header("Authorization") or ""
        scheme, _, token = value.partition(" ")
        with self.oauth.lock:
            known = self.oauth.access_tokens.get(token.strip())
        if scheme != "OAuth" or known is None or known["expires_at"] < time.time():
            return Response(401, "OAuth token is invalid or missing", None, "text/plain")
        if request.query.get("format", "json") != "json":
            return Response(400, "format not supported by the fake", None, "text/plain")
        login = self.account["login"]
        return Response.json({"id": self.account["uid"], "login": login,
                              "client_id": self.oauth.client_id,
                              "display_name": self.account["display_name"],
                              "real_name": self.account["display_name"],
                              "first_name": "NAS", "last_name": "Owner",
                              "default_email": login + "@yandex.ru",
                              "emails": [login + "@yandex.ru"],
                              "psuid": "1.AAAAAA.fake.psuid"})

    # Controls ---------------------------------------------------------------------------

    def control(self, handler):
        def handle(request):
            try:
                rule = request.json() or {}
            except ValueError:
                return Response(400, "control body is not JSON", None, "text/plain")
            with self.lock:
                try:
                    return Response.json(handler(rule, request))
                except (KeyError, ValueError, TypeError) as failure:
                    return Response(400, "control refused: %r" % failure, None, "text/plain")
        return handle

    def c_reset(self, rule, _request):
        self.reset(rule.get("now"))
        return {}

    def c_clock(self, rule, _request):
        if "now" in rule:
            self.fixed_now = rule["now"]
        if "advance" in rule:
            self.fixed_now = self.now() + float(rule["advance"])
        return {"now": self.now()}

    def c_account(self, rule, _request):
        for key in ("login", "uid", "display_name"):
            if key in rule:
                self.account[key] = str(rule[key])
        if "unsupported" in rule:
            self.account["unsupported"] = bool(rule["unsupported"])
        return dict(self.account)

    def c_space(self, rule, _request):
        for key in ("total_space", "used_space", "max_file_size", "paid_max_file_size"):
            if key in rule:
                self.space[key] = None if rule[key] is None else int(rule[key])
        return self.disk_object()

    def c_create(self, rule, request):
        path = parse_path(rule["path"])
        if path == "/":
            raise ValueError("the root exists")
        if "count" in rule:
            count = int(rule["count"])
            content = rule_content(rule)
            for i in range(count):
                self.put_file("%s%05d" % (path, i), content)
            return {"created": count}
        if rule.get("type", "file") == "dir":
            return self.resource(request, self.make_folders(path))
        entry = self.put_file(path, rule_content(rule), rule.get("created"),
                              rule.get("modified"))
        return self.resource(request, entry)

    def c_delete(self, rule, _request):
        path = parse_path(rule["path"])
        if path == "/" or path not in self.entries:
            raise ValueError("no such resource " + path)
        return {"deleted": self.remove(path, True)}

    def c_entry(self, rule, request):
        entry = self.entries.get(parse_path(rule["path"]))
        return None if entry is None else self.resource(request, entry)

    def c_content(self, rule, _request):
        entry = self.entries.get(parse_path(rule["path"]))
        if entry is None or entry["folder"]:
            return None
        value = {"size": entry["size"], "md5": entry["md5"]}
        if entry["size"] <= 65536:
            value["content"] = entry["content"].decode("utf-8", "replace")
        return value

    def c_trash(self, _rule, _request):
        return [{"path": trash_path_text(path), "origin_path": disk_path(item["origin_path"]),
                 "type": "dir" if item["entries"][""]["folder"] else "file",
                 "size": sum(e.get("size", 0) for e in item["entries"].values())}
                for path, item in sorted(self.trash.items())]

    def c_async(self, rule, _request):
        for key in ("delete", "move"):
            if key in rule:
                self.async_rule[key] = bool(rule[key])
        if "polls" in rule:
            self.async_rule["polls"] = int(rule["polls"])
        if "outcome" in rule:
            if rule["outcome"] not in ("success", "failed"):
                raise ValueError("outcome is success or failed")
            self.async_rule["outcome"] = rule["outcome"]
        return dict(self.async_rule)

    def c_operations(self, _rule, _request):
        return {op_id: {"kind": op["kind"], "status": op["status"], "polls": op["polls"]}
                for op_id, op in self.operations.items()}

    def c_upload(self, rule, _request):
        for key in ("accepted", "lookups"):
            if key in rule:
                self.upload_rule[key] = int(rule[key])
        return dict(self.upload_rule, pending=sorted(self.pending))

    def c_revoke(self, rule, _request):
        if rule["answer"] not in ("ok", "unsupported_token_type"):
            raise ValueError("answer is ok or unsupported_token_type")
        self.revoke_answer = rule["answer"]
        return {"answer": self.revoke_answer}

    def c_throttle(self, rule, _request):
        retry_after = int(rule.get("retry_after", 1))
        form = rule.get("retry_after_form", "seconds")
        if form not in ("seconds", "date"):
            raise ValueError("retry_after_form is seconds or date")
        message, description = ERRORS["TooManyRequestsError"]
        fault = {k: v for k, v in rule.items() if k not in ("retry_after", "retry_after_form")}
        headers = {"Content-Type": "application/json"}
        if form == "seconds":
            headers["Retry-After"] = str(retry_after)
        else:
            # Named when the reply goes out, from the fake's clock then.
            fault["retry_after_date_in"] = retry_after
        fault.update(status=429, headers=headers,
                     body={"message": message, "description": description,
                           "error": "TooManyRequestsError"})
        with self.fake.lock:
            self.fake.faults.append(fake_core.Fault(fault))
        return fault

    def c_paging(self, rule, _request):
        size = rule.get("page_size")
        self.page_size = None if size is None else int(size)
        return {"page_size": self.page_size}

    def c_warnings(self, rule, _request):
        found = list(self.warnings)
        if rule.get("clear"):
            self.warnings.clear()
        return found


# The write limit ------------------------------------------------------------------------
# The service answers requests that come too fast with 429 TooManyRequestsError and
# "Retry-After"; this block gives the writes one free slot per period. It answers before the
# fault table, so a refused write takes no fault meant for a later one.

WRITE_ROUTES = (("PUT", re.compile(r"/upload-target/[0-9a-f]+")),
                ("PUT", re.compile(re.escape("/v1/disk/resources"))),
                ("DELETE", re.compile(re.escape("/v1/disk/resources"))),
                ("POST", re.compile(re.escape("/v1/disk/resources/move"))),
                ("PUT", re.compile(re.escape("/v1/disk/trash/resources/restore"))),
                ("DELETE", re.compile(re.escape("/v1/disk/trash/resources"))))


def write_record(request):
    """A write's record for the limit's log, or None for a request that is no write."""
    if not any(method == request.method and pattern.fullmatch(request.path)
               for method, pattern in WRITE_ROUTES):
        return None
    return {"method": request.method, "path": request.path}


def too_many_requests(wait):
    message, description = ERRORS["TooManyRequestsError"]
    return {"status": 429,
            "headers": {"Content-Type": "application/json", "Retry-After": str(wait)},
            "body": {"message": message, "description": description,
                     "error": "TooManyRequestsError"}}


def unserved(request):
    return Response.json({"message": "Ресурс не найден.", "description": "Not Found",
                          "error": "NotFoundError"}, 404)


def install(fake, client_id, client_secret):
    service = Yandex(fake, client_id, client_secret)
    fake.clock = service.now
    oauth = service.oauth
    fake.unserved = unserved
    fake.route("GET", re.escape("/authorize"), oauth.authorize)
    fake.route("*", re.escape("/token"), service.token)
    fake.route("*", re.escape("/revoke_token"), service.revoke)
    fake.route("GET", re.escape("/info"), service.info)
    fake.control("oauth/code", oauth.control_code)
    fake.control("oauth/config", oauth.control_config)
    fake.control("oauth/state", oauth.control_state)
    fake.control("oauth/invalidate", oauth.control_invalidate)
    # The name every fake gives it: the access tokens given so far are refused, a refresh
    # gives a good one.
    fake.control("yandex/refuse_token", oauth.control_invalidate)
    fake.route("GET", r"/v1/disk/?", service.api("disk", service.disk))
    fake.route("GET", re.escape("/v1/disk/resources"), service.api("resources",
                                                                    service.resources))
    fake.route("PUT", re.escape("/v1/disk/resources"), service.api("create",
                                                                    service.create_folder))
    fake.route("DELETE", re.escape("/v1/disk/resources"), service.api("delete", service.delete))
    fake.route("GET", re.escape("/v1/disk/resources/upload"),
               service.api("upload", service.upload_link))
    fake.route("GET", re.escape("/v1/disk/resources/download"),
               service.api("download", service.download_link))
    fake.route("POST", re.escape("/v1/disk/resources/move"), service.api("move", service.move))
    fake.route("GET", r"/v1/disk/operations(?:/([0-9a-f]+))?",
               service.api("operation", service.operation))
    fake.route("GET", re.escape("/v1/disk/trash/resources"),
               service.api("trash", service.trash_list))
    fake.route("DELETE", re.escape("/v1/disk/trash/resources"),
               service.api("trash_delete", service.trash_delete))
    fake.route("PUT", re.escape("/v1/disk/trash/resources/restore"),
               service.api("restore", service.restore))
    fake.route("PUT", r"/upload-target/([0-9a-f]+)", service.upload_put)
    fake.route("GET", r"/disk-download/([0-9a-f]+)", service.download)
    fake.route("GET", r"/content/([0-9a-f]+)", service.content)
    for name in ("reset", "clock", "account", "space", "create", "delete", "entry", "content",
                 "trash", "async", "operations", "upload", "revoke", "throttle", "paging",
                 "warnings"):
        fake.control("yandex/" + name, service.control(getattr(service, "c_" + name)))
    write_limit = fake_core.WriteLimit(service.now, write_record, too_many_requests)
    fake.take_fault = write_limit.hook(fake.take_fault)
    fake.control("yandex/write_limit", service.control(write_limit.c_write_limit))
    return service


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="fake-client")
    parser.add_argument("--client-secret", default="fake-client-secret")
    args = parser.parse_args()
    fake = fake_core.FakeServer("yandex")
    install(fake, args.client_id, args.client_secret)
    fake.serve_forever()


if __name__ == "__main__":
    main()
