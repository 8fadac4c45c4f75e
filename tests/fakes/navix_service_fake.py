"""The maker's device-address service: for each Navix id, where the device last reported
itself to be. It is an HTTPS service with HTTP Digest authentication; start it with the
listener's TLS options (see fake_core) and the service password:

  navix_service_fake.py --password PASSWORD [--user client] [--tls-cert F --tls-key F]
                        [--bind A] [--port N]

  GET /v2/ovra_connect/<id>/   Digest user and password as given; answers the reply set for
                               the id (the id is percent-decoded first). An id with no reply
                               set answers 404 {"error": "device not found"}.

Replies are set per id through a control endpoint, so that a test can give any field
missing or of the wrong type, a body that is not JSON, or a slow answer:

  POST /_control/device {"navix": ID, ...} with any of
      "reply": {...}        the whole reply object (replaces the stored one);
      "set": {PATH: VALUE}  sets members of the stored reply; PATH is "/"-separated
                            ("infos/hmx_https"), missing objects on the way are made;
      "remove": [PATH]      removes members;
      "body": TEXT          answer this text as it stands instead of the JSON reply
                            (null: the JSON reply again);
      "status": N           the HTTP status of the answer (default 200);
      "delay": SECONDS      wait before answering.
    An id seen for the first time starts from the default reply below. The answer is the
    stored state: {"reply", "body", "status", "delay"}.
  GET  /_control/device?navix=ID   the stored state of the id.
  POST /_control/reset             forgets every id.

The default reply holds every required field and no relay group:

  {"infos": {"ovra_connect": true, "p2p_access": false, "wanip_access": true,
             "hmx_http": 0, "hmx_https": 0, "p2p_reg_port": 0, "proxy_port_http": 80,
             "last_keep_time": "2024-03-01 12:00:00", "wan_ip": "", "wan_ipv6": "",
             "identify": {"message": "message-<id>", "passport": "passport-<id>"},
             "lan_ip": []}}

Faults and the request log (every path, the Digest challenges included) come from
fake_core.
"""

import argparse
import copy
import threading
import time
import urllib.parse

import fake_core
from fake_core import Response


def default_reply(navix):
    return {"infos": {"ovra_connect": True, "p2p_access": False, "wanip_access": True,
                      "hmx_http": 0, "hmx_https": 0, "p2p_reg_port": 0,
                      "proxy_port_http": 80, "last_keep_time": "2024-03-01 12:00:00",
                      "wan_ip": "", "wan_ipv6": "",
                      "identify": {"message": "message-" + navix,
                                   "passport": "passport-" + navix},
                      "lan_ip": []}}


def _walk(reply, path, make):
    """The object that holds the last part of `path`, and that part."""
    parts = [p for p in path.split("/") if p]
    if not parts:
        raise ValueError("empty path")
    node = reply
    for part in parts[:-1]:
        if not isinstance(node, dict):
            raise ValueError("%s: not inside an object" % path)
        if part not in node and make:
            node[part] = {}
        node = node.get(part)
    if not isinstance(node, dict):
        raise ValueError("%s: not inside an object" % path)
    return node, parts[-1]


class Directory:
    def __init__(self):
        self.lock = threading.Lock()
        self.devices = {}  # id -> {"reply", "body", "status", "delay"}

    def state(self, navix):
        if navix not in self.devices:
            self.devices[navix] = {"reply": default_reply(navix), "body": None, "status": 200,
                                   "delay": 0}
        return self.devices[navix]

    def control_device(self, request):
        if request.method == "GET":
            with self.lock:
                found = self.devices.get(request.query.get("navix", ""))
                return Response.json(copy.deepcopy(found) if found else None,
                                     200 if found else 404)
        change = request.json() or {}
        navix = change.get("navix")
        if not isinstance(navix, str):
            return Response.json({"error": "\"navix\" must be a string"}, 400)
        with self.lock:
            state = self.state(navix)
            try:
                if "reply" in change:
                    state["reply"] = change["reply"]
                for path, value in (change.get("set") or {}).items():
                    node, key = _walk(state["reply"], path, True)
                    node[key] = value
                for path in change.get("remove") or []:
                    node, key = _walk(state["reply"], path, False)
                    node.pop(key, None)
            except (ValueError, AttributeError) as error:
                return Response.json({"error": str(error)}, 400)
            for key in ("body", "status", "delay"):
                if key in change:
                    state[key] = change[key]
            return Response.json(copy.deepcopy(state))

    def control_reset(self, _request):
        with self.lock:
            self.devices.clear()
        return Response.json({"devices": 0})

    def lookup(self, navix):
        with self.lock:
            state = self.devices.get(navix)
            return copy.deepcopy(state) if state else None


def install(fake, user, password):
    directory = Directory()
    auth = fake_core.DigestAuth(user, password, realm="ovra_connect")

    def ovra_connect(request, match):
        refusal = auth.check(request)
        if refusal is not None:
            return refusal
        state = directory.lookup(urllib.parse.unquote(match.group(1)))
        if state is None:
            return Response.json({"error": "device not found"}, 404)
        if state["delay"]:
            time.sleep(float(state["delay"]))
        if state["body"] is not None:
            return Response(int(state["status"]), state["body"], {}, "text/plain")
        return Response.json(state["reply"], int(state["status"]))

    fake.route("GET", r"/v2/ovra_connect/([^/]+)/", ovra_connect)
    fake.control("device", directory.control_device)
    fake.control("reset", directory.control_reset)
    return directory


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="client")
    parser.add_argument("--password", required=True)
    fake_core.add_listener_arguments(parser)
    args = parser.parse_args()
    fake = fake_core.FakeServer("navix")
    install(fake, args.user, args.password)
    fake.serve_forever(args)


if __name__ == "__main__":
    main()
