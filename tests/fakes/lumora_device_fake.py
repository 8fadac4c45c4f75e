"""The web server of another storage device of the maker's line, as a Lumora connection
and the device-address manager reach it. One process is one address of the device: start
it once per candidate address, on HTTP or HTTPS (the listener's options of fake_core), and
optionally with a second, HTTPS listener of the same device (same accounts, same log):

  lumora_device_fake.py [--passport P] [--hostname H] [--account NAME:PASSWORD]...
                        [--disabled NAME]... [--verify-code NAME:CODE]...
                        [--https-cert F --https-key F [--https-port N]]
                        [--redirect port|no_port|no_slash] [--redirect-header NAME]
                        [--tls-cert F --tls-key F] [--bind A] [--port N]

  --account       an account of the device and its password (repeatable).
  --disabled      that account is disabled: a right password gets error 5002.
  --verify-code   that account signs in only with this two-step code.
  --hostname      the device's host name in a sign-in reply (default "lumora-device").
  --https-cert/--https-key/--https-port
                  the second listener, HTTPS on the bind address; its port is told by
                  GET /_control/ports.
  --redirect      a sign-in on a plain-HTTP listener answers 301 towards the https port
                  (needs the second listener), with a Location of the given form:
                    port      "https://<bind>:<https port>/portal/apis/login.cgi"
                    no_port   "https://<bind>/portal/apis/login.cgi"
                    no_slash  "https://<bind>:<https port>"  (nothing after the host)
  --redirect-header  the redirect's header name as sent (default "Location"; "location"
                  or "LOCATION" test a client that compares names exactly).

Every value of a query or a form is decoded as a CGI program decodes it ("+" is a blank,
"%2B" a plus). Each request's log entry (GET /_control/requests) gains "query_pairs" and
"form_pairs", the decoded name-value pairs in the order sent (a repeated name shows twice),
and "act", the act served.

  GET  /portal/apis/login.cgi?act=identify&message=M
        the identity probe: {"result": <the passport>}; the message as it arrived is kept
        (GET /_control/identified).
  POST /portal/apis/login.cgi  form act=login&account=A&password=P[&verifycode=C]&...
        403 while blocked; 301 by --redirect; an unknown account or a wrong password
        {"success": false, "error_code": 5001}; a disabled account 5002; a missing or wrong
        two-step code {"success": false, "error_code": 5003, "need-verify-code": true};
        else {"success": true, "sid", "account" (as the device spells it: accounts match
        without regard to letter case), "hostname"}.
  GET  /portal/apis/backupRestore/lumora.cgi?act=device_login&sid&device_name&device_type
        registers the calling device: {"success": true, "task_id", "device_info":
        {"client_id", "device_name", "device_type"}}; an unknown sid error 5000.
  GET  .../lumora.cgi?act=device_logout&client_id&user    forgets the registration.
  The service acts, each with "client_id" and "user" of a registration (else error 5000
  "invalid client"), on the device's store (see The store below):
    lumora.cgi:        list_change (next_page, limit), list_log (page, limit), list_folder
                       (uid, start, limit, recursive), get_user_info, get_file_metadata
                       (uid), delete (uid, real_delete, version), create_folder (parent,
                       name), update_matadata (request_values {"file": {...}},
                       [conflict_act]), download (uid, recycle_bin, version)
    lumora_upload.cgi: create_upload_session, append_upload_session (PUT; session_id,
                       offset, closed; body: the chunk), finish_upload_session
                       (request_values {"cursor": {"session_id", "offset"}, "commit"})
  Another act answers 404 {"success": false, "error_code": 404} and is marked unserved. A
  parameter that an act does not define is answered as usual and kept as a warning
  (lumora/warnings).

The store. Entries are file entries {"type" ("file", "folder", or another kind such as
"link"), "hash" (lower-case MD5 hex of a file, "" for anything else), "uid", "name", "size",
"modifiedtime", "version_time" (the time of the last write), "deleted", "version",
"parent"}; the top folder has uid "1" and parent "". Every write (content, name, place,
time, delete) raises the entry's version by one and adds a row to the change log, whose
rows carry consecutive task versions from 1. Names are compared without case within a
folder and kept as given (not normalised). A deleted entry stays as a tombstone: its uid
answers "get_file_metadata" with "deleted" true, it shows in the change feed, and it is no
longer listed, downloaded, written or used as a parent. Deleting a folder deletes what is
below it, each entry with its own row.

  list_folder     the live children, ordered by name without case, from index "start"; at
                  most "limit" (default 1000; lumora/paging caps it) a page:
                  {"data", "has_more", "next" (only when "has_more")}
  list_log        the log's rows newest first, page "page" (from 1) of "limit":
                  {"data": [{"task_version", "uid"}], "total"}; an empty log gives []
  list_change     the entries (as they are now) of the rows after task version
                  "next_page", at most "limit" (default 3000): {"changes", "next_page"
                  (the last row's task version, or the one asked when there is none)}; a
                  "next_page" below the oldest version held (lumora/expire) or above the
                  newest: 5007
  get_file_metadata  the entry and "success" true
  create_folder   the new folder's entry; a taken name 5008 "add file fail! (-17)"
  update_matadata moves or renames {"file": {"uid", "version", "name", "parent",
                  "modifiedtime"}} (absent members keep the entry's): {"file": entry}; a
                  "version" that is not the entry's 5011, a taken name 5008, a folder into
                  itself 5010; "conflict_act" is not read
  delete          {"file": the tombstone}; a "version" that is not the entry's 5011; a
                  delete of a tombstone answers it again; "real_delete" is not read (there
                  is no recycle bin); the top folder 5010
  create_upload_session  {"session_id"}
  append_upload_session  writes the body at "offset" (what lay from there on is replaced:
                  a chunk sent again after a lost reply is taken), "closed" "1" marks the
                  last chunk; an offset past the bytes held, or one at their end after the
                  last chunk: 5016
  finish_upload_session  "cursor" "offset" must be the bytes held, and a session that got
                  chunks must be closed (else 5016); "commit" {"type": "add", "parent",
                  "name", "modifiedtime", "auto_rename"} makes a file (a taken name 5008;
                  "auto_rename" is not read) and {"type": "update", "uid", "version",
                  "name", "modifiedtime"} gives the file the content, the name and the time
                  (a "version" that is not the entry's 5011); answered with the entry
  download        the file's content; a single "Range" is honoured (206 with
                  "Content-Range", fake_core.ranged; a fault "ignore_range" gives 200 with
                  the whole file); a "version" that is not the entry's 409, a folder 400, a
                  deleted or unknown uid 404, each with {"success": false, "error": {"code",
                  "message"}}

Errors of the service acts are {"success": false, "error_code", "error_msg"} with status
200: 5000 invalid client, 5007 cursor no longer held, 5008 name taken, and this fake's own
choices, as no public text names them: 5010 a bad or missing parameter, 5011 a version
that is not the entry's, 5012 a uid never issued (or a deleted entry where a live one is
needed: a parent, an entry to move or update), 5013 an unknown upload session, 5016 an
offset that does not fit.

Controls:
  POST /_control/passport {"passport": P}        the passport from now on.
  GET  /_control/identified                      every identity probe so far, oldest first:
                                                 [{"message": decoded, "raw": the query as
                                                 sent}]; DELETE clears it.
  POST /_control/accounts {"account", "password", "disabled": false, "verify_code": null}
                                                 adds or replaces an account.
  POST /_control/blocked {"blocked": true}       the sign-in answers 403 while set.
  POST /_control/redirect {"form": "port"|"no_port"|"no_slash"|"off", "header": "Location",
                           "location": text}     the redirect from now on; "location", when
                                                 given, is sent as it stands.
  POST /_control/reply {"act": A, "status": 200, "body": JSON or text, "times": 0}
                                                 act A (also "login", "device_login")
                                                 answers this from now on ("times" > 0: for
                                                 that many requests); the request is logged
                                                 and checked for nothing. DELETE clears all.
  GET  /_control/registrations                   [{"account", "task_id", "client_id",
                                                 "device_name", "device_type"}], oldest
                                                 first; POST {"account", "client_id",
                                                 "task_id"} adds one; DELETE clears them.
  GET  /_control/ports                           {"http": N or null, "https": N or null}.
  GET  /_control/entries                         the store's entries by uid.
  The reply control also takes "uid" (only requests of that uid) and "skip" (that many
  matching requests pass first): {"act": "delete", "body": {"success": false, "error_code":
  5020}} answers an act with the device's refusal.

Controls of the store (POST /_control/lumora/<name>, JSON bodies; 400 for one they cannot
follow), as another client of the device changes it:
  reset    {"now": seconds (optional)}: an empty store, log, sessions, paging, touches,
           warnings and replies; accounts and registrations stay
  clock    {"now": seconds | null (real time), "advance": seconds}: the time of writes
           from then on; answered {"now"}
  create   {"parent" (default "1"), "name", "type" ("file", "folder" or another kind),
           "content" (text) or "size" and "seed" (a byte pattern), "modifiedtime"}: the new
           entry; with "count": n, n files named "name" and a five-digit number
  edit     {"uid", "content" or "size"/"seed", "modifiedtime" (default now)}: new content
  move     {"uid", "name", "parent"} (either may be absent): the moved entry
  remove   {"uid"}: deletes it (a tombstone), as another client does
  entry    {"uid"}: the entry (tombstones too), null for an unknown uid
  content  {"uid"}: {"size", "md5", "content" (text, up to 64 KiB)}, null for no file
  expire   {"through": task version (optional)}: drops the log rows up to it; without it
           every cursor handed out so far stops being held; answered {"floor",
           "task_version"}
  paging   {"page_size": n | null}: at most n entries in a "list_folder" page
  touch    {"uid", "after": act (default "download"), "skip": n, "content"/"size"}: once a
           request of that act for that uid has been answered (after `skip` more), the
           entry gets a new version (and the content, when given), as another client's
           write between two requests of a download
  sessions {}: {"<session id>": {"size", "closed"}} of the open upload sessions
  warnings {"clear": bool}: [{"act", "parameters"}] of parameters no act defines


Faults come from fake_core's table: a reply cut after n bytes ("drop_after"), a stall
("stall_after", "stall"), a delay, a download that ignores "Range" ("ignore_range"), any
status and body; match an act with "query": {"act": ..., "uid": ...}. The request log too.
"""

