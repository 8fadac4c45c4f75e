"""The web server of another storage device of the maker's line, as a Lumora connection
and the device-address manager reach it. One process is one address of the device: start
it once per candidate address, on HTTP or HTTPS (the listener's options of fake_core):

  lumora_device_fake.py [--passport P] [--tls-cert F --tls-key F] [--bind A] [--port N]

  GET /portal/apis/login.cgi?act=identify&message=M
        the identity probe: {"result": <the passport>}. The query is decoded as a CGI
        program decodes it ("+" is a blank, "%2B" a plus), and the message as it arrived is
        kept (below). Another act answers 404 and is marked unserved.

Controls:
  POST /_control/passport {"passport": P}   the passport from now on.
  GET  /_control/identified                 every identity probe so far, oldest first:
                                            [{"message": decoded, "raw": the query as
                                            sent}]; DELETE clears it.

Faults (a body that is not JSON, a stall, a dropped connection) and the request log come
from fake_core.
"""

import argparse
import threading
import urllib.parse

import fake_core
from fake_core import Response


class Device:
    def __init__(self, fake, passport):
        self.fake = fake
        self.lock = threading.Lock()
        self.passport = passport
        self.identified = []

    def login(self, request, _match):
        fields = urllib.parse.parse_qs(request.query_string, keep_blank_values=True)
        if fields.get("act", [""])[-1] != "identify":
            self.fake.mark_unserved(request)
            return Response.json({"error": "not_found", "path": request.path}, 404)
        message = fields.get("message", [None])[-1]
        with self.lock:
            self.identified.append({"message": message, "raw": request.query_string})
            passport = self.passport
        return Response.json({"result": passport})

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


def install(fake, passport):
    device = Device(fake, passport)
    fake.route("GET", r"/portal/apis/login\.cgi", device.login)
    fake.control("passport", device.control_passport)
    fake.control("identified", device.control_identified)
    return device


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--passport", default="")
    fake_core.add_listener_arguments(parser)
    args = parser.parse_args()
    fake = fake_core.FakeServer("lumora")
    install(fake, args.passport)
    fake.serve_forever(args)


if __name__ == "__main__":
    main()
