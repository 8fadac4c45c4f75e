"""A generic OAuth 2.0 authorisation server (RFC 6749): the authorisation-code and
refresh-token grants, with the RFC's error bodies, and a user-info endpoint that accepts
the access tokens it issued.

Service fakes call install() to put these routes under a prefix of their own; run alone
it serves them under /oauth:

  GET  /oauth/authorize  response_type=code, client_id, redirect_uri, scope, state
                         -> 302 to redirect_uri?code=...&state=...
  POST /oauth/token      grant_type=authorization_code (code, redirect_uri) or
                         grant_type=refresh_token (refresh_token); client credentials in
                         the form or in an HTTP Basic header
  GET  /oauth/userinfo   Authorization: Bearer <access token> -> {"id": ..., "name": ...}
  POST /oauth/revoke     token=... (RFC 7009)

Control endpoints: POST /_control/oauth/code {"redirect_uri", "scope"} issues a code
without the browser step; POST /_control/oauth/config changes "expires_in",
"refresh_reply_has_refresh_token", "rotate_refresh_token" and "account";
POST /_control/oauth/invalidate drops every access token (refresh tokens stay good);
GET /_control/oauth/state shows the live tokens.

Usage: oauth_fake.py [--client-id ID] [--client-secret SECRET]
"""

import argparse
import re
import secrets
import threading
import time
import urllib.parse

import fake_core
from fake_core import Response


