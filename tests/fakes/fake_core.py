"""Common core of the fake cloud services used by the tests.

A fake is a threaded HTTP server on 127.0.0.1 with a port chosen by the system. It prints
"listening <port>" on standard output once it accepts connections. A fake whose parser went
through add_listener_arguments also takes:

  --bind ADDRESS          the address to listen on (default 127.0.0.1; an IPv6 one too), so
                          that fakes of one device can stand on 127.0.0.2 or inside a network
                          namespace;
  --port N                a fixed port instead of one chosen by the system: the candidates
                          of one device share its ports;
  --tls-cert FILE, --tls-key FILE
                          serve HTTPS with this PEM certificate (chain) and key.

Service modules add routes; the core adds what every test needs:

* a fault table, set through POST /_control/faults, that makes matching requests answer
  with a given status, headers and body, wait before answering, stall or drop the
  connection after some body bytes, or ignore a Range header;
* a request log (GET /_control/requests, and the raw body of entry N at
  GET /_control/requests/N/body), cleared by DELETE /_control/requests; each entry has
  "at", the moment it came on the fake's clock (a service's fake may hold that clock at a
  time of its own through FakeServer.clock), so that tests can see how far apart the
  requests were sent; an entry whose
  request no route serves is marked "unserved": true, so that a test sees what the fake
  lacks rather than a plain not-found;
* an in-memory tree of entries with ids, revisions, hashes and a change log, for the
  drivers' fakes to build on;
* the server side of HTTP Digest authentication (DigestAuth).

Control requests are not logged and never meet a fault. Only the standard library is used.
"""

import base64
import datetime
import email.utils
import hashlib
import http.server
import itertools
import json
import math
import os
import re
import secrets
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

CONTROL_PREFIX = "/_control/"

# What the fake writes to standard error ends up in the test log: secrets in it are
# replaced by "***" as the product's own log does.
_SECRET_KEYS = ("access_token", "refresh_token", "id_token", "token", "client_secret", "secret",
                "code", "auth_code", "authorization_code", "device_code", "password", "passwd",
                "pwd", "pass", "session_id", "sessionid", "sid", "session", "ssid", "ticket",
                "api_key", "apikey", "authorization", "upload_id", "uploadid", "passport",
                "client_id", "verifycode")
_SECRET_HEADERS = ("authorization", "proxy-authorization", "cookie", "set-cookie",
                   "x-auth-token")
_KEYS = "|".join(_SECRET_KEYS)
_SECRET_PAIR = re.compile(r"(?i)((?:^|[?&;#,\s\"'])(?:%s)=)[^&;#,\s\"']*" % _KEYS)
_SECRET_MEMBER = re.compile(r'(?i)("(?:%s)"\s*:\s*)("(?:[^"\\]|\\.)*"|[^,}\]\s]+)' % _KEYS)
_SECRET_HEADER = re.compile(r"(?i)\b((?:%s)\s*:\s*)[^\r\n]*" % "|".join(_SECRET_HEADERS))


def redact(text):
    """`text` with the values of secret query, form and JSON keys and of credential
    headers replaced by "***"."""
    text = _SECRET_HEADER.sub(r"\1***", text)
    text = _SECRET_MEMBER.sub(r'\1"***"', text)
    return _SECRET_PAIR.sub(r"\1***", text)


class Request:
    """What a route handler sees of one request."""

    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path
        self.query_string = parsed.query
        self.query = {k: v[-1] for k, v in urllib.parse.parse_qs(
            parsed.query, keep_blank_values=True).items()}
        self.headers = headers
        self.body = body

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def form(self):
        """The url-encoded form body as a dict (last value of a repeated name)."""
        text = self.body.decode("utf-8", "replace")
        return {k: v[-1] for k, v in urllib.parse.parse_qs(
            text, keep_blank_values=True).items()}

    def json(self):
        return json.loads(self.body.decode("utf-8")) if self.body else None


