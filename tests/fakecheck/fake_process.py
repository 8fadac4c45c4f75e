"""Starts one of the fakes in tests/fakes as a child process for the checks in this folder.

The checks here drive a fake with a client that nobody in this project wrote (a service's
own SDK from Debian) or with request and reply shapes copied from a service's reference
pages. They use only what a new user of that client would: its base address pointed at the
fake. The fake's control endpoint (/_control/...) sets faults and reads the request log.
"""

import json
import os
import select
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

FAKES_DIR = os.environ.get("FAKES_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, "fakes")


class Fake:
    """A running fake: `base` is its address ("http://127.0.0.1:<port>")."""

    def __init__(self, script, *args, start_wait=30.0):
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-B", os.path.join(FAKES_DIR, script), *args],
            stdout=subprocess.PIPE, stderr=None, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], start_wait)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError("%s did not start in time (said %r)" % (script, line))
        self.port = int(line.split()[1])
        self.base = "http://127.0.0.1:%d" % self.port

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def control(self, name, value=None, method=None):
        """POST (or `method`) /_control/<name> with `value` as JSON; the JSON answer."""
        data = None if value is None else json.dumps(value).encode()
        request = urllib.request.Request(
            self.base + "/_control/" + name, data=data,
            method=method or ("POST" if data is not None else "GET"),
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            body = reply.read()
        return json.loads(body) if body else None

    def fault(self, rule):
        """Adds a rule to the fault table (see fake_core.Fault)."""
        return self.control("faults", rule)

    def clear_faults(self):
        return self.control("faults", method="DELETE")

    def requests(self):
        """The request log: one dict per request the fake has seen."""
        return self.control("requests")

    def clear_requests(self):
        return self.control("requests", method="DELETE")


class Reply:
    """One HTTP reply as a check sees it."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def header(self, name):
        return self.headers.get(name)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def send(base, method, url, query=None, body=None, headers=None, follow=True):
    """One request with urllib: `url` is a path on `base` or a full address; `query` is added
    to it. An error status is a Reply like any other; redirects are followed only when
    `follow` is true (a sign-in's redirect carries the code the check wants to read)."""
    if not url.startswith("http"):
        url = base + url
    if query:
        url += ("&" if "?" in url else "?") + urllib.parse.urlencode(query)
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    opener = urllib.request.build_opener(*([] if follow else [_NoRedirect()]))
    try:
        with opener.open(request, timeout=30) as reply:
            return Reply(reply.status, reply.headers, reply.read())
    except urllib.error.HTTPError as error:
        with error:
            return Reply(error.code, error.headers, error.read())