import argparse
import itertools
import json
import secrets
import threading
import time
import urllib.parse

import fake_core
from fake_core import Response

LOGIN_PATH = r"/portal/apis/login\.cgi"
SERVICE_PATH = r"/portal/apis/backupRestore/lumora\.cgi"
UPLOAD_PATH = r"/portal/apis/backupRestore/lumora_upload\.cgi"
ROOT_UID = "1"


def decoded_pairs(text, errors="replace"):
    return urllib.parse.parse_qsl(text, keep_blank_values=True, errors=errors)


def is_text(value):
    """Whether a decoded value was UTF-8 (surrogateescape keeps other bytes apart)."""
    try:
        value.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def last_values(pairs):
    return {name: value for name, value in pairs}


def failure(code, message=None, status=200):
    body = {"success": False, "error_code": code}
    if message is not None:
        body["error_msg"] = message
    return Response.json(body, status)


# Error codes. 5000, 5007 and 5008 are the device's (a client that is no longer registered,
# a change cursor the device no longer holds, a name that is taken, with the device's
# message "add file fail! (-17)"); the others are this fake's choice, as no public text
# names them.
INVALID_CLIENT = 5000
CURSOR_GONE = 5007
NAME_EXISTS = 5008
BAD_PARAMETER = 5010
VERSION_CONFLICT = 5011
UNKNOWN_ID = 5012
UNKNOWN_SESSION = 5013
OFFSET_MISMATCH = 5016