class Response:
    def __init__(self, status=200, body=b"", headers=None, content_type=None):
        self.status = status
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.body = body
        self.headers = list((headers or {}).items())
        if content_type:
            self.headers.append(("Content-Type", content_type))

    @staticmethod
    def json(value, status=200, headers=None):
        return Response(status, json.dumps(value), headers, "application/json")

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def ranged(request, content, ignore_range=False, headers=None):
    """Serves `content` honouring a single "bytes=a-b" Range header (RFC 9110).

    A Range that does not parse, or whose last byte comes before its first ("bytes=5-2"),
    is ignored: the whole content with 200. Only a range that starts past the end (or a
    suffix of no bytes) is unsatisfiable: 416 with "Content-Range: bytes */<size>".
    """
    headers = dict(headers or {})
    headers.setdefault("Accept-Ranges", "bytes")
    whole = Response(200, content, headers, "application/octet-stream")
    wanted = request.header("Range")
    if not wanted or ignore_range or getattr(request, "ignore_range", False):
        return whole
    match = re.fullmatch(r"bytes=(\d*)-(\d*)", wanted.strip(), re.IGNORECASE)
    if not match or (match.group(1) == "" and match.group(2) == ""):
        return whole
    size = len(content)
    if match.group(1) == "":
        suffix = int(match.group(2))
        start, end = max(0, size - suffix), size - 1
        satisfiable = suffix > 0 and size > 0
    else:
        start = int(match.group(1))
        if match.group(2) and int(match.group(2)) < start:
            return whole
        end = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
        satisfiable = start < size
    if not satisfiable:
        headers["Content-Range"] = "bytes */%d" % size
        return Response(416, b"", headers)
    headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, size)
    return Response(206, content[start:end + 1], headers, "application/octet-stream")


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


class Fault:
    """One entry of the fault table.

    Keys of the JSON object (all optional but one of the matchers is usual):
      method, path (exact), path_prefix, path_regex: which requests it applies to;
      query: {name: value} that the query string must hold (each name, exact value);
      header: {name: value} that the request headers must hold (names in any case);
      skip: how many matching requests pass untouched before it applies (default 0);
      times: how many matching requests it applies to (default 1, -1 = always);
      status, headers, body: answer with these instead of the service's own reply
        (without "status" the service answers and the remaining effects apply to it);
      delay: seconds to wait before answering;
      drop_after: close the connection after this many body bytes;
      stall_after, stall: after this many body bytes, wait `stall` seconds;
      read_stall_after, read_stall: stop reading the request's body after this many bytes
        for `read_stall` seconds, as a service slow to take an upload;
      ignore_range: answer as though the request had no Range header;
      drop_tail: handle the request as though its body were this many bytes shorter, as a
        service that stores a cut copy of an upload and describes that copy;
      retry_after_date_in: a "Retry-After" header holding the HTTP date this many seconds after
        the fake's clock at the moment of the answer, as a service names it when it replies,
        in the "retry_after_date_form" "imf" (default), "rfc850" or "asctime".
    """

    def __init__(self, rule):
        self.rule = rule
        self.times = int(rule.get("times", 1))
        self.skip = int(rule.get("skip", 0))

    def matches(self, request):
        rule = self.rule
        if "method" in rule and rule["method"].upper() != request.method:
            return False
        if "path" in rule and rule["path"] != request.path:
            return False
        if "path_prefix" in rule and not request.path.startswith(rule["path_prefix"]):
            return False
        if "path_regex" in rule and not re.search(rule["path_regex"], request.path):
            return False
        for name, value in (rule.get("query") or {}).items():
            if request.query.get(name) != value:
                return False
        for name, value in (rule.get("header") or {}).items():
            if request.header(name) != value:
                return False
        return True


