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
  "invalid client"), on a small store whose root folder has uid "1":
    lumora.cgi:        list_change (next_page, limit), list_log (page, limit), list_folder
                       (uid, start, limit, recursive), get_user_info, get_file_metadata
                       (uid), delete (uid, real_delete, version), create_folder (parent,
                       name), update_matadata (request_values {"file": {...}},
                       [conflict_act]), download (uid)
    lumora_upload.cgi: create_upload_session, append_upload_session (PUT; session_id,
                       offset, closed; body: the chunk), finish_upload_session
                       (request_values {"cursor": {"session_id", "offset"}, "commit"})
  Another act answers 404 {"success": false, "error_code": 404} and is marked unserved.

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

Faults (a body that is not JSON, a stall, a dropped connection) and the request log come
from fake_core.
"""

import argparse
import hashlib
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


def decoded_pairs(text):
    return urllib.parse.parse_qsl(text, keep_blank_values=True)


def last_values(pairs):
    return {name: value for name, value in pairs}


def failure(code, message=None, status=200):
    body = {"success": False, "error_code": code}
    if message is not None:
        body["error_msg"] = message
    return Response.json(body, status)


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
        now = int(time.time())
        self.entries = {ROOT_UID: self._entry(ROOT_UID, "folder", "", "", now)}
        self.next_uid = 2
        self.changes = []  # uids in change order
        self.sessions = {}  # session id -> bytearray
        self.task_version = 1

    # Requests -----------------------------------------------------------------------

    def _decode(self, request):
        query = decoded_pairs(request.query_string)
        form = []
        if request.method in ("POST",) and request.body:
            form = decoded_pairs(request.body.decode("utf-8", "replace"))
        fields = last_values(query)
        fields.update(last_values(form))
        entry = getattr(request, "log_entry", None)
        act = fields.get("act", "")
        if entry is not None:
            with self.fake.lock:
                entry["query_pairs"] = [list(p) for p in query]
                entry["form_pairs"] = [list(p) for p in form]
                entry["act"] = act
        return act, fields

    def _set_reply(self, act):
        with self.lock:
            rule = self.replies.get(act)
            if rule is None:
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
        reply = self._set_reply("login")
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
        reply = self._set_reply(act)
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
        reply = self._set_reply(act)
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
                return failure(5000, "invalid client")
            return handler(fields, request)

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

    # The store (called under the lock) ----------------------------------------------

    @staticmethod
    def _entry(uid, kind, name, parent, mtime, content=b""):
        return {"type": kind, "hash": hashlib.md5(content).hexdigest()
                if kind == "file" else "", "uid": uid, "name": name, "size": len(content),
                "modifiedtime": mtime, "version_time": int(time.time()), "deleted": False,
                "version": 1, "parent": parent, "_content": content}

    @staticmethod
    def _public(entry):
        return {k: v for k, v in entry.items() if not k.startswith("_")}

    def _changed(self, uid):
        self.changes.append(uid)
        self.task_version += 1

    def _new_uid(self):
        uid = str(self.next_uid)
        self.next_uid += 1
        return uid

    def _live(self, uid):
        entry = self.entries.get(uid)
        return entry if entry is not None and not entry["deleted"] else None

    def _child(self, parent, name):
        for entry in self.entries.values():
            if entry["parent"] == parent and entry["name"] == name and not entry["deleted"]:
                return entry
        return None

    def _list_change(self, fields, _request):
        start = int(fields.get("next_page") or 0)
        limit = int(fields.get("limit") or 3000)
        uids = self.changes[start:start + limit]
        return Response.json({"success": True,
                              "changes": [self._public(self.entries[u]) for u in uids],
                              "next_page": start + len(uids)})

    def _list_log(self, _fields, _request):
        return Response.json({"success": True, "data": [{"task_version": self.task_version}]})

    def _list_folder(self, fields, _request):
        folder = self._live(fields.get("uid", ""))
        if folder is None or folder["type"] != "folder":
            return failure(5015, "no such folder")
        start = int(fields.get("start") or 0)
        limit = int(fields.get("limit") or 1000)
        children = sorted((e for e in self.entries.values()
                           if e["parent"] == folder["uid"] and not e["deleted"]),
                          key=lambda e: e["name"])
        page = children[start:start + limit]
        reply = {"success": True, "data": [self._public(e) for e in page],
                 "has_more": start + limit < len(children)}
        if reply["has_more"]:
            reply["next"] = start + limit
        return Response.json(reply)

    def _get_user_info(self, _fields, _request):
        used = sum(e["size"] for e in self.entries.values() if not e["deleted"])
        quota = 1 << 40
        return Response.json({"success": True, "quota": quota, "used": used,
                              "free": quota - used})

    def _get_file_metadata(self, fields, _request):
        entry = self._live(fields.get("uid", ""))
        if entry is None:
            return failure(5015, "no such entry")
        return Response.json(dict(self._public(entry), success=True))

    def _delete(self, fields, _request):
        entry = self._live(fields.get("uid", ""))
        if entry is None or entry["uid"] == ROOT_UID:
            return failure(5015, "no such entry")
        entry["deleted"] = True
        self._changed(entry["uid"])
        return Response.json({"success": True, "file": self._public(entry)})

    def _create_folder(self, fields, _request):
        parent = self._live(fields.get("parent", ""))
        name = fields.get("name", "")
        if parent is None or parent["type"] != "folder" or not name:
            return failure(5015, "no such folder")
        if self._child(parent["uid"], name) is not None:
            return failure(5008, "add file fail! (-17)")
        entry = self._entry(self._new_uid(), "folder", name, parent["uid"], int(time.time()))
        self.entries[entry["uid"]] = entry
        self._changed(entry["uid"])
        return Response.json(dict(self._public(entry), success=True))

    def _update_matadata(self, fields, _request):
        try:
            change = json.loads(fields.get("request_values", ""))["file"]
        except (ValueError, KeyError, TypeError):
            return failure(5010, "bad request_values")
        entry = self._live(str(change.get("uid", "")))
        if entry is None:
            return failure(5015, "no such entry")
        parent = change.get("parent") or entry["parent"]
        name = change.get("name") or entry["name"]
        other = self._child(parent, name)
        if other is not None and other is not entry:
            return failure(5008, "add file fail! (-17)")
        entry.update(parent=parent, name=name, version=entry["version"] + 1)
        if "modifiedtime" in change:
            entry["modifiedtime"] = int(change["modifiedtime"])
        self._changed(entry["uid"])
        return Response.json({"success": True, "file": self._public(entry)})

    def _download(self, fields, _request):
        entry = self._live(fields.get("uid", ""))
        if entry is None or entry["type"] != "file":
            return failure(5015, "no such file")
        return Response(200, entry["_content"], None, "application/octet-stream")

    def _create_upload_session(self, _fields, _request):
        session = secrets.token_hex(12)
        self.sessions[session] = bytearray()
        return Response.json({"success": True, "session_id": session})

    def _append_upload_session(self, fields, request):
        content = self.sessions.get(fields.get("session_id"))
        if content is None:
            return failure(5015, "no such session")
        if int(fields.get("offset") or 0) != len(content):
            return failure(5016, "offset mismatch")
        content.extend(request.body)
        return Response.json({"success": True})

    def _finish_upload_session(self, fields, _request):
        try:
            values = json.loads(fields.get("request_values", ""))
            cursor, commit = values["cursor"], values["commit"]
        except (ValueError, KeyError, TypeError):
            return failure(5010, "bad request_values")
        content = self.sessions.get(cursor.get("session_id"))
        if content is None:
            return failure(5015, "no such session")
        if int(cursor.get("offset", -1)) != len(content):
            return failure(5016, "offset mismatch")
        mtime = int(commit.get("modifiedtime") or time.time())
        if commit.get("type") == "update":
            entry = self._live(str(commit.get("uid", "")))
            if entry is None or entry["type"] != "file":
                return failure(5015, "no such file")
            fresh = self._entry(entry["uid"], "file", entry["name"], entry["parent"], mtime,
                                bytes(content))
            fresh["version"] = entry["version"] + 1
            self.entries[entry["uid"]] = fresh
        else:
            parent = self._live(str(commit.get("parent", "")))
            name = commit.get("name", "")
            if parent is None or parent["type"] != "folder" or not name:
                return failure(5015, "no such folder")
            if self._child(parent["uid"], name) is not None:
                return failure(5009, "add file fail! (-17)")
            fresh = self._entry(self._new_uid(), "file", name, parent["uid"], mtime,
                                bytes(content))
            self.entries[fresh["uid"]] = fresh
        del self.sessions[cursor["session_id"]]
        self._changed(fresh["uid"])
        return Response.json(dict(self._public(fresh), success=True))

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
                                          "times": int(value.get("times", 0))}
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
            return Response.json({uid: self._public(e) for uid, e in self.entries.items()})


def install(fake, args):
    device = Device(fake, args)
    fake.route("*", LOGIN_PATH, device.login_cgi)
    fake.route("*", SERVICE_PATH, device.service_cgi)
    fake.route("*", UPLOAD_PATH, device.upload_cgi)
    for name in ("passport", "identified", "accounts", "blocked", "redirect", "reply",
                 "registrations", "ports", "entries"):
        fake.control(name, getattr(device, "control_" + name))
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
