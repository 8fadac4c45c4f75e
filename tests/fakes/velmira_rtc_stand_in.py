#!/usr/bin/python3
"""A stand-in for the tunnel program, for tests of the device-address manager. A test copies
it to "<app>/bin/velmira_rtc" (mode 0755); the manager starts it with the argument vector
"velmira_rtc" alone and one environment entry, so it finds its folder from its own script
path and takes its orders from a file there.

Reads, next to itself:
  velmira_rtc.json   {"then": "signal" | "exit" | "silent", "passport": P,
                      "delay": seconds before the act (default 0),
                      "exit_code": N (for "exit", default 0),
                      "exit_after": seconds after the signal before it ends, as a tunnel
                                    that lost its peer (default: never)}
                     Without the file it records its start and exits with 3.

Writes, next to itself (one JSON object a line, appended, so that every start shows):
  velmira_rtc.starts    {"pid", "ppid", "argv", "environ", "local_port", "bind_error", "fds",
                         "blocked"}:
                        "argv" as the interpreter got it (the kernel puts the script's path
                        in place of argv[0], so only its length says what came after it);
                        "environ" the environment block exactly as it was passed, in order;
                        "blocked" the signal mask it was started with (SigBlk, in hex).
  velmira_rtc.requests  {"pid", "target", "message"} for each request to its local port.

Unless "then" is "exit", it answers "/portal/apis/login.cgi?act=identify&message=M" with
{"result": P} on 127.0.0.1 at the "local_port" of WEBRTC_INFO, then sends SIGUSR1 to its
parent ("signal") or never does ("silent"). It ends with its parent.
"""

import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time
import urllib.parse

FOLDER = os.path.dirname(os.path.abspath(sys.argv[0]))


def append(name, record):
    line = (json.dumps(record) + "\n").encode("utf-8")
    fd = os.open(os.path.join(FOLDER, name), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def blocked_signals():
    with open("/proc/self/status") as source:
        for line in source:
            if line.startswith("SigBlk:"):
                return line.split()[1]
    return None


def initial_environment():
    # The block the process was started with: Python may add to os.environ itself.
    with open("/proc/self/environ", "rb") as source:
        block = source.read()
    return [entry.decode("utf-8", "replace") for entry in block.split(b"\0") if entry]


def open_descriptors():
    # What the process was handed: listed before it opens anything of its own. The listing's
    # own descriptor is closed again by the time the check below runs.
    listed = [int(name) for name in os.listdir("/proc/self/fd")]
    still = []
    for fd in listed:
        try:
            os.fstat(fd)
            still.append(fd)
        except OSError:
            pass
    return sorted(still)


def local_port():
    try:
        return int(json.loads(os.environ.get("WEBRTC_INFO", ""))["local_port"])
    except (ValueError, KeyError, TypeError):
        return None


def end_with_parent(parent):
    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(port, passport):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

        def do_GET(self):
            parsed = urllib.parse.urlsplit(self.path)
            fields = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
            message = fields.get("message", [None])[-1]
            append("velmira_rtc.requests", {"pid": os.getpid(), "target": self.path,
                                            "message": message})
            if (parsed.path == "/portal/apis/login.cgi"
                    and fields.get("act", [""])[-1] == "identify"):
                body, status = json.dumps({"result": passport}).encode(), 200
            else:
                body, status = b'{"error": "not_found"}', 404
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = Server(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    descriptors = open_descriptors()
    blocked = blocked_signals()
    parent = os.getppid()
    end_with_parent(parent)
    orders = None
    try:
        with open(os.path.join(FOLDER, "velmira_rtc.json")) as source:
            orders = json.load(source)
    except (OSError, ValueError):
        pass
    then = (orders or {}).get("then")
    port = local_port()
    bind_error = None
    if orders is not None and then != "exit":
        try:
            serve(port or 0, orders.get("passport", ""))
        except (OSError, OverflowError, TypeError) as error:
            # A tunnel whose port was taken still reports itself up: the manager's probe
            # is what finds it wrong.
            bind_error = str(error)
    append("velmira_rtc.starts", {"pid": os.getpid(), "ppid": parent, "argv": sys.argv,
                                  "environ": initial_environment(), "local_port": port,
                                  "bind_error": bind_error, "fds": descriptors,
                                  "blocked": blocked})
    if orders is None:
        sys.exit(3)
    time.sleep(float(orders.get("delay", 0)))
    if then == "exit":
        sys.exit(int(orders.get("exit_code", 0)))
    if then == "signal":
        os.kill(parent, signal.SIGUSR1)
        if orders.get("exit_after") is not None:
            time.sleep(float(orders["exit_after"]))
            os._exit(0)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