class WriteLimit:
    """At most one write per period, as a service that limits how fast an account writes.

    A write before its slot gets the service's throttling reply, naming the whole seconds
    until the slot (rounded up, so that a client that waits them out finds it free). It
    answers before the fault table (`hook`), so a refused write takes no fault meant for a
    later one. `describe(request)` gives a write's record for the log, or None for a request
    that is no write; `refuse(wait)` gives the service's reply as a fault's answer. The
    control takes {"period": seconds (0 or null: no limit)} and answers the period and the
    log of writes since it was set, each with "at", "allowed" and, when refused,
    "retry_after".
    """

    def __init__(self, clock, describe, refuse):
        self.clock = clock
        self.describe = describe
        self.refuse = refuse
        self.lock = threading.Lock()
        self.period = None
        self.next_slot = None
        self.writes = []

    def c_write_limit(self, rule, _request=None):
        with self.lock:
            if "period" in rule:
                period = rule["period"]
                self.period = float(period) if period else None
                self.next_slot = None
                self.writes = []
            return {"period": self.period, "writes": list(self.writes)}

    def refusal(self, request):
        """The reply to a write before its slot, or None (a slot taken, or no write)."""
        record = self.describe(request)
        if record is None:
            return None
        with self.lock:
            if self.period is None:
                return None
            now = self.clock()
            write = dict(record, at=now)
            if self.next_slot is None or now >= self.next_slot:
                self.next_slot = now + self.period
                self.writes.append(dict(write, allowed=True))
                return None
            wait = max(1, math.ceil(self.next_slot - now))
            self.writes.append(dict(write, allowed=False, retry_after=wait))
        return self.refuse(wait)

    def hook(self, take_fault):
        def take(request):
            return self.refusal(request) or take_fault(request)
        return take


class Tree:
    """In-memory tree of entries with ids, revisions, content hashes and a change log.

    A small seed for the drivers' fakes: each fake maps its service's notions onto it.
    """

    def __init__(self):
        self.lock = threading.RLock()
        self._ids = itertools.count(1)
        self.root_id = "root"
        self.entries = {self.root_id: {"id": self.root_id, "name": "", "parent": None,
                                       "folder": True, "rev": 1, "mtime": int(time.time())}}
        self.changes = []  # (sequence, entry id, removed)

    def _log(self, entry_id, removed=False):
        self.changes.append((len(self.changes) + 1, entry_id, removed))

    def cursor(self):
        with self.lock:
            return len(self.changes)

    def changes_since(self, cursor):
        with self.lock:
            return self.changes[cursor:]

    def child(self, parent_id, name):
        with self.lock:
            for entry in self.entries.values():
                if entry["parent"] == parent_id and entry["name"] == name:
                    return entry
            return None

    def children(self, parent_id):
        with self.lock:
            return sorted((e for e in self.entries.values() if e["parent"] == parent_id),
                          key=lambda e: e["name"])

    def lookup(self, path):
        """The entry at a "/"-separated path from the root, or None."""
        with self.lock:
            entry = self.entries[self.root_id]
            for part in [p for p in path.split("/") if p]:
                entry = self.child(entry["id"], part)
                if entry is None:
                    return None
            return entry

    def add(self, parent_id, name, content=None, mtime=None):
        """Adds a file (bytes content) or, with content None, a folder."""
        with self.lock:
            entry_id = "id%d" % next(self._ids)
            entry = {"id": entry_id, "name": name, "parent": parent_id,
                     "folder": content is None, "rev": 1,
                     "mtime": int(time.time()) if mtime is None else mtime}
            if content is not None:
                self._set_content(entry, content)
            self.entries[entry_id] = entry
            self._log(entry_id)
            return entry

    def _set_content(self, entry, content):
        entry["content"] = content
        entry["size"] = len(content)
        entry["md5"] = hashlib.md5(content).hexdigest()
        entry["sha1"] = hashlib.sha1(content).hexdigest()
        entry["sha256"] = hashlib.sha256(content).hexdigest()

    def update(self, entry_id, content=None, name=None, parent_id=None, mtime=None):
        with self.lock:
            entry = self.entries[entry_id]
            if content is not None:
                self._set_content(entry, content)
            if name is not None:
                entry["name"] = name
            if parent_id is not None:
                entry["parent"] = parent_id
            if mtime is not None:
                entry["mtime"] = mtime
            entry["rev"] += 1
            self._log(entry_id)
            return entry

    def remove(self, entry_id):
        with self.lock:
            for child in list(self.children(entry_id)):
                self.remove(child["id"])
            del self.entries[entry_id]
            self._log(entry_id, removed=True)