class OAuthServer:
    def __init__(self, client_id, client_secret):
        self.client_id = client_id
        self.client_secret = client_secret
        self.lock = threading.Lock()
        self.codes = {}
        self.refresh_tokens = {}
        self.access_tokens = {}
        self.config = {"expires_in": 3600, "refresh_reply_has_refresh_token": False,
                       "rotate_refresh_token": False, "account": "account-1"}

    # Helpers ------------------------------------------------------------------------

    @staticmethod
    def error(code, description, status=400, headers=None):
        body = {"error": code}
        if description:
            body["error_description"] = description
        return Response.json(body, status, dict(headers or {}, **{
            "Cache-Control": "no-store", "Pragma": "no-cache"}))

    def issue_code(self, redirect_uri, scope):
        code = "code-" + secrets.token_urlsafe(12)
        with self.lock:
            self.codes[code] = {"redirect_uri": redirect_uri, "scope": scope,
                                "account": self.config["account"]}
        return code

    def _tokens(self, account, scope, refresh_token=None):
        with self.lock:
            access = "at-" + secrets.token_urlsafe(16)
            expires_in = int(self.config["expires_in"])
            self.access_tokens[access] = {"account": account,
                                          "expires_at": time.time() + expires_in}
            reply = {"access_token": access, "token_type": "Bearer",
                     "expires_in": expires_in}
            if scope:
                reply["scope"] = scope
            if refresh_token is None or self.config["rotate_refresh_token"]:
                if refresh_token is not None:
                    self.refresh_tokens.pop(refresh_token, None)
                refresh_token = "rt-" + secrets.token_urlsafe(16)
                self.refresh_tokens[refresh_token] = {"account": account, "scope": scope}
                reply["refresh_token"] = refresh_token
            elif self.config["refresh_reply_has_refresh_token"]:
                reply["refresh_token"] = refresh_token
            return reply

    def _client(self, request, form, public=False):
        """Checks the client's credentials (RFC 6749 2.3.1); returns an error or None.
        `public`: the grant was bound to a code verifier (RFC 7636), so the client may name
        itself by "client_id" alone, without a secret."""
        basic = fake_core.basic_credentials(request)
        if basic:
            client_id, secret = basic
        else:
            client_id, secret = form.get("client_id"), form.get("client_secret")
        if client_id is None:
            return self.error("invalid_client", "client authentication missing", 401)
        if public and not basic and secret is None:
            if client_id != self.client_id:
                return self.error("invalid_client", "client authentication failed", 401)
            return None
        if client_id != self.client_id or secret != self.client_secret:
            headers = {"WWW-Authenticate": 'Basic realm="fake"'} if basic else None
            return self.error("invalid_client", "client authentication failed", 401, headers)
        return None

    # Endpoints ----------------------------------------------------------------------

    def authorize(self, request, _match):
        query = request.query
        redirect_uri = query.get("redirect_uri")
        if query.get("client_id") != self.client_id or not redirect_uri:
            return Response(400, "unknown client or missing redirect_uri", {}, "text/plain")
        separator = "&" if "?" in redirect_uri else "?"
        params = {}
        if query.get("response_type") != "code":
            params["error"] = "unsupported_response_type"
        else:
            params["code"] = self.issue_code(redirect_uri, query.get("scope", ""))
        if "state" in query:
            params["state"] = query["state"]
        location = redirect_uri + separator + urllib.parse.urlencode(params)
        return Response(302, b"", {"Location": location})

    def token(self, request, _match):
        if request.method != "POST":
            return self.error("invalid_request", "the token endpoint takes POST")
        form = request.form()
        failure = self._client(request, form)
        if failure:
            return failure
        grant = form.get("grant_type")
        if grant == "authorization_code":
            code, redirect_uri = form.get("code"), form.get("redirect_uri")
            if not code:
                return self.error("invalid_request", "missing code")
            with self.lock:
                issued = self.codes.pop(code, None)  # a code is good for one use
            if issued is None:
                return self.error("invalid_grant", "unknown, used or expired code")
            if issued["redirect_uri"] != redirect_uri:
                return self.error("invalid_grant", "redirect_uri does not match")
            return Response.json(self._tokens(issued["account"], issued["scope"]), 200,
                                 {"Cache-Control": "no-store", "Pragma": "no-cache"})
        if grant == "refresh_token":
            token = form.get("refresh_token")
            if not token:
                return self.error("invalid_request", "missing refresh_token")
            with self.lock:
                known = self.refresh_tokens.get(token)
            if known is None:
                return self.error("invalid_grant", "unknown or revoked refresh token")
            return Response.json(self._tokens(known["account"], known["scope"], token), 200,
                                 {"Cache-Control": "no-store", "Pragma": "no-cache"})
        if not grant:
            return self.error("invalid_request", "missing grant_type")
        return self.error("unsupported_grant_type", "grant_type %s" % grant)

    def userinfo(self, request, _match):
        token = fake_core.bearer_token(request)
        with self.lock:
            known = self.access_tokens.get(token)
        if known is None or known["expires_at"] < time.time():
            return Response.json({"error": "invalid_token"}, 401,
                                 {"WWW-Authenticate": 'Bearer error="invalid_token"'})
        return Response.json({"id": known["account"], "name": "Fake User"})

    def revoke(self, request, _match):
        token = request.form().get("token")
        with self.lock:
            self.access_tokens.pop(token, None)
            self.refresh_tokens.pop(token, None)
        return Response(200, b"")

    # Controls -----------------------------------------------------------------------

    def control_code(self, request):
        rule = request.json() or {}
        return Response.json({"code": self.issue_code(rule.get("redirect_uri", ""),
                                                      rule.get("scope", ""))})

    def control_config(self, request):
        with self.lock:
            self.config.update(request.json() or {})
            return Response.json(self.config)

    def control_invalidate(self, _request):
        # As when the service invalidates the access tokens it gave out: each request that
        # carries one gets 401 until the client refreshes.
        with self.lock:
            dropped = len(self.access_tokens)
            self.access_tokens.clear()
        return Response.json({"invalidated": dropped})

    def control_state(self, _request):
        with self.lock:
            return Response.json({"codes": len(self.codes),
                                  "refresh_tokens": sorted(self.refresh_tokens),
                                  "access_tokens": sorted(self.access_tokens)})


def install(fake, client_id, client_secret, prefix="/oauth", paths=None):
    """`paths` may name the route of "authorize", "token", "userinfo" and "revoke" where a
    service puts them elsewhere than under `prefix`; None leaves that route out."""
    server = OAuthServer(client_id, client_secret)
    where = {name: prefix + "/" + name for name in ("authorize", "token", "userinfo", "revoke")}
    where.update(paths or {})
    for method, name, handler in (("GET", "authorize", server.authorize),
                                  ("*", "token", server.token),
                                  ("GET", "userinfo", server.userinfo),
                                  ("POST", "revoke", server.revoke)):
        if where[name] is not None:
            fake.route(method, re.escape(where[name]), handler)
    fake.control("oauth/code", server.control_code)
    fake.control("oauth/config", server.control_config)
    fake.control("oauth/state", server.control_state)
    fake.control("oauth/invalidate", server.control_invalidate)
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="fake-client")
    parser.add_argument("--client-secret", default="fake-client-secret")
    args = parser.parse_args()
    fake = fake_core.FakeServer("oauth")
    install(fake, args.client_id, args.client_secret)
    fake.serve_forever()


if __name__ == "__main__":
    main()
