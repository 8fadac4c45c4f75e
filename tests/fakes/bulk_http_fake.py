"""A plain web server behind the tunnel's far end for tests and benchmarks: it serves the files
of one folder and takes uploads whole, so that what crossed the tunnel can be compared byte for
byte with what was sent.

  bulk_http_fake.py --root FOLDER [--bind A] [--port N]

  GET  /files/<name>   the file <name> of FOLDER (200 with Content-Length, 404 when missing).
  PUT  /upload         reads the body (Content-Length) to its end and answers
  POST /upload         {"size": <bytes>, "md5": <lower-case hex>}.
  GET  /ping           "pong" (a small request for round trips).

Standard library only. Every request is served on a thread of its own (several transfers at
once). Prints "listening <port>" once ready; nothing else on standard output.
"""

import argparse
import ctypes
import hashlib
import http.server
import json
import os
import shutil
import signal
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *_args):
        pass

    def reply(self, status, body, kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/ping":
            self.reply(200, b"pong", "text/plain")
            return
        name = self.path[len("/files/"):] if self.path.startswith("/files/") else ""
        if not name or "/" in name or name in (".", ".."):
            self.reply(404, b"{}")
            return
        path = os.path.join(self.root, name)
        try:
            source = open(path, "rb")
        except OSError:
            self.reply(404, b"{}")
            return
        with source:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(os.fstat(source.fileno()).st_size))
            self.end_headers()
            shutil.copyfileobj(source, self.wfile, 1 << 20)

    def do_PUT(self):
        if self.path != "/upload":
            self.reply(404, b"{}")
            return
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.md5()
        size = 0
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
            left -= len(chunk)
        self.reply(200, json.dumps({"size": size, "md5": digest.hexdigest()}).encode())

    do_POST = do_PUT


def end_with_parent():
    # A test that crashes must not leave its servers running (inside a namespace it no longer
    # deletes): the kernel sends SIGTERM when the parent ends (PR_SET_PDEATHSIG).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
    if os.getppid() == 1:
        sys.exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    end_with_parent()
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