class FakeServer:
    """The server of one fake: routes, faults, request log and control endpoints."""

    def __init__(self, name="fake"):
        self.name = name
        self.lock = threading.Lock()
        self.routes = []  # (method, compiled regex, handler)
        # The reply to a request that no route serves; a service's fake may answer it in the
        # service's own error shape.
        self.unserved = _not_found
        self.controls = {}  # name -> handler(request) for /_control/<name>
        self.faults = []
        self.requests = []  # (entry dict, body bytes)
        self.tree = Tree()
        self.listeners = []  # every bound listener, in the order bound
        self.clock = time.time  # seconds since the epoch, for the request log

    # Routes -------------------------------------------------------------------------

    def route(self, method, pattern, handler):
        """Adds a handler(request, match) for requests whose path matches `pattern`
        entirely. `method` may be "*"."""
        self.routes.append((method.upper(), re.compile(pattern), handler))

    def control(self, name, handler):
        """Adds a handler(request) -> Response for /_control/<name>."""
        self.controls[name] = handler

    def dispatch(self, request):
        for method, pattern, handler in self.routes:
            match = pattern.fullmatch(request.path)
            if match and method in ("*", request.method):
                return handler(request, match)
        self.mark_unserved(request)
        return self.unserved(request)

    # Faults and log -----------------------------------------------------------------

    def take_fault(self, request):
        rule = None
        with self.lock:
            for fault in self.faults:
                if fault.matches(request):
                    if fault.skip > 0:
                        fault.skip -= 1
                        continue
                    if fault.times > 0:
                        fault.times -= 1
                        if fault.times == 0:
                            self.faults.remove(fault)
                    rule = fault.rule
                    break
        if rule is None or "retry_after_date_in" not in rule:
            return rule
        # Read outside the table's lock: a service's clock takes its own.
        moment = self.clock() + int(rule["retry_after_date_in"])
        named = http_date(moment, rule.get("retry_after_date_form", "imf"))
        return dict(rule, headers=dict(rule.get("headers") or {}, **{"Retry-After": named}))

    def record(self, request):
        moment = self.clock()
        with self.lock:
            index = len(self.requests)
            entry = {
                "index": index,
                "at": moment,
                "method": request.method,
                "path": request.path,
                "target": request.target,
                "query": request.query_string,
                "headers": [[k, v] for k, v in request.headers.items()],
                # Large bodies are read through requests/N/body; the log keeps their start.
                "body": request.body[:65536].decode("utf-8", "replace"),
                "body_size": len(request.body),
                "unserved": False,
            }
            request.log_entry = entry
            self.requests.append((entry, request.body))

    def mark_unserved(self, request):
        sys.stderr.write("%s: no route serves %s %s\n" % (self.name, request.method,
                                                          redact(request.target)))
        entry = getattr(request, "log_entry", None)
        if entry is not None:
            with self.lock:
                entry["unserved"] = True

    def handle_control(self, request):
        name = request.path[len(CONTROL_PREFIX):]
        if name == "faults":
            if request.method == "POST":
                rule = request.json() or {}
                rules = rule if isinstance(rule, list) else [rule]
                with self.lock:
                    self.faults.extend(Fault(s) for s in rules)
                return Response.json({"faults": len(self.faults)})
            if request.method == "DELETE":
                with self.lock:
                    self.faults.clear()
                return Response.json({"faults": 0})
            with self.lock:
                return Response.json([dict(f.rule, times=f.times, skip=f.skip)
                                      for f in self.faults])
        if name == "requests":
            if request.method == "DELETE":
                with self.lock:
                    self.requests.clear()
                return Response.json({"requests": 0})
            with self.lock:
                return Response.json([entry for entry, _ in self.requests])
        match = re.fullmatch(r"requests/(\d+)/body", name)
        if match:
            with self.lock:
                index = int(match.group(1))
                if index >= len(self.requests):
                    return Response(404, b"")
                return Response(200, self.requests[index][1], {},
                                "application/octet-stream")
        if name in self.controls:
            return self.controls[name](request)
        return Response.json({"error": "unknown control " + name}, 404)

    # Serving ------------------------------------------------------------------------

    def listen(self, bind, port, cert=None, key=None):
        """A bound listener of this fake (HTTPS when `cert` is given), not yet serving; a
        fake with a second listener serves it on a thread of its own. Each request's
        handler sees the listener as request.listener."""
        server_class = _ThreadingServer6 if ":" in bind else _ThreadingServer
        server = server_class((bind, port), _make_handler(self))
        server.is_https = bool(cert)
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            # The handshake runs on the connection's own thread (Handler.setup): a client
            # that connects and never speaks must not hold up every other one.
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        self.listeners.append(server)
        return server

    def serve_forever(self, options=None):
        """Serves until the process ends. `options` is what add_listener_arguments added to
        a parser (None: plain HTTP on 127.0.0.1, a port of the system's choice)."""
        server = self.listen(getattr(options, "bind", None) or "127.0.0.1",
                             getattr(options, "port", None) or 0,
                             getattr(options, "tls_cert", None),
                             getattr(options, "tls_key", None))
        port = server.server_address[1]
        _end_with_parent()
        print("listening %d" % port, flush=True)
        try:
            server.serve_forever(poll_interval=0.1)
        except KeyboardInterrupt:
            pass


