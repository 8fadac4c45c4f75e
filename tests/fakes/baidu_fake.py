"""A fake of the Baidu Netdisk open platform (its sign-in, account and listing half) and of
the Baidu open platform's OAuth 2 endpoints, written from the public documentation: the
OAuth pages (the authorization-code grant, the refresh grant that hands out a new refresh
token each time and allows each refresh token one use, the token lives), the Netdisk
pages "uinfo" (user information), "quota" (capacity) and "listall" (recursive listing),
the error-code table and the request limits ("frequency control") of the API pages.

Routes. Sign-in (oauth_fake.py with Baidu's replies):

  GET  /oauth/2.0/authorize   response_type=code, client_id (the app's API key),
                              redirect_uri, scope (e.g. "basic,netdisk"), state, display
                              (ignored): 302 to redirect_uri?code=...&state=...
  GET|POST /oauth/2.0/token   parameters in the query or the url-encoded form (the
                              documentation gives both): grant_type=authorization_code
                              (code, redirect_uri) or grant_type=refresh_token
                              (refresh_token, scope optional), client_id and
                              client_secret. Either reply: {"expires_in" (2592000, 30 days,
                              unless baidu/tokens changes it), "refresh_token",
                              "access_token", "session_secret": "", "session_key": "",
                              "scope": "basic netdisk"}. Every refresh hands out a new
                              refresh token and the one used is refused from then on (a
                              refresh token is good for one refresh). Errors: 400
                              {"error", "error_description"} with "invalid_request",
                              "invalid_grant" (an unknown, used or revoked code or refresh
                              token, a redirect_uri that does not match the code's),
                              "unsupported_grant_type"; 401 "invalid_client" (a wrong or
                              missing client id or secret).
  GET  /rest/2.0/passport/auth/revokeAuthorization
                              access_token: the user's authorisation of the app ends (that
                              access token and every token of the same sign-in are refused
                              from then on); 200 {"result": 1}, or the "result" set by
                              baidu/revoke (the tokens then stay good when it is not 1); an
                              unknown token: 200 {"error_code": 110, "error_msg": "Access
                              token invalid or no longer valid"}

Netdisk API (GET; "access_token" in the query on every request; other parameters in the
query too):

  /rest/2.0/xpan/nas          method=uinfo: {"errno": 0, "errmsg": "succ", "request_id",
                              "baidu_name", "netdisk_name", "avatar_url", "vip_type" (0
                              ordinary, 1 member, 2 super member), "uk" (a number)}
  /api/quota                  checkfree, checkexpire (optional, 0 or 1): {"errno": 0,
                              "request_id", "total", "used", "free" (total - used),
                              "expire" (false)} in bytes
  /rest/2.0/xpan/multimedia   method=listall: "path" (required, absolute, URL-encoded in
                              the query), "recursion" (0 or 1, default 0), "start" (offset,
                              default 0), "limit" (default 1000, at most MAX_LIMIT),
                              "order" (name | time | size, default name), "desc" (0 or 1),
                              "ctime", "mtime", "web" (accepted, ignored): {"errno": 0,
                              "request_id", "list", "has_more" (0 or 1), "cursor" (the
                              offset of the next page, a number)}. Without recursion the
                              list holds the folder's children; with it every entry below
                              the folder, each folder followed by what it holds.

Entries of a list: {"category" (6 other; 1 video ... by extension is not modelled),
"fs_id" (a number), "isdir" (0 or 1), "path" (absolute), "server_filename" (the name),
"size" (0 for a folder), "server_mtime", "server_ctime" (the fake's clock when the entry
was made), "local_mtime", "local_ctime" (the client's times given at creation, else the
server's), and for a file "md5" (32 lower-case hex digits; the documentation does not
promise that it is the MD5 of the content, and the fake makes it a different digest so that
nothing may rely on it). Paths are case-sensitive: "/A" and "/a" are two entries. The root
"/" is never an entry of a list.

Errors of the Netdisk API: HTTP 200 with {"errno", "errmsg", "request_id"} (the service
judges by "errno"; baidu/fault can give another status):

  -6     no "access_token", or one that is unknown, revoked or past its life on the
         fake's clock ("errmsg" "Invalid Bduss" is not promised: the fake says
         "access token invalid")
  -7     a path that is not absolute, or names with a character the service refuses
         ('\\', '?', '|', '"', '>', '<', ':', '*'), or a name that starts or ends with a
         blank or "."
  -9     listall of a path that names a file
  31066  listall of a path that does not exist ("file does not exist")
  2      a missing "method", a method that the route does not serve, a "limit" above
         MAX_LIMIT or below 1, a "start" or "limit" that is not a number ("param error")
  31034  throttling ("hit frequence limit"): by baidu/throttle, or when a call exceeds the
         rate that baidu/rates sets for its API; 42000 and -55 through baidu/throttle
         too

API names (for rates, throttling and faults): "uinfo", "quota", "listall". A request that
no route serves gets 404 plain text and is marked "unserved" in the log (a route served
only with GET does the same for other methods). Faults of the core's table (transport
faults: drop, stall, delay, any status and body) answer before any of these checks.

Controls (POST /_control/<name>, JSON bodies), besides the core's faults and request log
and the sign-in controls of oauth_fake.py (oauth/code, oauth/state):

  baidu/reset     {"now": epoch seconds (optional)}: a fresh tree, account, quota,
                  tokens, paging, rates, throttles and clock
  baidu/clock     {"now": epoch seconds | null (the real time), "advance": seconds}: the
                  fake's time for token lives, entry times and rate counting; answered
                  {"now"}
  baidu/account   {"baidu_name", "netdisk_name", "uk", "vip_type", "avatar_url"}: answered
                  with the account as uinfo gives it (without errno)
  baidu/quota     {"total", "used"}: answered with them
  baidu/tokens    {"lifetime": seconds of an access token (default 2592000), "expire": true
                  (every access token given so far is past its life)}; answered with
                  "lifetime", "refreshes" (refresh grants served), "revocations"
                  (revokeAuthorization calls served), "access_tokens" and
                  "refresh_tokens" (how many are good)
  baidu/revoke    {"result": value}: what revokeAuthorization answers from now on (1 by
                  default); null leaves "result" out of the reply
  baidu/create    {"path", "type": "file" | "folder" (default file), "content" (text) or
                  "size" and "seed", "local_mtime", "local_ctime"}: as another client adds
                  an entry (missing parents are made); with "count": n, n files named path
                  + a five-digit number; answered with the entry as listall gives it (or
                  {"created": n})
  baidu/delete    {"path"}: removes an entry and all below it
  baidu/entry     {"path"}: the entry as listall gives it (null when there is none)
  baidu/paging    {"page_size": n or null, "empty_pages": [k, ...], "stuck": bool}: at most n
                  entries a page whatever "limit" asks; before the k-th real page of a
                  listing (0: before the first) one reply with an empty "list", "has_more"
                  1 and "cursor" equal to the "start" asked is served (once per k; with
                  "stuck" on every request from there on)
  baidu/rates     {"<api>": [calls, window seconds] or null, ...}: from then on the fake
                  counts that API's calls on its clock, and a call beyond `calls` within
                  the last `window` seconds gets errno 31034 (a refused call is not
                  counted); answered with the rates set
  baidu/throttle  {"api" (required), "errno" (31034 default, or 42000, -55, or 0: the
                  normal reply with "errmsg" replaced), "errmsg" (default
                  "hit frequence limit"), "times" (default 1, -1 always), "skip"}
  baidu/fault     {"api" (required), "errno" (required), "errmsg" (left out when absent),
                  "status" (default 200), "times", "skip"}: the next calls of that API
                  answer {"errno", "errmsg", "request_id"}
  baidu/calls     {}: {"<api>": calls served so far, ...} (refused ones included)

Usage: baidu_fake.py [--client-id ID] [--client-secret SECRET]
"""

import argparse

import fake_core

# The most entries that one listall request may ask for.
MAX_LIMIT = 10000


def install(fake, client_id, client_secret):
    raise NotImplementedError("routes follow")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="fake-client")
    parser.add_argument("--client-secret", default="fake-client-secret")
    args = parser.parse_args()
    fake = fake_core.FakeServer("baidu")
    install(fake, args.client_id, args.client_secret)
    fake.serve_forever()


if __name__ == "__main__":
    main()