IDENTITY = {"act", "client_id", "user"}
ACT_PARAMETERS = {
    "list_change": {"next_page", "limit"},
    "list_log": {"page", "limit"},
    "list_folder": {"uid", "start", "limit", "recursive"},
    "get_user_info": set(),
    "get_file_metadata": {"uid"},
    "delete": {"uid", "real_delete", "version"},
    "create_folder": {"parent", "name"},
    "update_matadata": {"request_values", "conflict_act"},
    "download": {"uid", "recycle_bin", "version"},
    "create_upload_session": set(),
    "append_upload_session": {"session_id", "offset", "closed"},
    "finish_upload_session": {"request_values"},
    "device_logout": set(),
}


class Refusal(Exception):
    """An act the device refuses: {"success": false, "error_code", "error_msg"}."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def number(fields, name, default=None, least=0):
    value = fields.get(name)
    if value in (None, "") and default is not None:
        return default
    try:
        result = int(value)
    except (TypeError, ValueError):
        raise Refusal(BAD_PARAMETER, "\"%s\" is no number" % name)
    if result < least:
        raise Refusal(BAD_PARAMETER, "\"%s\" is out of range" % name)
    return result


def json_param(fields, name):
    try:
        value = json.loads(fields.get(name, ""))
    except ValueError:
        value = None
    if not isinstance(value, dict):
        raise Refusal(BAD_PARAMETER, "\"%s\" is no JSON object" % name)
    return value


def download_failure(status, code, message):
    """A refused download: an HTTP error status with the device's error object."""
    return Response.json({"success": False, "error": {"code": code, "message": message}},
                         status)


class DeviceTree(fake_core.Tree):
    """fake_core's tree as the device keeps it: numeric uids with the top folder "1", a
    version ("rev") that every write raises, deleted entries kept as tombstones (their
    uid still answers, with "deleted" true), names compared without case within a folder,
    and a change log of (task version, uid) rows. Rows up to `floor` are dropped: a cursor
    below it is no longer held."""

    def __init__(self, now):
        super().__init__()
        self.now = now
        self._ids = itertools.count(int(ROOT_UID) + 1)
        self.root_id = ROOT_UID
        self.entries = {ROOT_UID: self._make(ROOT_UID, "", "", "folder", None, now())}
        self.task_version = 0
        self.floor = 0

    def _make(self, uid, name, parent, kind, content, mtime):
        entry = {"id": uid, "name": name, "parent": parent, "folder": kind == "folder",
                 "kind": kind, "rev": 1, "mtime": mtime, "version_time": self.now(),
                 "deleted": False}
        self._set_content(entry, content if kind == "file" else b"")
        return entry

    def _log(self, entry_id, removed=False):
        self.task_version += 1
        self.changes.append((self.task_version, entry_id))

    def cursor(self):
        with self.lock:
            return self.task_version

    def expire(self, through=None):
        """Drops the log rows up to task version `through` (None: every row so far; a row
        of no entry then marks where the log starts again, so that a client that asks
        for the newest row gets a cursor that is held)."""
        with self.lock:
            if through is None or through >= self.task_version:
                self._log(None)
                through = self.task_version
            self.floor = max(self.floor, through)
            self.changes = [row for row in self.changes if row[0] >= self.floor]

    def child(self, parent_id, name):
        folded = name.casefold()
        with self.lock:
            for entry in self.entries.values():
                if (entry["parent"] == parent_id and not entry["deleted"]
                        and entry["name"].casefold() == folded):
                    return entry
            return None

    def children(self, parent_id):
        with self.lock:
            return sorted((e for e in self.entries.values()
                           if e["parent"] == parent_id and not e["deleted"]),
                          key=lambda e: (e["name"].casefold(), e["name"], int(e["id"])))

    def within(self, uid, folder_id):
        """Whether `uid` is `folder_id` or lies below it."""
        with self.lock:
            while uid:
                if uid == folder_id:
                    return True
                uid = self.entries[uid]["parent"]
            return False

    def add(self, parent_id, name, content=None, mtime=None, kind=None):
        """Adds a file (bytes content), a folder (content None) or an entry of another
        kind (`kind`, e.g. "link")."""
        kind = kind or ("folder" if content is None else "file")
        with self.lock:
            entry = self._make(str(next(self._ids)), name, parent_id, kind, content,
                               self.now() if mtime is None else mtime)
            self.entries[entry["id"]] = entry
            self._log(entry["id"])
            return entry

    def update(self, entry_id, content=None, name=None, parent_id=None, mtime=None):
        with self.lock:
            entry = super().update(entry_id, content, name, parent_id, mtime)
            entry["version_time"] = self.now()
            return entry

    def remove(self, entry_id):
        with self.lock:
            for child in self.children(entry_id):
                self.remove(child["id"])
            entry = self.entries[entry_id]
            entry["deleted"] = True
            entry["rev"] += 1
            entry["version_time"] = self.now()
            self._log(entry_id)

    @staticmethod
    def public(entry):
        """The file entry as the device sends it."""
        return {"type": entry["kind"], "hash": entry["md5"] if entry["kind"] == "file" else "",
                "uid": entry["id"], "name": entry["name"], "size": entry["size"],
                "modifiedtime": entry["mtime"], "version_time": entry["version_time"],
                "deleted": entry["deleted"], "version": entry["rev"],
                "parent": entry["parent"]}