def add_listener_arguments(parser):
    """Adds the listener's options (see the module's text) to an argparse parser."""
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")


class DigestAuth:
    """The server side of HTTP Digest authentication (RFC 7616: MD5, qop "auth") for one
    user. Nonces are the server's own and live as long as it does."""

    def __init__(self, user, password, realm="fake"):
        self.user = user
        self.password = password
        self.realm = realm
        self._nonces = set()
        self._lock = threading.Lock()

    def challenge(self, stale=False):
        nonce = secrets.token_hex(16)
        with self._lock:
            self._nonces.add(nonce)
        value = 'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", opaque="%s"' % (
            self.realm, nonce, "0pq")
        if stale:
            value += ", stale=true"
        return Response(401, "unauthorised", {"WWW-Authenticate": value}, "text/plain")

    def check(self, request):
        """None when the request carries valid credentials, else the 401 to answer."""
        header = request.header("Authorization") or ""
        if not header.lower().startswith("digest "):
            return self.challenge()
        fields = dict((k, v1 or v2) for k, v1, v2 in
                      re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]+))', header[7:]))
        with self._lock:
            known = fields.get("nonce") in self._nonces
        if not known or fields.get("username") != self.user:
            return self.challenge()
        ha1 = hashlib.md5(("%s:%s:%s" % (self.user, self.realm, self.password)).encode()
                          ).hexdigest()
        ha2 = hashlib.md5(("%s:%s" % (request.method, fields.get("uri", ""))).encode()
                          ).hexdigest()
        expected = hashlib.md5(":".join([ha1, fields["nonce"], fields.get("nc", ""),
                                         fields.get("cnonce", ""), fields.get("qop", ""),
                                         ha2]).encode()).hexdigest()
        if fields.get("response") != expected or fields.get("uri") != request.target:
            return self.challenge()
        return None


def _not_found(request):
    return Response.json({"error": "not_found", "path": request.path}, 404)


