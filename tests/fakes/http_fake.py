"""A plain HTTP (or, with the listener's TLS options, HTTPS) peer for the tests of the HTTP
layer itself:

  *    /status/<n>   answers status n with the body "status <n>"
  GET  /blob/<n>     n deterministic bytes (byte i is i % 251), honouring Range
  PUT  /upload, POST /upload
                     takes the body and answers {"size": ..., "md5": ...}
  GET  /digest       needs HTTP digest authentication (RFC 7616, MD5, qop=auth) as
                     --user / --password

Faults, the request log and the other controls come from fake_core.
"""

import argparse
import hashlib

import fake_core
from fake_core import Response


def blob(size):
    return bytes(i % 251 for i in range(size))


def install(fake, user, password, realm="fake"):
    def status(_request, match):
        code = int(match.group(1))
        return Response(code, "status %d" % code, {}, "text/plain")

    def get_blob(request, match):
        return fake_core.ranged(request, blob(int(match.group(1))))

    def upload(request, _match):
        return Response.json({"size": len(request.body),
                              "md5": hashlib.md5(request.body).hexdigest()})

    auth = fake_core.DigestAuth(user, password, realm)

    def digest(request, _match):
        refusal = auth.check(request)
        if refusal is not None:
            return refusal
        return Response.json({"user": user, "authenticated": True})

    fake.route("*", r"/status/(\d+)", status)
    fake.route("GET", r"/blob/(\d+)", get_blob)
    fake.route("HEAD", r"/blob/(\d+)", get_blob)
    fake.route("PUT", "/upload", upload)
    fake.route("POST", "/upload", upload)
    fake.route("GET", "/digest", digest)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="tester")
    parser.add_argument("--password", default="digest-pass")
    fake_core.add_listener_arguments(parser)
    args = parser.parse_args()
    fake = fake_core.FakeServer("http")
    install(fake, args.user, args.password)
    fake.serve_forever(args)


if __name__ == "__main__":
    main()