class Device:
    def __init__(self, fake, args):
        self.fake = fake
        self.lock = threading.Lock()
        self.passport = args.passport
        self.hostname = args.hostname
        self.identified = []
        self.accounts = {}  # lower-case name -> {"account", "password", "disabled", "code"}
        for item in args.account:
            name, _, password = item.partition(":")
            self.accounts[name.lower()] = {"account": name, "password": password,
                                           "disabled": False, "verify_code": None}
        for name in args.disabled:
            self.accounts[name.lower()]["disabled"] = True
        for item in args.verify_code:
            name, _, code = item.partition(":")
            self.accounts[name.lower()]["verify_code"] = code
        self.blocked = False
        self.redirect = {"form": args.redirect or "off", "header": args.redirect_header,
                         "location": None}
        self.replies = {}  # act -> {"status", "body", "times"}
        self.sids = {}  # sid -> account
        self.registrations = []
        self.bind = "127.0.0.1"
        self.fixed_now = None  # None: real time
        self.tree = fake.tree = DeviceTree(self.now)
        self.sessions = {}  # session id -> {"content", "closed", "appended"}
        self.page_size = None  # at most this many entries in a folder page
        self.touches = []  # armed version changes, see control_touch
        self.warnings = []  # parameters that an act does not define

    # Requests -----------------------------------------------------------------------

    def _decode(self, request):
        query = decoded_pairs(request.query_string)
        form = []
        if request.method in ("POST",) and request.body:
            form = decoded_pairs(request.body.decode("utf-8", "replace"))
        # Bytes that are no UTF-8 stay apart in the fields, so that a name made of them is
        # refused rather than stored with replacement characters.
        fields = last_values(decoded_pairs(request.query_string, "surrogateescape"))
        fields.update(last_values(form))
        entry = getattr(request, "log_entry", None)
        act = fields.get("act", "")
        if entry is not None:
            with self.fake.lock:
                entry["query_pairs"] = [list(p) for p in query]
                entry["form_pairs"] = [list(p) for p in form]
                entry["act"] = act
        return act, fields

    def _set_reply(self, act, fields):
        with self.lock:
            rule = self.replies.get(act)
            if rule is None or (rule["uid"] is not None and fields.get("uid") != rule["uid"]):
                return None
            if rule["skip"] > 0:
                rule["skip"] -= 1
                return None
            if rule["times"] > 0:
                rule["times"] -= 1
                if rule["times"] == 0:
                    del self.replies[act]
        body = rule["body"]
        if isinstance(body, str):
            return Response(rule["status"], body, None, "application/json")
        return Response.json(body, rule["status"])

    def _unknown_act(self, request):
        self.fake.mark_unserved(request)
        return failure(404, "unknown act", 404)

    def login_cgi(self, request, _match):
        act, fields = self._decode(request)
        if act == "identify" and request.method == "GET":
            with self.lock:
                self.identified.append({"message": fields.get("message"),
                                        "raw": request.query_string})
                return Response.json({"result": self.passport})
        if act != "login" or request.method != "POST":
            return self._unknown_act(request)
        with self.lock:
            blocked = self.blocked
        if blocked:
            return Response.json({"success": False, "error_code": 403}, 403)
        redirect = self._redirect(request)
        if redirect is not None:
            return redirect
        reply = self._set_reply("login", fields)
        if reply is not None:
            return reply
        return self._sign_in(fields)

    def _redirect(self, request):
        with self.lock:
            rule = dict(self.redirect)
            https_port = self.ports()["https"]
        if rule["form"] == "off" or getattr(request.listener, "is_https", False):
            return None
        location = rule["location"]
        if location is None:
            host = self.bind
            if rule["form"] == "port":
                location = "https://%s:%s/portal/apis/login.cgi" % (host, https_port)
            elif rule["form"] == "no_port":
                location = "https://%s/portal/apis/login.cgi" % host
            else:
                location = "https://%s:%s" % (host, https_port)
        return Response(301, b"", {rule["header"]: location}, "text/html")

    def _sign_in(self, fields):
        name = fields.get("account", "")
        with self.lock:
            account = self.accounts.get(name.lower())
            if account is None or account["password"] != fields.get("password"):
                return failure(5001)
            if account["disabled"]:
                return failure(5002)
            code = account["verify_code"]
            if code is not None and fields.get("verifycode") != code:
                return Response.json({"success": False, "error_code": 5003,
                                      "need-verify-code": True})
            sid = secrets.token_hex(16)
            self.sids[sid] = account["account"]
            return Response.json({"success": True, "sid": sid, "account": account["account"],
                                  "hostname": self.hostname})

    def service_cgi(self, request, _match):
        act, fields = self._decode(request)
        reply = self._set_reply(act, fields)
        if reply is not None:
            return reply
        if act == "device_login":
            return self._device_login(fields)
        handler = {
            "device_logout": self._device_logout,
            "list_change": self._list_change,
            "list_log": self._list_log,
            "list_folder": self._list_folder,
            "get_user_info": self._get_user_info,
            "get_file_metadata": self._get_file_metadata,
            "delete": self._delete,
            "create_folder": self._create_folder,
            "update_matadata": self._update_matadata,
            "download": self._download,
        }.get(act)
        if handler is None or request.method != "GET":
            return self._unknown_act(request)
        return self._as_client(fields, handler, request)

    def upload_cgi(self, request, _match):
        act, fields = self._decode(request)
        reply = self._set_reply(act, fields)
        if reply is not None:
            return reply
        handler = {
            "create_upload_session": self._create_upload_session,
            "append_upload_session": self._append_upload_session,
            "finish_upload_session": self._finish_upload_session,
        }.get(act)
        expected = "PUT" if act == "append_upload_session" else "GET"
        if handler is None or request.method != expected:
            return self._unknown_act(request)
        return self._as_client(fields, handler, request)

    def _as_client(self, fields, handler, request):
        with self.lock:
            known = any(r["client_id"] == fields.get("client_id") and
                        r["account"].lower() == fields.get("user", "").lower()
                        for r in self.registrations)
            if not known:
                return failure(INVALID_CLIENT, "invalid client")
            act = fields.get("act")
            unknown = set(fields) - IDENTITY - ACT_PARAMETERS.get(act, set())
            if unknown:
                self.warnings.append({"act": act, "parameters": sorted(unknown)})
            try:
                response = handler(fields, request)
            except Refusal as refusal:
                return failure(refusal.code, refusal.message)
            self._touch(act, fields.get("uid"))
            return response

    def _touch(self, act, uid):
        """Carries out the armed version changes that wait for this act on this uid."""
        for touch in list(self.touches):
            if touch["act"] != act or touch["uid"] != uid:
                continue
            if touch["skip"] > 0:
                touch["skip"] -= 1
                continue
            self.touches.remove(touch)
            entry = self.tree.entries.get(uid)
            if entry is not None and not entry["deleted"]:
                self.tree.update(uid, content=touch["content"])

    # Registration -------------------------------------------------------------------

    def _device_login(self, fields):
        with self.lock:
            account = self.sids.pop(fields.get("sid"), None)
            if account is None:
                return failure(5000, "invalid sid")
            registration = {"account": account, "task_id": secrets.token_hex(8),
                            "client_id": secrets.token_hex(20),
                            "device_name": fields.get("device_name", ""),
                            "device_type": fields.get("device_type", "")}
            self.registrations.append(registration)
            return Response.json({"success": True, "task_id": registration["task_id"],
                                  "device_info": {
                                      "client_id": registration["client_id"],
                                      "device_name": registration["device_name"],
                                      "device_type": registration["device_type"]}})

    def _device_logout(self, fields, _request):
        self.registrations = [r for r in self.registrations
                              if r["client_id"] != fields.get("client_id")]
        return Response.json({"success": True})

    # The store (handlers run under the lock) ----------------------------------------

    def now(self):
        return int(self.fixed_now if self.fixed_now is not None else time.time())

    def _entry(self, uid):
        """The entry `uid` names, tombstones included; refuses an id never issued."""
        entry = self.tree.entries.get(uid or "")
        if entry is None:
            raise Refusal(UNKNOWN_ID, "no such entry")
        return entry

    def _live(self, uid, kind=None):
        entry = self._entry(uid)
        if entry["deleted"]:
            raise Refusal(UNKNOWN_ID, "entry is deleted")
        if kind is not None and entry["kind"] != kind:
            raise Refusal(BAD_PARAMETER, "not a " + kind)
        return entry

    def _folder(self, uid):
        return self._live(uid, "folder")

    def _check_version(self, entry, version):
        if version is None or version == "":
            return
        try:
            asked = int(version)
        except (TypeError, ValueError):
            raise Refusal(BAD_PARAMETER, "version is no number")
        if asked != entry["rev"]:
            raise Refusal(VERSION_CONFLICT, "version conflict")

    def _free_name(self, parent, name, moving=None):
        if (not isinstance(name, str) or name in ("", ".", "..") or "/" in name
                or not is_text(name)):
            raise Refusal(BAD_PARAMETER, "invalid name")
        other = self.tree.child(parent["id"], name)
        if other is not None and other is not moving:
            raise Refusal(NAME_EXISTS, "add file fail! (-17)")

    def _list_change(self, fields, _request):
        start = number(fields, "next_page")
        limit = number(fields, "limit", 3000, 1)
        tree = self.tree
        if start < tree.floor or start > tree.task_version:
            raise Refusal(CURSOR_GONE, "task version %d is no longer kept" % start)
        rows = [row for row in tree.changes if row[0] > start][:limit]
        changes = [tree.public(tree.entries[uid]) for _, uid in rows if uid is not None]
        return Response.json({"success": True, "changes": changes,
                              "next_page": rows[-1][0] if rows else start})

    def _list_log(self, fields, _request):
        page = number(fields, "page", 1, 1)
        limit = number(fields, "limit", 100, 1)
        rows = list(reversed(self.tree.changes))[(page - 1) * limit:page * limit]
        data = [{"task_version": version, "uid": uid} if uid is not None
                else {"task_version": version} for version, uid in rows]
        return Response.json({"success": True, "data": data,
                              "total": len(self.tree.changes)})

    def _list_folder(self, fields, _request):
        folder = self._folder(fields.get("uid"))
        start = number(fields, "start", 0)
        limit = number(fields, "limit", 1000, 1)
        if self.page_size is not None:
            limit = min(limit, self.page_size)
        children = self.tree.children(folder["id"])
        page = children[start:start + limit]
        reply = {"success": True, "data": [self.tree.public(e) for e in page],
                 "has_more": start + limit < len(children)}
        if reply["has_more"]:
            reply["next"] = start + limit
        return Response.json(reply)

    def _get_user_info(self, _fields, _request):
        used = sum(e.get("size", 0) for e in self.tree.entries.values() if not e["deleted"])
        quota = 1 << 40
        return Response.json({"success": True, "quota": quota, "used": used,
                              "free": quota - used})

    def _get_file_metadata(self, fields, _request):
        return Response.json(dict(self.tree.public(self._entry(fields.get("uid"))),
                                  success=True))

    def _delete(self, fields, _request):
        entry = self._entry(fields.get("uid"))
        if entry["id"] == ROOT_UID:
            raise Refusal(BAD_PARAMETER, "the top folder stays")
        if not entry["deleted"]:
            self._check_version(entry, fields.get("version"))
            self.tree.remove(entry["id"])
        # A delete of what is already gone answers its tombstone again.
        return Response.json({"success": True, "file": self.tree.public(entry)})

    def _create_folder(self, fields, _request):
        parent = self._folder(fields.get("parent"))
        name = fields.get("name", "")
        self._free_name(parent, name)
        entry = self.tree.add(parent["id"], name, mtime=self.now())
        return Response.json(dict(self.tree.public(entry), success=True))

    def _update_matadata(self, fields, _request):
        change = json_param(fields, "request_values").get("file")
        if not isinstance(change, dict):
            raise Refusal(BAD_PARAMETER, "request_values holds no \"file\"")
        entry = self._live(str(change.get("uid", "")))
        if entry["id"] == ROOT_UID:
            raise Refusal(BAD_PARAMETER, "the top folder stays")
        self._check_version(entry, change.get("version"))
        parent = self._folder(str(change.get("parent") or entry["parent"]))
        if self.tree.within(parent["id"], entry["id"]):
            raise Refusal(BAD_PARAMETER, "a folder cannot move into itself")
        name = change.get("name") or entry["name"]
        self._free_name(parent, name, moving=entry)
        mtime = change.get("modifiedtime")
        self.tree.update(entry["id"], name=name, parent_id=parent["id"],
                         mtime=None if mtime is None else int(mtime))
        return Response.json({"success": True, "file": self.tree.public(entry)})

    def _download(self, fields, request):
        uid = fields.get("uid", "")
        entry = self.tree.entries.get(uid)
        if entry is None or entry["deleted"]:
            return download_failure(404, "FileNotFound", "no such file")
        if entry["kind"] != "file":
            return download_failure(400, "NotAFile", "not a file")
        version = fields.get("version")
        if version not in (None, "") and version != str(entry["rev"]):
            return download_failure(409, "VersionChanged", "version %s is gone" % version)
        return fake_core.ranged(request, entry["content"])

    def _create_upload_session(self, _fields, _request):
        session = secrets.token_hex(12)
        self.sessions[session] = {"content": bytearray(), "closed": False, "appended": False}
        return Response.json({"success": True, "session_id": session})

    def _session(self, session_id):
        session = self.sessions.get(session_id or "")
        if session is None:
            raise Refusal(UNKNOWN_SESSION, "no such session")
        return session

    def _append_upload_session(self, fields, request):
        session = self._session(fields.get("session_id"))
        offset = number(fields, "offset")
        content = session["content"]
        # A chunk goes where its offset says: one sent again after a lost reply overwrites
        # what its first sending left, a gap is refused.
        if offset > len(content) or (session["closed"] and offset >= len(content)):
            raise Refusal(OFFSET_MISMATCH, "offset mismatch")
        del content[offset:]
        content.extend(request.body)
        session["appended"] = True
        session["closed"] = fields.get("closed") == "1"
        return Response.json({"success": True})

    def _finish_upload_session(self, fields, _request):
        values = json_param(fields, "request_values")
        cursor, commit = values.get("cursor"), values.get("commit")
        if not isinstance(cursor, dict) or not isinstance(commit, dict):
            raise Refusal(BAD_PARAMETER, "request_values needs \"cursor\" and \"commit\"")
        session = self._session(cursor.get("session_id"))
        content = session["content"]
        if cursor.get("offset") != len(content) or (session["appended"]
                                                    and not session["closed"]):
            raise Refusal(OFFSET_MISMATCH, "offset mismatch")
        mtime = commit.get("modifiedtime")
        mtime = self.now() if mtime is None else int(mtime)
        if commit.get("type") == "update":
            entry = self._live(str(commit.get("uid", "")), "file")
            self._check_version(entry, commit.get("version"))
            name = commit.get("name") or entry["name"]
            self._free_name(self.tree.entries[entry["parent"]], name, moving=entry)
            self.tree.update(entry["id"], content=bytes(content), name=name, mtime=mtime)
        elif commit.get("type") == "add":
            parent = self._folder(str(commit.get("parent", "")))
            self._free_name(parent, commit.get("name"))
            entry = self.tree.add(parent["id"], commit["name"], bytes(content), mtime)
        else:
            raise Refusal(BAD_PARAMETER, "commit type is add or update")
        del self.sessions[cursor["session_id"]]
        return Response.json(dict(self.tree.public(entry), success=True))

    # Controls -----------------------------------------------------------------------

    def control_passport(self, request):
        value = (request.json() or {}).get("passport")
        if not isinstance(value, str):
            return Response.json({"error": "\"passport\" must be a string"}, 400)
        with self.lock:
            self.passport = value
        return Response.json({"passport": "set"})

    def control_identified(self, request):
        with self.lock:
            if request.method == "DELETE":
                self.identified.clear()
            return Response.json(list(self.identified))

    def control_accounts(self, request):
        value = request.json() or {}
        name = value.get("account")
        if not isinstance(name, str) or not isinstance(value.get("password"), str):
            return Response.json({"error": "\"account\" and \"password\" are strings"}, 400)
        with self.lock:
            self.accounts[name.lower()] = {"account": name, "password": value["password"],
                                           "disabled": bool(value.get("disabled")),
                                           "verify_code": value.get("verify_code")}
            return Response.json({"accounts": len(self.accounts)})

    def control_blocked(self, request):
        with self.lock:
            self.blocked = bool((request.json() or {}).get("blocked"))
            return Response.json({"blocked": self.blocked})

    def control_redirect(self, request):
        value = request.json() or {}
        if value.get("form", "off") not in ("port", "no_port", "no_slash", "off"):
            return Response.json({"error": "unknown redirect form"}, 400)
        with self.lock:
            self.redirect = {"form": value.get("form", "off"),
                             "header": value.get("header", "Location"),
                             "location": value.get("location")}
            if self.redirect["location"] is not None and self.redirect["form"] == "off":
                self.redirect["form"] = "port"
            return Response.json(self.redirect)

    def control_reply(self, request):
        with self.lock:
            if request.method == "DELETE":
                self.replies.clear()
                return Response.json({"replies": 0})
        value = request.json() or {}
        if not isinstance(value.get("act"), str):
            return Response.json({"error": "\"act\" must be a string"}, 400)
        with self.lock:
            self.replies[value["act"]] = {"status": int(value.get("status", 200)),
                                          "body": value.get("body", {"success": True}),
                                          "times": int(value.get("times", 0)),
                                          "skip": int(value.get("skip", 0)),
                                          "uid": value.get("uid")}
            return Response.json({"replies": len(self.replies)})

    def control_registrations(self, request):
        with self.lock:
            if request.method == "DELETE":
                self.registrations.clear()
            elif request.method == "POST":
                value = request.json() or {}
                self.registrations.append({
                    "account": value.get("account", ""),
                    "task_id": value.get("task_id", secrets.token_hex(8)),
                    "client_id": value.get("client_id", secrets.token_hex(20)),
                    "device_name": value.get("device_name", ""),
                    "device_type": value.get("device_type", "")})
            return Response.json(list(self.registrations))

    def ports(self):
        """The plain listener's port and the HTTPS one's (the second listener's when there
        is one)."""
        ports = {"http": None, "https": None}
        for server in self.fake.listeners:
            key = "https" if server.is_https else "http"
            if ports[key] is None:
                ports[key] = server.server_address[1]
        return ports

    def control_ports(self, _request):
        return Response.json(self.ports())

    def control_entries(self, _request):
        with self.lock:
            return Response.json({uid: self.tree.public(e)
                                  for uid, e in self.tree.entries.items()})

    # Controls of the store, as another client of the device changes it: a JSON body in,
    # a JSON reply out, 400 for a body they cannot follow.

    def store_control(self, handler):
        def handle(request):
            try:
                rule = request.json() or {}
            except ValueError:
                return Response(400, "control body is not JSON", None, "text/plain")
            with self.lock:
                try:
                    return Response.json(handler(rule))
                except Refusal as refusal:
                    return Response(400, "control refused: " + refusal.message, None,
                                    "text/plain")
                except (KeyError, ValueError, TypeError) as error:
                    return Response(400, "control refused: %r" % error, None, "text/plain")
        return handle

    def c_reset(self, rule):
        if "now" in rule:
            self.fixed_now = rule["now"]
        self.tree = self.fake.tree = DeviceTree(self.now)
        self.sessions.clear()
        self.page_size = None
        self.touches.clear()
        self.warnings.clear()
        self.replies.clear()
        return {}

    def c_clock(self, rule):
        if "now" in rule:
            self.fixed_now = rule["now"]
        if "advance" in rule:
            self.fixed_now = self.now() + int(rule["advance"])
        return {"now": self.now()}

    def c_create(self, rule):
        parent = self._folder(str(rule.get("parent", ROOT_UID)))
        kind = rule.get("type", "file")
        mtime = rule.get("modifiedtime")
        if "count" in rule:
            content = rule_content(rule)
            for n in range(int(rule["count"])):
                name = "%s%05d" % (rule["name"], n)
                self._free_name(parent, name)
                self.tree.add(parent["id"], name, content, mtime)
            return {"created": int(rule["count"])}
        self._free_name(parent, rule["name"])
        if kind == "file":
            entry = self.tree.add(parent["id"], rule["name"], rule_content(rule), mtime)
        else:
            entry = self.tree.add(parent["id"], rule["name"], None, mtime, kind)
        return self.tree.public(entry)

    def c_edit(self, rule):
        entry = self._live(str(rule["uid"]), "file")
        self.tree.update(entry["id"], content=rule_content(rule),
                         mtime=rule.get("modifiedtime", self.now()))
        return self.tree.public(entry)

    def c_move(self, rule):
        entry = self._live(str(rule["uid"]))
        parent = self._folder(str(rule.get("parent") or entry["parent"]))
        if entry["id"] == ROOT_UID or self.tree.within(parent["id"], entry["id"]):
            raise ValueError("cannot move there")
        name = rule.get("name") or entry["name"]
        self._free_name(parent, name, moving=entry)
        self.tree.update(entry["id"], name=name, parent_id=parent["id"])
        return self.tree.public(entry)

    def c_remove(self, rule):
        entry = self._live(str(rule["uid"]))
        if entry["id"] == ROOT_UID:
            raise ValueError("the top folder stays")
        self.tree.remove(entry["id"])
        return self.tree.public(entry)

    def c_entry(self, rule):
        entry = self.tree.entries.get(str(rule["uid"]))
        return None if entry is None else self.tree.public(entry)

    def c_content(self, rule):
        entry = self.tree.entries.get(str(rule["uid"]))
        if entry is None or entry["kind"] != "file":
            return None
        value = {"size": entry["size"], "md5": entry["md5"]}
        if entry["size"] <= 65536:
            value["content"] = entry["content"].decode("utf-8", "replace")
        return value

    def c_expire(self, rule):
        self.tree.expire(rule.get("through"))
        return {"floor": self.tree.floor, "task_version": self.tree.task_version}

    def c_paging(self, rule):
        size = rule.get("page_size")
        self.page_size = None if size is None else int(size)
        return {"page_size": self.page_size}

    def c_touch(self, rule):
        content = rule_content(rule) if ("content" in rule or "size" in rule) else None
        self.touches.append({"uid": str(rule["uid"]), "act": rule.get("after", "download"),
                             "skip": int(rule.get("skip", 0)), "content": content})
        return {"touches": len(self.touches)}

    def c_sessions(self, _rule):
        return {sid: {"size": len(s["content"]), "closed": s["closed"]}
                for sid, s in self.sessions.items()}

    def c_warnings(self, rule):
        found = list(self.warnings)
        if rule.get("clear"):
            self.warnings.clear()
        return found