def _end_with_parent():
    """Ends the fake when the test process that started it is gone: a test that crashed
    never stops its fake, which would otherwise hold the test run's output open."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # A client that refuses the certificate or drops the connection is the test's
        # business: one line, not a traceback.
        error = sys.exc_info()[1]
        sys.stderr.write("connection from %s ended: %r\n" % (client_address[0], error))


class _ThreadingServer6(_ThreadingServer):
    address_family = socket.AF_INET6


def _make_handler(fake):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "Fake/" + fake.name

        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                # Bounded, so that a client that never finishes its handshake lets the
                # thread go.
                self.request.settimeout(30)
                self.request.do_handshake()
                self.request.settimeout(None)
            super().setup()
            # The head and the body of a reply are written apart: without this the body
            # waits for the client's delayed acknowledgement of the head, 40 ms a request.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def log_message(self, format, *args):
            sys.stderr.write("%s: %s\n" % (fake.name, redact(format % args)))

        def _read_body(self, fault):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length") or 0)
            if not length:
                return b""
            if fault.get("read_stall_after") is None:
                return self.rfile.read(length)
            # A client that gives up meanwhile leaves a short body.
            body = self.rfile.read(min(length, int(fault["read_stall_after"])))
            time.sleep(float(fault.get("read_stall", 0)))
            return body + self.rfile.read(length - len(body))

        def _handle(self):
            # Faults match on the request line and headers, so one can also shape how the
            # body is read.
            head = Request(self.command, self.path, self.headers, b"")
            if head.path.startswith(CONTROL_PREFIX):
                request = Request(self.command, self.path, self.headers, self._read_body({}))
                self._send(fake.handle_control(request), {})
                return
            fault = fake.take_fault(head) or {}
            body = self._read_body(fault)
            if fault.get("drop_tail"):
                body = body[:max(0, len(body) - int(fault["drop_tail"]))]
            request = Request(self.command, self.path, self.headers, body)
            request.listener = self.server
            fake.record(request)
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if "status" in fault:
                body = fault.get("body", "")
                if isinstance(body, (dict, list)):
                    body = json.dumps(body)
                response = Response(int(fault["status"]), body, fault.get("headers"))
            else:
                if fault.get("ignore_range"):
                    request.ignore_range = True
                try:
                    response = fake.dispatch(request)
                except Exception as error:  # a broken fake must show, not hang a test
                    sys.stderr.write("%s: handler error %s\n" % (fake.name, redact(repr(error))))
                    response = Response.json({"error": "fake_failure", "detail": str(error)},
                                             500)
                for key, value in (fault.get("headers") or {}).items():
                    response.headers.append((key, value))
            self._send(response, fault)

        def _send(self, response, fault):
            self.send_response(response.status)
            names = {k.lower() for k, _ in response.headers}
            for key, value in response.headers:
                self.send_header(key, str(value))
            if "content-length" not in names:
                self.send_header("Content-Length", str(len(response.body)))
            self.end_headers()
            body = response.body if self.command != "HEAD" else b""
            drop_after = fault.get("drop_after")
            drop_after = None if drop_after is None else int(drop_after)
            stall_after = fault.get("stall_after")
            stall_after = None if stall_after is None else int(stall_after)
            sent = 0
            while True:
                if drop_after is not None and sent >= drop_after:
                    self.wfile.flush()
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                if stall_after is not None and sent >= stall_after:
                    self.wfile.flush()
                    time.sleep(float(fault.get("stall", 0)))
                    stall_after = None
                    continue
                if sent >= len(body):
                    break
                limit = len(body)
                if drop_after is not None:
                    limit = min(limit, drop_after)
                if stall_after is not None:
                    limit = min(limit, stall_after)
                piece = body[sent:min(limit, sent + 65536)]
                self.wfile.write(piece)
                sent += len(piece)
            self.wfile.flush()

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle
        do_MOVE = do_COPY = do_PROPFIND = _handle

    return Handler


def basic_credentials(request):
    """(user, password) of an HTTP Basic Authorization header, or None."""
    value = request.header("Authorization") or ""
    if not value.lower().startswith("basic "):
        return None
    try:
        user, _, password = base64.b64decode(value[6:].strip()).decode("utf-8").partition(":")
    except ValueError:
        return None
    return urllib.parse.unquote(user), urllib.parse.unquote(password)


def bearer_token(request):
    value = request.header("Authorization") or ""
    if value.lower().startswith("bearer "):
        return value[7:].strip()
    return None
