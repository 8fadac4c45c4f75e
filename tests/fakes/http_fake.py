"""A plain HTTP peer for the tests of the HTTP layer itself:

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
import re
import secrets

import fake_core
from fake_core import Response


def blob(size):
    return bytes(i % 251 for i in range(size))


def install(fake, user, password, realm="fake"):
    nonces = set()

    def status(_request, match):
        code = int(match.group(1))
        return Response(code, "status %d" % code, {}, "text/plain")

    def get_blob(request, match):
        return fake_core.ranged(request, blob(int(match.group(1))))

    def upload(request, _match):
        return Response.json({"size": len(request.body),
                              "md5": hashlib.md5(request.body).hexdigest()})

    def challenge(stale=False):
        nonce = secrets.token_hex(16)
        nonces.add(nonce)
        value = 'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", opaque="%s"' % (
            realm, nonce, "0pq")
        if stale:
            value += ", stale=true"
        return Response(401, "unauthorised", {"WWW-Authenticate": value}, "text/plain")

    def digest(request, _match):
        header = request.header("Authorization") or ""
        if not header.lower().startswith("digest "):
            return challenge()
        fields = dict((k, v1 or v2) for k, v1, v2 in
                      re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]+))', header[7:]))
        if fields.get("nonce") not in nonces or fields.get("username") != user:
            return challenge()
        ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
        ha2 = hashlib.md5(("%s:%s" % (request.method, fields.get("uri", ""))).encode()).hexdigest()
        expected = hashlib.md5(":".join([ha1, fields["nonce"], fields.get("nc", ""),
                                         fields.get("cnonce", ""), fields.get("qop", ""),
                                         ha2]).encode()).hexdigest()
        if fields.get("response") != expected or fields.get("uri") != request.target:
            return challenge()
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
    args = parser.parse_args()
    fake = fake_core.FakeServer("http")
    install(fake, args.user, args.password)
    fake.serve_forever()


if __name__ == "__main__":
    main()