def rule_content(rule):
    """A control's content: "content" as UTF-8 text, or "size" bytes of a fixed pattern
    that "seed" shifts."""
    if "content" in rule:
        return rule["content"].encode("utf-8")
    size, seed = int(rule.get("size", 0)), int(rule.get("seed", 0))
    pattern = bytes((seed + i) % 251 for i in range(251))
    return (pattern * (size // 251 + 1))[:size]


def install(fake, args):
    device = Device(fake, args)
    fake.route("*", LOGIN_PATH, device.login_cgi)
    fake.route("*", SERVICE_PATH, device.service_cgi)
    fake.route("*", UPLOAD_PATH, device.upload_cgi)
    for name in ("passport", "identified", "accounts", "blocked", "redirect", "reply",
                 "registrations", "ports", "entries"):
        fake.control(name, getattr(device, "control_" + name))
    for name in ("reset", "clock", "create", "edit", "move", "remove", "entry", "content",
                 "expire", "paging", "touch", "sessions", "warnings"):
        fake.control("lumora/" + name, device.store_control(getattr(device, "c_" + name)))
    return device


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--passport", default="")
    parser.add_argument("--hostname", default="lumora-device")
    parser.add_argument("--account", action="append", default=[])
    parser.add_argument("--disabled", action="append", default=[])
    parser.add_argument("--verify-code", action="append", default=[])
    parser.add_argument("--https-cert")
    parser.add_argument("--https-key")
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--redirect", choices=("port", "no_port", "no_slash", "off"))
    parser.add_argument("--redirect-header", default="Location")
    fake_core.add_listener_arguments(parser)
    args = parser.parse_args()
    fake = fake_core.FakeServer("lumora")
    device = install(fake, args)
    bind = args.bind or "127.0.0.1"
    device.bind = "[%s]" % bind if ":" in bind else bind
    if args.https_cert:
        second = fake.listen(bind, args.https_port, args.https_cert, args.https_key)
        threading.Thread(target=second.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
    fake.serve_forever(args)


if __name__ == "__main__":
    main()
