"""A fake of the Baidu Netdisk open platform and of the Baidu open platform's OAuth 2
endpoints, written from the public documentation: the OAuth pages (the authorization-code
grant, the refresh grant that hands out a new refresh token each time and allows each
refresh token one use, the token lives), the Netdisk pages "uinfo" (user information),
"quota" (capacity), "list" (a folder's children), "listall" (recursive listing), "search"
(file search), "filemanager" (copy, move, rename, delete), "create" (folders and files),
"precreate" and "superfile2" (the block upload), "filemetas" (file information with the
download link "dlink") and the download page (its User-Agent, Range and redirect), the
error-code table and the request limits ("frequency control") of the API pages.

Routes. Sign-in (oauth_fake.py with Baidu's replies):

  GET  /oauth/2.0/authorize   response_type=code, client_id (the app's API key),
                              redirect_uri, scope (e.g. "basic,netdisk"), state, display
                              (ignored): 302 to redirect_uri?code=...&state=...
  GET|POST /oauth/2.0/token   parameters in the query or the url-encoded form (the
                              documentation gives both; the form wins): grant_type=
                              authorization_code (code, redirect_uri) or grant_type=
                              refresh_token (refresh_token, scope optional), client_id and
                              client_secret. Either reply: {"expires_in" (2592000, 30 days,
                              unless baidu/tokens changes it), "refresh_token",
                              "access_token", "session_secret": "", "session_key": "",
                              "scope" (the scopes asked, separated by blanks)}. Every
                              refresh hands out a new refresh token, and the one used is
                              refused from then on (a refresh token is good for one
                              refresh). Errors: 400 {"error", "error_description"} with
                              "invalid_request", "invalid_grant" (an unknown, used or
                              revoked code or refresh token, a redirect_uri that does not
                              match the code's), "unsupported_grant_type"; 401
                              "invalid_client" (a wrong or missing client id or secret).
  GET  /rest/2.0/passport/auth/revokeAuthorization
                              access_token: the user's authorisation of the app ends (that
                              access token and every token of the same sign-in are refused
                              from then on); 200 {"result": 1}, or the "result" set by
                              baidu/revoke (the tokens then stay good unless it is 1). The
                              open platform's own errors, status 200: a token past its
                              life {"error_code": 111, "error_msg": "Access token
                              expired"}, any other token that is not good {"error_code":
                              110, "error_msg": "Access token invalid or no longer valid"}

Netdisk API (GET; "access_token" in the query on every request, never in a header; the
other parameters in the query too):

  /rest/2.0/xpan/nas          method=uinfo: {"errno": 0, "errmsg": "succ", "request_id",
                              "baidu_name", "netdisk_name", "avatar_url", "vip_type" (0
                              ordinary, 1 member, 2 super member), "uk" (a number)}
  /api/quota                  checkfree, checkexpire (optional, 0 or 1): {"errno": 0,
                              "request_id", "total", "used", "free" (total - used),
                              "expire" (false)} in bytes
  /rest/2.0/xpan/file         method=list: "dir" (absolute, default "/"), "order" (name |
                              time | size, default name: folders first, then by that key),
                              "desc" (1: descending), "start" (default 0), "limit"
                              (default 1000, 1 to MAX_LIMIT), "web" (1 or "web": folders
                              get "dir_empty"; no thumbnails), "showempty" (1: folders get
                              "dir_empty", 0 when the folder holds a folder, else 1),
                              "folder" (1: only the folders, each as {"path"} alone):
                              {"errno": 0, "request_id", "guid_info": "", "guid": 0,
                              "list" (entries as listall gives them)}. No cursor and no
                              "has_more": a page shorter than "limit" is the last. errno -9
                              for a "dir" that is missing or a file.
  /rest/2.0/xpan/multimedia   method=listall: "path" (required, absolute, URL-encoded in
                              the query; a trailing "/" is dropped), "recursion" (0 or 1,
                              default 0), "start" (offset, default 0), "limit" (default
                              1000, 1 to MAX_LIMIT), "order" (name | time | size, default
                              name), "desc" (0 or 1), "ctime", "mtime", "web" (accepted,
                              ignored): {"errno": 0, "errmsg": "succ", "request_id", "list",
                              "has_more" (0 or 1), "cursor" (the offset of the next page, a
                              number)}.
                              Without recursion the list holds the folder's children; with
                              it every entry below the folder, each folder followed by what
                              it holds. Pages are offsets into the listing as it is when
                              each page is asked for.

  /rest/2.0/xpan/file         method=search (GET): "key" (required, the text searched for:
                              an entry matches when its name holds it, letters compared
                              without case, as the service's search is not an exact lookup),
                              "dir" (the folder searched, default "/"), "recursion" (0 or 1,
                              default 0: only the folder's children), "page" (from 1, default
                              1), "num" (entries a page, 1 to 1000, default 500), "web"
                              (ignored): {"errno": 0, "request_id", "list" (entries as
                              listall gives them, ordered by path), "has_more" (0 or 1),
                              "contentlist": []}. A "dir" that does not exist finds nothing.
                              The search reads an index of the tree, not the tree: see
                              baidu/search_lag. errno 2 for a missing or empty "key", a
                              "page" below 1, a "num" outside 1 to 1000 or a value that is
                              not a whole number.

  The following methods are POSTs: "method", "access_token" (and "opera") in the query, the
  other fields in the url-encoded form body (fields sent in the query are not read). A name
  holding one of \ ? | " > < : * or a path that is not absolute is refused with -7.

  /rest/2.0/xpan/file         method=filemanager, opera=copy | move | rename | delete (another
                              opera: errno 2); form "async" (0 synchronous, 1 adaptive, 2
                              asynchronous; required), "filelist" (required, a JSON array),
                              "ondup" (the default of entries without their own: fail,
                              overwrite, newcopy or skip; default fail). Elements of
                              "filelist": rename {"path", "newname", "ondup"}; copy and move
                              {"path", "dest" (the target folder), "newname" (default: the
                              entry's own name), "ondup"}; delete: the path as a string. A
                              copy (of a folder: with all below it) gets new fs ids and
                              server times and keeps the content and client times; a copy
                              onto its own path is a taken name. What "ondup" does
                              when the target name is taken: "fail" leaves both entries and
                              the element fails with -8; "overwrite" replaces whatever holds
                              the name (and all below it); "newcopy" gives the moved entry the
                              name "<stem>_<YYYYMMDD_HHMMSS>.<ext>" from the fake's clock;
                              "skip" leaves both and the element succeeds with nothing done.
                              A move's missing "dest" folder is made, as the service makes
                              missing folders. A synchronous reply: {"errno", "request_id",
                              "info": [{"errno", "path"} for each element, in order]}: "errno"
                              is 0 when every element succeeded, else 12 ("batch operation
                              failed") with the failing elements' own errno in "info" (-8 a
                              taken name under "fail", -9 a source that does not exist, -7 a
                              bad name or a folder moved into itself). "async" 1 or 2: the
                              work is done at once and the reply is {"errno": 0, "info": [],
                              "taskid" (a number)}. errno 2 for a missing "async" or
                              "filelist", a "filelist" that is not a JSON array of the
                              documented shape, or an unknown "ondup".
  /rest/2.0/xpan/file         method=create: form "path", "isdir" (0 or 1), "size", "rtype"
                              (what a taken path does: 0 refuses it with -8 (the default), 1
                              renames the new entry as "newcopy" does, 2 renames it only when
                              its block list differs from the existing file's (else the
                              existing file is answered), 3 replaces a file (a folder at the
                              path still gives -8)), and for a file "uploadid", "block_list"
                              (a JSON array of the parts' MD5s), "local_mtime", "local_ctime"
                              (optional). A folder needs no more than "path" and "isdir" 1.
                              Missing parent folders are made; a file on the way gives -8.
                              A file is assembled from the parts sent under "uploadid", in
                              "partseq" order: the parts must be 0 to n - 1 for the n digests
                              of "block_list", each part's MD5 the digest at its place, every
                              part but the last exactly the block size (4 MiB), and their
                              sizes must add up to "size"; otherwise errno 31363 ("block miss
                              in superfile2"), as for an unknown or used "uploadid" (the
                              upload stays pending on a refusal). The reply: {"errno": 0,
                              "request_id", "fs_id", "path", "server_filename", "name",
                              "category", "size", "isdir", "ctime", "mtime" (server times),
                              and for a file "md5" (the service's digest, as listall gives
                              it)}; the entry's "local_mtime"/"local_ctime" are the form's
                              (else the server's time). errno 2 for a missing "path" or
                              "isdir", an "rtype" other than 0 to 3, a file without "size",
                              "uploadid" or "block_list", a "block_list" that is not a JSON
                              array of strings, or a "size" that is not a whole number.
  /rest/2.0/xpan/file         method=precreate: form "path", "size", "isdir" (0), "autoinit"
                              (must be 1), "block_list" (a JSON array of at least one
                              32-digit MD5), "rtype" (accepted; the conflict is judged by
                              create), "uploadid" (accepted, ignored), "content-md5",
                              "slice-md5", "local_mtime", "local_ctime" (ignored): {"errno": 0,
                              "request_id", "path", "uploadid" (a new string), "return_type": 1
                              (the fake never finds the content in the cloud), "block_list"
                              (the indices of the parts to send: all of them)}. errno 2 for a
                              missing field, an "autoinit" other than 1, a "block_list" that
                              is not such an array; -7 for a bad path.
  /rest/2.0/pcs/superfile2    (the upload host; POST) method=upload, "access_token", "type"
                              (tmpfile), "path", "uploadid", "partseq" (from 0) in the query;
                              a multipart/form-data body whose part "file" holds the part's
                              bytes: {"md5" (the MD5 of the bytes received, 32 lower-case hex
                              digits), "request_id"}. A part sent again under the same
                              "partseq" replaces the earlier one. Errors in the upload host's
                              own form {"error_code", "error_msg", "request_id"}: a bad token
                              gives 110 "Access token invalid or no longer valid" (HTTP 401);
                              a missing or bad query parameter, a body without the part
                              "file" or a "path" other than precreate's gives 31023 "param
                              error" (HTTP 400); an unknown "uploadid" gives 31363 (HTTP
                              400); a part larger than the block size gives 31364
                              "superfile2 block size too large" (HTTP 400). A reply with
                              another "md5" is made with the core's
                              fault table (status 200 and a body). Throttles and faults
                              answer in this form too, with the status they set.
  /rest/2.0/xpan/multimedia   method=filemetas (GET): "fsids" (required, a JSON array of up to
                              100 fs ids), "dlink" (1: add the download link), "thumb",
                              "extra", "needmedia", "detail" (accepted, ignored): {"errno": 0,
                              "errmsg": "succ", "request_id", "names": {}, "list": [{"fs_id",
                              "path", "filename", "size", "isdir", "category", "md5" (files),
                              "server_ctime", "server_mtime", "local_ctime", "local_mtime",
                              "dlink" (with dlink=1, files only)}]}; fs ids that name no entry
                              are left out of "list". errno 2 for a missing "fsids", one that
                              is not a JSON array of numbers or one of more than 100.

Download. A "dlink" is an absolute URL on the fake's own host, path "/file/<key>" with a
query ("fid", "dstime", "rt", "sign", "expires"); it lives 8 hours on the fake's clock. The
client adds "&access_token=..." and must send "User-Agent: pan.baidu.com":

  GET|HEAD /file/<key>        403 with a JSON body {"error_code", "error_msg"}: 31045 without a
                              good "access_token", 31326 without that exact User-Agent, 31360
                              for a link past its life; 404 for an unknown key; else 302 to
                              "/content/<key>" on the same host, which serves the file's
                              content as it is at that moment (404 when the entry is gone),
                              honouring a single "Range" with 206 (core's `ranged`), 200
                              without it. The content path needs no token. Both paths count
                              as the API "download"; the core's fault table applies to both
                              (it answers before these checks); baidu/throttle and
                              baidu/fault answer after the link and token checks of /file/
                              and before any check of /content/, in the form
                              {"error_code", "error_msg", "request_id"}.

Entries of a list: {"category" (by the name's extension: 1 video, 2 audio, 3 picture,
4 document, 5 application, 7 torrent, 6 anything else and folders), "fs_id" (a number
above 2^32), "isdir" (0 or 1), "path" (absolute), "server_filename" (the name), "size"
(0 for a folder), "server_mtime", "server_ctime" (the fake's clock when the entry was
made), "local_mtime", "local_ctime" (the client's times given at creation, else the
server's), and for a file "md5" (32 lower-case hex digits; the documentation does not
promise that it is the MD5 of the content, and the fake gives another digest so that
nothing comes to rely on it)}. Paths are case-sensitive: "/A" and "/a" are two entries;
names are not Unicode-normalised (two spellings of one name are two entries). The root
"/" is never an entry of a list.

Errors of the Netdisk API: HTTP 200 with {"errno", "errmsg", "request_id"} (the service
is judged by "errno"; baidu/fault can give another status):

  -6     no "access_token", or one that is unknown, revoked or past its life on the
         fake's clock ("access token invalid")
  -7     a path that is not absolute ("file name or path invalid")
  -9     listall of a path that names a file, list of a "dir" that is missing or a file
         ("file or directory not exist")
  31066  listall of a path that does not exist ("file does not exist")
  2      a missing "method", a method that the route does not serve, a missing "path", a
         "limit" outside 1 to MAX_LIMIT, a "start" or "limit" that is not a whole number,
         or a negative "start" ("param error")
  31034  throttling ("hit frequence limit", the error-code page's "命中接口频控"): by
         baidu/throttle, or when a call exceeds the rate that baidu/rates sets for its
         API; 42000 and -55 through baidu/throttle too. The pages give no HTTP status for
         it: 200 as every other errno, unless baidu/throttle sets one (the upload and
         download hosts answer it with 400, as every error of theirs).

The error-code page's 111 is "another asynchronous task is running", not a token reply:
a token refused on these routes is always -6. The token is checked first, then the
method and parameters. API names (for rates, throttling, faults and counts): "uinfo",
"quota", "list", "listall", "search", "filemanager", "create", "precreate", "superfile2",
"filemetas", "download" (baidu/rates, baidu/throttle and baidu/fault answer superfile2 and
download in the transfer hosts' form {"error_code", "error_msg"}; rates do not apply to
download). A request that no route serves
gets 404 plain text and is marked "unserved" in the log (the API routes serve GET, and
"/rest/2.0/xpan/file" and the upload host POST too).
Faults of the core's table (transport faults: drop, stall, delay, any status and body)
answer before any of these checks.

Controls (POST /_control/<name>, JSON bodies), besides the core's faults and request log
and the sign-in controls of oauth_fake.py (oauth/code, oauth/state):

  baidu/reset     {"now": epoch seconds (optional)}: a fresh tree, account, quota,
                  tokens, paging, rates, throttles, counts and clock
  baidu/clock     {"now": epoch seconds | null (the real time), "advance": seconds,
                  "at_least": epoch seconds (moves the clock there unless it is already
                  later, for callers on several threads)}: the fake's time for token lives,
                  entry times, rate counting and the request log's "at"; answered {"now"}
  baidu/account   {"baidu_name", "netdisk_name", "uk", "vip_type", "avatar_url"}: answered
                  with the account as uinfo gives it (without errno)
  baidu/quota     {"total", "used"}: answered with them
  baidu/tokens    {"lifetime": seconds of an access token (default 2592000), "expire": true
                  (every access token given so far is past its life)}; answered with
                  "lifetime", "refreshes" (refresh grants served), "revocations"
                  (revocations that took effect), "access_tokens" and "refresh_tokens" (how
                  many are good)
  baidu/refuse_token {}: every access token given so far is refused from now on, before
                  its life ends, with each route's own reply (-6, 110 on the upload host,
                  31045 on the download host, 110 on revokeAuthorization); the refresh
                  tokens stay good, and a refresh gives a good access token. Answered as
                  baidu/tokens.
  baidu/revoke    {"result": value}: what revokeAuthorization answers from now on (1 by
                  default); null leaves "result" out of the reply
  baidu/create    {"path", "type": "file" | "folder" (default file), "content" (text) or
                  "size" and "seed", "local_mtime", "local_ctime"}: as another client adds
                  an entry (missing parents are made; an existing file gets the new content
                  and keeps its fs_id); with "count": n, n files named path + a five-digit
                  number; answered with the entry as listall gives it (or {"created": n})
  baidu/delete    {"path"}: removes an entry and all below it; answered {"deleted": n}
  baidu/entry     {"path"}: the entry as listall gives it (null when there is none)
  baidu/paging    {"page_size": n or null, "empty_pages": [k, ...], "stuck": bool}: at most n
                  entries a page whatever "limit" asks; before the k-th real page of a
                  folder's listing (0: before the first) one reply with an empty "list",
                  "has_more" 1 and "cursor" equal to the "start" asked is served, once per
                  folder and k until the next baidu/paging, and only while entries remain;
                  with "stuck" every request from there on gets that empty reply
  baidu/rates     {"<api>": [calls, window seconds] or null, ...}: from then on the fake
                  counts that API's calls on its clock, and a call beyond `calls` within
                  the last `window` seconds gets errno 31034 (a refused call is not
                  counted); answered with the rates set
  baidu/throttle  {"api" and/or the core's fault matchers ("method", "path",
                  "path_prefix", "path_regex", "query", "header"; one of them is required),
                  "errno" (31034 default, or 42000, -55, or 0: the normal reply with
                  "errmsg" replaced), "errmsg" (default "hit frequence limit"), "status"
                  (HTTP status; default 200, 400 on the transfer hosts, or 429 with
                  "retry_after"), "retry_after"
                  (seconds: adds a Retry-After header), "retry_after_form" ("seconds", the
                  default, or "date": an HTTP date that many seconds after the fake's
                  clock), "times" (default 1, -1 always), "skip"}: the matching calls get
                  the route's own throttling reply ({"errno", "errmsg", "request_id"}, or
                  the transfer hosts' form)
  baidu/fault     {"api" (required), "errno" (required), "errmsg" (left out when absent),
                  "status" (default 200, 400 on the transfer hosts), "times", "skip", the
                  core's fault matchers}: the
                  next matching calls of that API answer {"errno", "errmsg",
                  "request_id"} (the transfer hosts' form for theirs; a control body
                  without "api" or "errno", or with an unknown API, is refused)
  baidu/calls     {}: {"<api>": calls that reached the API so far, ...}, refused ones
                  included (those with a bad token or an unknown method excluded)
  baidu/search_lag {"searches": n, "seconds": s} (both default 0): from then on a change of
                  the tree (an entry made, changed, renamed, moved or removed, by the API
                  or by a control) reaches the search index only once n further searches
                  have been answered and s seconds have passed on the fake's clock; until
                  then the search finds the entry as it was (a new one not at all, a moved
                  one under its old path, a removed one still). Changes reach the index in
                  the order they were made. {} puts the index in step with the tree again.
                  Answered {"searches", "seconds", "pending" (changes not yet indexed)}.
  baidu/content   {"path"}: {"size", "md5" (the MD5 of the content as stored), "fs_id"}
                  of a file, null when there is none
  baidu/uploads   {}: {"<uploadid>": {"path", "parts": [partseq, ...]}, ...}: the uploads
                  precreate opened that create has not completed

Usage: baidu_fake.py [--client-id ID] [--client-secret SECRET]
"""

import argparse
import collections
import email.utils
import hashlib
import itertools
import json
import random
import re
import secrets
import threading
import time
import urllib.parse

import fake_core
import oauth_fake
from fake_core import Response

# The most entries that one listall request may ask for.
MAX_LIMIT = 10000
DEFAULT_LIMIT = 1000
DEFAULT_LIFETIME = 2592000
THROTTLE_ERRNO = 31034
THROTTLE_ERRMSG = "hit frequence limit"
# What a throttle or fault may match besides its API: the core's fault-table matchers.
MATCHERS = ("method", "path", "path_prefix", "path_regex", "query", "header")
API_NAMES = ("uinfo", "quota", "list", "listall", "search", "filemanager", "create", "precreate",
             "superfile2", "filemetas", "download")
# The part size of an ordinary account's block upload.
BLOCK_SIZE = 4 * 1024 * 1024
MAX_SEARCH_NUM = 1000
DEFAULT_SEARCH_NUM = 500
MAX_FSIDS = 100
# How long a download link lives.
DLINK_LIFE = 8 * 3600
# The only User-Agent that the download accepts, as the documentation prescribes.
DOWNLOAD_AGENT = "pan.baidu.com"
ONDUPS = ("fail", "overwrite", "newcopy", "skip")
# Characters that the service refuses in a name.
BAD_NAME = re.compile(r'[\\?|"><:*]')
NO_STORE = {"Cache-Control": "no-store", "Pragma": "no-cache"}

CATEGORIES = {1: ("mp4", "mkv", "avi", "mov", "wmv", "flv", "rmvb", "ts"),
              2: ("mp3", "flac", "wav", "aac", "ogg", "m4a", "wma"),
              3: ("jpg", "jpeg", "png", "gif", "bmp", "webp", "heic"),
              4: ("txt", "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "md"),
              5: ("exe", "apk", "dmg", "msi", "ipa"),
              7: ("torrent",)}


def category_of(name, folder):
    if folder or "." not in name:
        return 6
    extension = name.rsplit(".", 1)[1].lower()
    for number, extensions in CATEGORIES.items():
        if extension in extensions:
            return number
    return 6


def request_id():
    return random.randrange(10 ** 17, 9 * 10 ** 17)


def parent_of(path):
    parent = path.rsplit("/", 1)[0]
    return parent or "/"


def name_of(path):
    return path.rsplit("/", 1)[1]


def join(folder, name):
    return (folder.rstrip("/") or "") + "/" + name


def copy_name(path, when):
    """The name "newcopy" gives: the stem, an underscore and the date, then the extension."""
    folder, name = parent_of(path), name_of(path)
    stamp = time.strftime("%Y%m%d_%H%M%S", time.gmtime(when))
    stem, dot, extension = name.rpartition(".")
    if not dot or not stem:
        return join(folder, "%s_%s" % (name, stamp))
    return join(folder, "%s_%s.%s" % (stem, stamp, extension))


def block_digests(content):
    return [hashlib.md5(content[i:i + BLOCK_SIZE]).hexdigest()
            for i in range(0, max(len(content), 1), BLOCK_SIZE)]


def multipart_file(request, name="file"):
    """The bytes of the multipart/form-data part `name`, or None."""
    kind = request.header("Content-Type") or ""
    boundary = re.search(r'boundary="?([^";]+)"?', kind)
    if not kind.lower().startswith("multipart/form-data") or not boundary:
        return None
    delimiter = b"--" + boundary.group(1).encode("latin-1")
    wanted = re.compile(rb'(?:^|[;\s])name="%s"' % re.escape(name.encode("utf-8")), re.I)
    for chunk in request.body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        head, separator, data = chunk.partition(b"\r\n\r\n")
        if separator and wanted.search(head):
            return data[:-2] if data.endswith(b"\r\n") else data
    return None


def rule_content(rule):
    if "content" in rule:
        return rule["content"].encode("utf-8")
    if "size" in rule:
        return random.Random(rule.get("seed", 0)).randbytes(int(rule["size"]))
    return b""


class ApiError(Exception):
    """A reply with a non-zero errno."""

    def __init__(self, errno, errmsg, status=200, headers=None):
        super().__init__(errno)
        self.errno = errno
        self.errmsg = errmsg
        self.status = status
        self.headers = headers

    def response(self):
        body = {"errno": self.errno, "request_id": request_id()}
        if self.errmsg is not None:
            body["errmsg"] = self.errmsg
        return Response.json(body, self.status, self.headers)


def host_error(code, message, status=400, headers=None):
    """An error of the upload and download hosts, which answer in a form of their own."""
    return Response.json({"error_code": code, "error_msg": message, "request_id": request_id()},
                         status, headers)


def pushed_back(rule, now):
    """The Retry-After header a throttle rule asks for, as seconds or as an HTTP date on the
    fake's clock; None without "retry_after"."""
    if "retry_after" not in rule:
        return None
    seconds = int(rule["retry_after"])
    if rule.get("retry_after_form", "seconds") == "date":
        return {"Retry-After": email.utils.formatdate(now + seconds, usegmt=True)}
    return {"Retry-After": str(seconds)}


def param_error():
    return ApiError(2, "param error")


def check_path(path):
    """Refuses (-7) a path that is not absolute, the root, or a name the service refuses."""
    if not path or not path.startswith("/") or path == "/" or path.endswith("/"):
        raise ApiError(-7, "file name or path invalid")
    if any(part == "" or BAD_NAME.search(part) for part in path[1:].split("/")):
        raise ApiError(-7, "file name or path invalid")


class BaiduOAuth(oauth_fake.OAuthServer):
    """The code flow with Baidu's token replies: lives on the fake's clock, a new refresh
    token on every refresh with the old one refused afterwards, and revocation of a whole
    sign-in ("grant")."""

    def __init__(self, service, client_id, client_secret):
        super().__init__(client_id, client_secret)
        self.service = service
        self.grants = itertools.count(1)
        self.clear()

    def clear(self):
        with self.lock:
            self.codes.clear()
            self.access_tokens.clear()
            self.refresh_tokens.clear()
            self.config["expires_in"] = DEFAULT_LIFETIME
            self.refreshes = 0
            self.revocations = 0

    def authorize(self, request, _match):
        query = request.query
        redirect_uri = query.get("redirect_uri")
        if query.get("client_id") != self.client_id or not redirect_uri:
            return Response(400, "unknown client or missing redirect_uri", {}, "text/plain")
        params = {}
        if query.get("response_type") != "code":
            params["error"] = "unsupported_response_type"
        else:
            params["code"] = self.issue_code(redirect_uri, query.get("scope", ""))
        if "state" in query:
            params["state"] = query["state"]
        separator = "&" if "?" in redirect_uri else "?"
        return Response(302, b"", {"Location": redirect_uri + separator +
                                   urllib.parse.urlencode(params)})

    def _issue(self, grant, scope):
        """A new access and refresh token of one sign-in, and the reply that gives them."""
        access = "121." + secrets.token_hex(16) + "." + secrets.token_urlsafe(12)
        refresh = "122." + secrets.token_hex(16) + "." + secrets.token_urlsafe(12)
        lifetime = int(self.config["expires_in"])
        self.access_tokens[access] = {"grant": grant,
                                      "expires_at": self.service.now() + lifetime}
        self.refresh_tokens[refresh] = {"grant": grant, "scope": scope}
        return {"expires_in": lifetime, "refresh_token": refresh, "access_token": access,
                "session_secret": "", "session_key": "",
                "scope": " ".join(p for p in re.split(r"[ ,]+", scope) if p)}

    def token(self, request, _match):
        params = dict(request.query)
        if request.method == "POST":
            params.update(request.form())
        elif request.method != "GET":
            return self.error("invalid_request", "the token endpoint takes GET or POST")
        failure = self._client(request, params)
        if failure:
            return failure
        grant_type = params.get("grant_type")
        with self.lock:
            if grant_type == "authorization_code":
                code = params.get("code")
                if not code:
                    return self.error("invalid_request", "missing code")
                issued = self.codes.pop(code, None)  # a code is good for one use
                if issued is None:
                    return self.error("invalid_grant", "Invalid authorization code")
                if issued["redirect_uri"] != params.get("redirect_uri"):
                    return self.error("invalid_grant", "redirect_uri mismatch")
                reply = self._issue(next(self.grants), issued["scope"])
                return Response.json(reply, 200, NO_STORE)
            if grant_type == "refresh_token":
                refresh = params.get("refresh_token")
                if not refresh:
                    return self.error("invalid_request", "missing refresh_token")
                known = self.refresh_tokens.pop(refresh, None)  # good for one refresh
                if known is None:
                    return self.error("invalid_grant", "refresh token has been used")
                self.refreshes += 1
                reply = self._issue(known["grant"], params.get("scope") or known["scope"])
                return Response.json(reply, 200, NO_STORE)
        if not grant_type:
            return self.error("invalid_request", "missing grant_type")
        return self.error("unsupported_grant_type", "grant_type %s" % grant_type)

    def good(self, known):
        return (known is not None and not known.get("refused") and
                self.service.now() < known["expires_at"])

    def check(self, request):
        """The request's access token, or an ApiError -6."""
        token = request.query.get("access_token")
        with self.lock:
            if not self.good(self.access_tokens.get(token or "")):
                raise ApiError(-6, "access token invalid")
        return token

    def revoke(self, request, _match):
        token = request.query.get("access_token") or ""
        with self.lock:
            known = self.access_tokens.get(token)
            if not self.good(known):
                # The open platform's own error codes: 111 for a token past its life, 110
                # for any other.
                if known is not None and not known.get("refused"):
                    return Response.json({"error_code": 111,
                                          "error_msg": "Access token expired"})
                return Response.json({"error_code": 110, "error_msg":
                                      "Access token invalid or no longer valid"})
            result = self.service.revoke_result
            if result == 1:
                self.revocations += 1
                grant = known["grant"]
                for table in (self.access_tokens, self.refresh_tokens):
                    for key in [k for k, v in table.items() if v["grant"] == grant]:
                        del table[key]
        return Response.json({} if result is None else {"result": result})

    def expire_all(self):
        with self.lock:
            for known in self.access_tokens.values():
                known["expires_at"] = self.service.now()

    def refuse_all(self):
        """Every access token given so far is refused before its life ends, as the service
        refuses one whose authorisation it dropped; the refresh tokens stay good."""
        with self.lock:
            for known in self.access_tokens.values():
                known["refused"] = True

    def counts(self):
        with self.lock:
            return {"lifetime": self.config["expires_in"], "refreshes": self.refreshes,
                    "revocations": self.revocations,
                    "access_tokens": sum(1 for v in self.access_tokens.values()
                                         if self.good(v)),
                    "refresh_tokens": len(self.refresh_tokens)}


class Baidu:
    """One account's tree (keyed by path, case-sensitive), quota, limits and counts."""

    def __init__(self, fake):
        self.fake = fake
        self.lock = threading.RLock()
        self.oauth = None
        self.reset()

    def reset(self, now=None):
        with self.lock:
            self.fixed_now = now
            self.account = {"baidu_name": "nas_owner", "netdisk_name": "nas_owner_pan",
                            "avatar_url": "https://avatar.example/portrait/nas_owner.jpg",
                            "vip_type": 0, "uk": 2082810368}
            self.quota = {"total": 2199023255552, "used": 314159265}
            self.fs_ids = itertools.count(386524826417153)
            when = int(self.now())
            self.entries = {"/": {"path": "/", "folder": True, "fs_id": next(self.fs_ids),
                                  "size": 0, "server_mtime": when, "server_ctime": when,
                                  "local_mtime": when, "local_ctime": when}}
            self.page_size = None
            self.empty_pages = set()
            self.empty_served = set()
            self.stuck = False
            self.rates = {}
            self.history = {}
            self.calls = {}
            self.rules = []  # throttles and faults, oldest first
            # The search index: path -> the entry as it was when the index last learnt of it.
            self.index = {}
            self.pending = collections.deque()  # (path, entry or None, searches, time)
            self.searches = 0
            self.lag = {"searches": 0, "seconds": 0.0}
            self.taskids = itertools.count(1)
            self.uploads = {}  # uploadid -> {"path", "parts": {partseq: bytes}}
            self.dlinks = {}  # key -> {"fs_id", "expires_at"}
            self.revoke_result = 1
            if self.oauth is not None:
                self.oauth.clear()

    def now(self):
        return self.fixed_now if self.fixed_now is not None else time.time()

    # The tree --------------------------------------------------------------------------

    def make_folders(self, path):
        """Makes `path` and its missing parents as folders; refuses a file on the way."""
        current = ""
        for part in [p for p in path.split("/") if p]:
            current += "/" + part
            existing = self.entries.get(current)
            if existing is None:
                when = int(self.now())
                self.entries[current] = {"path": current, "folder": True,
                                         "fs_id": next(self.fs_ids), "size": 0,
                                         "server_mtime": when, "server_ctime": when,
                                         "local_mtime": when, "local_ctime": when}
                self.changed(current)
            elif not existing["folder"]:
                raise ValueError("%s is a file" % current)
        return self.entries[path if path else "/"]

    def put_file(self, path, content, local_mtime=None, local_ctime=None):
        self.make_folders(parent_of(path))
        when = int(self.now())
        existing = self.entries.get(path)
        if existing is not None and existing["folder"]:
            raise ValueError("%s is a folder" % path)
        entry = {"path": path, "folder": False, "size": len(content),
                 "fs_id": existing["fs_id"] if existing else next(self.fs_ids),
                 # Not the content's MD5: the documentation does not promise that.
                 "md5": hashlib.md5(b"netdisk-block:" + content).hexdigest(),
                 "server_mtime": when,
                 "server_ctime": existing["server_ctime"] if existing else when,
                 "local_mtime": when if local_mtime is None else int(local_mtime),
                 "local_ctime": when if local_ctime is None else int(local_ctime),
                 "content": content}
        self.entries[path] = entry
        self.changed(path)
        return entry

    def remove(self, path):
        doomed = [p for p in self.entries if p == path or p.startswith(path + "/")]
        for key in doomed:
            del self.entries[key]
            self.changed(key)
        return len(doomed)

    def relocate(self, old, new):
        """Moves the entry at `old` and all below it to `new`, keeping their fs ids."""
        moved = sorted(p for p in self.entries if p == old or p.startswith(old + "/"))
        taken = [self.entries.pop(p) for p in moved]
        for path in moved:
            self.changed(path)
        for entry in taken:
            entry["path"] = new + entry["path"][len(old):]
            self.entries[entry["path"]] = entry
            self.changed(entry["path"])

    def duplicate(self, old, new):
        """Copies the entry at `old` and all below it to `new`: new fs ids and server times,
        the same content and client times."""
        when = int(self.now())
        for path in sorted(p for p in self.entries if p == old or p.startswith(old + "/")):
            copy = dict(self.entries[path], path=new + path[len(old):],
                        fs_id=next(self.fs_ids), server_mtime=when, server_ctime=when)
            self.entries[copy["path"]] = copy
            self.changed(copy["path"])

    # The search index ------------------------------------------------------------------

    def changed(self, path):
        entry = self.entries.get(path)
        snapshot = None if entry is None else {k: v for k, v in entry.items() if k != "content"}
        self.pending.append((path, snapshot, self.searches, self.now()))
        self.catch_up()

    def catch_up(self, everything=False):
        """Brings into the index the changes whose lag has passed, oldest first."""
        while self.pending:
            path, snapshot, searches, when = self.pending[0]
            ripe = (self.searches - searches >= self.lag["searches"] and
                    self.now() - when >= self.lag["seconds"])
            if not ripe and not everything:
                return
            self.pending.popleft()
            if snapshot is None:
                self.index.pop(path, None)
            else:
                self.index[path] = snapshot

    @staticmethod
    def listed(entry):
        name = name_of(entry["path"])
        shown = {"category": category_of(name, entry["folder"]), "fs_id": entry["fs_id"],
                 "isdir": 1 if entry["folder"] else 0, "path": entry["path"],
                 "server_filename": name, "size": entry["size"],
                 "server_mtime": entry["server_mtime"], "server_ctime": entry["server_ctime"],
                 "local_mtime": entry["local_mtime"], "local_ctime": entry["local_ctime"]}
        if not entry["folder"]:
            shown["md5"] = entry["md5"]
        return shown

    def children(self, path, order, desc):
        prefix = "/" if path == "/" else path + "/"
        found = [e for p, e in self.entries.items()
                 if p != "/" and p.startswith(prefix) and "/" not in p[len(prefix):]]
        keys = {"name": lambda e: name_of(e["path"]), "time": lambda e: e["server_mtime"],
                "size": lambda e: e["size"]}
        return sorted(found, key=keys[order], reverse=desc)

    def walk(self, path, recursion, order, desc):
        for entry in self.children(path, order, desc):
            yield entry
            if recursion and entry["folder"]:
                yield from self.walk(entry["path"], recursion, order, desc)

    # The API ---------------------------------------------------------------------------

    def api(self, methods):
        """A route whose "method" parameter picks the handler among `methods` (name ->
        handler); a route without "method" has one handler under the key None."""

        def handle(request, _match):
            try:
                self.oauth.check(request)
                with self.lock:
                    if None in methods:
                        name, handler = methods[None]
                    else:
                        picked = methods.get(request.query.get("method"))
                        if picked is None:
                            raise param_error()
                        name, handler = picked
                    self.calls[name] = self.calls.get(name, 0) + 1
                    rule = self.take_rule(name, request)
                    if rule is not None and (rule["kind"] == "fault" or rule["errno"] != 0):
                        raise ApiError(rule["errno"], rule.get("errmsg"),
                                       int(rule.get("status", 200)), pushed_back(rule, self.now()))
                    self.pace(name)
                    reply = handler(request)
                    reply.setdefault("errno", 0)
                    reply["request_id"] = request_id()
                    if rule is not None:
                        reply["errmsg"] = rule["errmsg"]
                    return Response.json(reply)
            except ApiError as failure:
                return failure.response()

        return handle

    def take_rule(self, name, request):
        """The first throttle or fault that applies to this call of the API `name`, counted
        as used."""
        for rule in self.rules:
            if rule.get("api", name) != name or not rule["matcher"].matches(request):
                continue
            if rule["skip"] > 0:
                rule["skip"] -= 1
                continue
            if rule["times"] > 0:
                rule["times"] -= 1
                if rule["times"] == 0:
                    self.rules.remove(rule)
            return rule
        return None

    def host_throttle(self, name, request):
        """The reply of a throttle or fault set for a transfer host's API, in the hosts' own
        form {"error_code", "error_msg"}; None when none applies (a rule with errno 0
        leaves these replies as they are). The hosts answer no error with 200 (the PCS
        error page): 400 unless the rule names a status."""
        rule = self.take_rule(name, request)
        if rule is None or rule["errno"] == 0:
            return None
        return host_error(rule["errno"], rule.get("errmsg"), int(rule.get("status", 400)),
                          pushed_back(rule, self.now()))

    def pace(self, name):
        rate = self.rates.get(name)
        if rate is None:
            return
        calls, window = rate
        now = self.now()
        recent = [t for t in self.history.get(name, []) if t > now - window]
        if len(recent) >= calls:
            self.history[name] = recent
            raise ApiError(THROTTLE_ERRNO, THROTTLE_ERRMSG)
        recent.append(now)
        self.history[name] = recent

    def uinfo(self, _request):
        return dict(self.account, errmsg="succ")

    def quota_reply(self, _request):
        total, used = int(self.quota["total"]), int(self.quota["used"])
        return {"total": total, "used": used, "free": total - used, "expire": False}

    @staticmethod
    def number(query, name, default):
        value = query.get(name)
        if value is None or value == "":
            return default
        if not re.fullmatch(r"[0-9]+", value):
            raise param_error()
        return int(value)

    def listall(self, request):
        query = request.query
        path = query.get("path")
        if path is None or path == "":
            raise param_error()
        if not path.startswith("/"):
            raise ApiError(-7, "file name or path invalid")
        if len(path) > 1:
            path = path.rstrip("/") or "/"
        start = self.number(query, "start", 0)
        limit = self.number(query, "limit", DEFAULT_LIMIT)
        if not 1 <= limit <= MAX_LIMIT:
            raise param_error()
        order = query.get("order") or "name"
        if order not in ("name", "time", "size"):
            raise param_error()
        folder = self.entries.get(path)
        if folder is None:
            raise ApiError(31066, "file does not exist")
        if not folder["folder"]:
            raise ApiError(-9, "file or directory not exist")
        everything = list(self.walk(path, query.get("recursion") == "1", order,
                                    query.get("desc") == "1"))
        size = min(limit, self.page_size or limit)
        if start < len(everything):
            page_number = start // size
            mark = (path, page_number)
            if self.stuck and any(k <= page_number for k in self.empty_pages):
                return {"list": [], "has_more": 1, "cursor": start}
            if page_number in self.empty_pages and mark not in self.empty_served:
                self.empty_served.add(mark)
                return {"list": [], "has_more": 1, "cursor": start}
        page = everything[start:start + size]
        cursor = start + len(page)
        return {"errmsg": "succ", "list": [self.listed(e) for e in page],
                "has_more": 1 if cursor < len(everything) else 0, "cursor": cursor}

    def file_list(self, request):
        """One page of a folder's children: "start" and "limit" without a cursor or
        "has_more" (a short page is the last), folders before files in each order."""
        query = request.query
        path = query.get("dir") or "/"
        if not path.startswith("/"):
            raise ApiError(-7, "file name or path invalid")
        if len(path) > 1:
            path = path.rstrip("/") or "/"
        start = self.number(query, "start", 0)
        limit = self.number(query, "limit", DEFAULT_LIMIT)
        order = query.get("order") or "name"
        if not 1 <= limit <= MAX_LIMIT or order not in ("name", "time", "size"):
            raise param_error()
        folder = self.entries.get(path)
        if folder is None or not folder["folder"]:
            raise ApiError(-9, "file or directory not exist")
        children = self.children(path, order, query.get("desc") == "1")
        children.sort(key=lambda e: not e["folder"])
        if query.get("folder") == "1":
            # Only folders, and of them only the path, as the page says.
            return {"guid_info": "", "guid": 0,
                    "list": [{"path": e["path"]} for e in children if e["folder"]]
                    [start:start + limit]}
        shown = []
        for entry in children[start:start + limit]:
            item = self.listed(entry)
            if entry["folder"] and (query.get("showempty") == "1" or
                                    query.get("web") in ("1", "web")):
                # 0 when the folder holds a folder, 1 when it holds none.
                item["dir_empty"] = 0 if any(e["folder"] for e in self.children(
                    entry["path"], "name", False)) else 1
            shown.append(item)
        return {"guid_info": "", "guid": 0, "list": shown}

    def search(self, request):
        query = request.query
        key = query.get("key")
        if not key:
            raise param_error()
        folder = query.get("dir") or "/"
        if len(folder) > 1:
            folder = folder.rstrip("/") or "/"
        page = self.number(query, "page", 1)
        num = self.number(query, "num", DEFAULT_SEARCH_NUM)
        if page < 1 or not 1 <= num <= MAX_SEARCH_NUM:
            raise param_error()
        recursion = query.get("recursion") == "1"
        self.catch_up()
        prefix = "/" if folder == "/" else folder + "/"
        wanted = key.lower()
        found = sorted((e for p, e in self.index.items()
                        if p != "/" and p.startswith(prefix) and
                        (recursion or "/" not in p[len(prefix):]) and
                        wanted in name_of(p).lower()), key=lambda e: e["path"])
        self.searches += 1
        start = (page - 1) * num
        return {"list": [self.listed(e) for e in found[start:start + num]],
                "has_more": 1 if start + num < len(found) else 0, "contentlist": []}

    def filemanager(self, request):
        opera = request.query.get("opera")
        if opera not in ("copy", "move", "rename", "delete"):
            raise param_error()
        form = request.form()
        mode = form.get("async")
        if mode not in ("0", "1", "2") or "filelist" not in form:
            raise param_error()
        try:
            items = json.loads(form["filelist"])
        except ValueError:
            raise param_error() from None
        default_ondup = form.get("ondup") or "fail"
        if not isinstance(items, list) or default_ondup not in ONDUPS:
            raise param_error()
        for item in items:
            if opera == "delete":
                if not isinstance(item, str):
                    raise param_error()
                continue
            needed = ("path", "newname") if opera == "rename" else ("path", "dest")
            if (not isinstance(item, dict) or
                    any(not isinstance(item.get(k), str) for k in needed) or
                    not isinstance(item.get("newname", ""), str) or
                    item.get("ondup", default_ondup) not in ONDUPS):
                raise param_error()
        info = []
        for item in items:
            path = item if opera == "delete" else item["path"]
            info.append({"errno": self.operate(opera, item, default_ondup), "path": path})
        if mode != "0":
            return {"info": [], "taskid": next(self.taskids)}
        failed = any(e["errno"] != 0 for e in info)
        return {"errno": 12 if failed else 0, "info": info}

    def operate(self, opera, item, default_ondup):
        """Does one element of a filemanager list; answers its errno."""
        try:
            if opera == "delete":
                check_path(item)
                if item not in self.entries:
                    return -9
                self.remove(item)
                return 0
            source = item["path"]
            check_path(source)
            if opera == "rename":
                target = join(parent_of(source), item["newname"])
            else:
                if item["dest"] != "/":
                    check_path(item["dest"])
                target = join(item["dest"], item.get("newname") or name_of(source))
            check_path(target)
        except ApiError as refused:
            return refused.errno
        if source not in self.entries:
            return -9
        if target == source and opera != "copy":
            return 0
        if target.startswith(source + "/"):
            return -7
        if target in self.entries:
            ondup = item.get("ondup", default_ondup)
            if ondup == "fail":
                return -8
            if ondup == "skip" or (ondup == "overwrite" and target == source):
                return 0
            if ondup == "overwrite":
                self.remove(target)
            else:
                target = self.free_copy_name(target)
        try:
            self.make_folders(parent_of(target))
        except ValueError:
            return -8
        if opera == "copy":
            self.duplicate(source, target)
        else:
            self.relocate(source, target)
        return 0

    def free_copy_name(self, path):
        candidate = copy_name(path, int(self.now()))
        number = 1
        while candidate in self.entries:
            number += 1
            stem, dot, extension = candidate.rpartition(".")
            candidate = "%s(%d)%s%s" % (stem if dot else candidate, number, dot,
                                        extension if dot else "")
        return candidate

    @staticmethod
    def created(entry):
        reply = {"fs_id": entry["fs_id"], "path": entry["path"],
                 "server_filename": name_of(entry["path"]), "name": entry["path"],
                 "category": category_of(name_of(entry["path"]), entry["folder"]),
                 "size": entry["size"], "isdir": 1 if entry["folder"] else 0,
                 "ctime": entry["server_ctime"], "mtime": entry["server_mtime"]}
        if entry["folder"]:
            reply["status"] = 0
        else:
            reply["md5"] = entry["md5"]
        return reply

    def create(self, request):
        form = request.form()
        path, isdir = form.get("path"), form.get("isdir")
        rtype = form.get("rtype") or "0"
        if not path or isdir not in ("0", "1") or rtype not in ("0", "1", "2", "3"):
            raise param_error()
        check_path(path)
        if isdir == "1":
            if path in self.entries:
                if rtype in ("0", "3"):
                    raise ApiError(-8, "file already exists")
                path = self.free_copy_name(path)
            try:
                return self.created(self.make_folders(path))
            except ValueError:
                raise ApiError(-8, "file already exists") from None
        uploadid, size = form.get("uploadid"), self.number(form, "size", None)
        try:
            blocks = json.loads(form.get("block_list") or "")
        except ValueError:
            raise param_error() from None
        if (not uploadid or size is None or not isinstance(blocks, list) or
                any(not isinstance(b, str) for b in blocks)):
            raise param_error()
        content = self.assemble(uploadid, path, blocks, size)
        existing = self.entries.get(path)
        if existing is not None:
            if rtype == "2" and not existing["folder"] and \
                    block_digests(existing["content"]) == blocks:
                del self.uploads[uploadid]
                return self.created(existing)
            if rtype in ("1", "2"):
                path = self.free_copy_name(path)
            elif rtype == "0" or existing["folder"]:
                raise ApiError(-8, "file already exists")
        times = [form.get(k) for k in ("local_mtime", "local_ctime")]
        times = [int(t) if t and re.fullmatch(r"[0-9]+", t) else None for t in times]
        try:
            entry = self.put_file(path, content, times[0], times[1])
        except ValueError:
            raise ApiError(-8, "file already exists") from None
        del self.uploads[uploadid]
        return self.created(entry)

    def assemble(self, uploadid, path, blocks, size):
        """The content of the parts sent under `uploadid`, refused (31363) unless they are
        exactly the blocks that `blocks` lists."""
        miss = ApiError(31363, "block miss in superfile2")
        upload = self.uploads.get(uploadid)
        if upload is None or upload["path"] != path or not blocks:
            raise miss
        parts = upload["parts"]
        if sorted(parts) != list(range(len(blocks))):
            raise miss
        for number, digest in enumerate(blocks):
            part = parts[number]
            if hashlib.md5(part).hexdigest() != digest:
                raise miss
            if number < len(blocks) - 1 and len(part) != BLOCK_SIZE:
                raise miss
        content = b"".join(parts[n] for n in range(len(blocks)))
        if len(content) != size:
            raise miss
        return content

    def precreate(self, request):
        form = request.form()
        path, size = form.get("path"), self.number(form, "size", None)
        if (not path or size is None or form.get("isdir") != "0" or
                form.get("autoinit") != "1" or
                (form.get("rtype") or "0") not in ("0", "1", "2", "3")):
            raise param_error()
        try:
            blocks = json.loads(form.get("block_list") or "")
        except ValueError:
            raise param_error() from None
        if (not isinstance(blocks, list) or not blocks or
                any(not isinstance(b, str) or not re.fullmatch(r"[0-9a-fA-F]{32}", b)
                    for b in blocks)):
            raise param_error()
        check_path(path)
        uploadid = "N1-" + secrets.token_urlsafe(33)
        self.uploads[uploadid] = {"path": path, "parts": {}}
        return {"path": path, "uploadid": uploadid, "return_type": 1,
                "block_list": list(range(len(blocks)))}

    def superfile2(self, request, _match):
        """A part of a pending upload, answered in the upload host's own form."""
        refused = host_error
        try:
            self.oauth.check(request)
        except ApiError:
            return refused(110, "Access token invalid or no longer valid", 401)
        with self.lock:
            self.calls["superfile2"] = self.calls.get("superfile2", 0) + 1
            pushed = self.host_throttle("superfile2", request)
            if pushed is not None:
                return pushed
            try:
                self.pace("superfile2")
            except ApiError as throttled:
                return refused(throttled.errno, throttled.errmsg, 200)
            query = request.query
            partseq = query.get("partseq") or ""
            if (query.get("method") != "upload" or query.get("type") != "tmpfile" or
                    not query.get("path") or not query.get("uploadid") or
                    not re.fullmatch(r"[0-9]+", partseq)):
                return refused(31023, "param error")
            upload = self.uploads.get(query["uploadid"])
            if upload is None:
                return refused(31363, "block miss in superfile2")
            part = multipart_file(request)
            if upload["path"] != query["path"] or part is None:
                return refused(31023, "param error")
            if len(part) > BLOCK_SIZE:
                return refused(31364, "superfile2 block size too large")
            upload["parts"][int(partseq)] = part
        return Response.json({"md5": hashlib.md5(part).hexdigest(), "request_id": request_id()})

    def by_fs_id(self, fs_id):
        for entry in self.entries.values():
            if entry["fs_id"] == fs_id and entry["path"] != "/":
                return entry
        return None

    def filemetas(self, request):
        query = request.query
        try:
            fs_ids = json.loads(query.get("fsids") or "")
        except ValueError:
            raise param_error() from None
        if (not isinstance(fs_ids, list) or not 1 <= len(fs_ids) <= MAX_FSIDS or
                any(isinstance(i, bool) or not isinstance(i, int) for i in fs_ids)):
            raise param_error()
        host = request.header("Host") or "127.0.0.1"
        found = []
        for fs_id in fs_ids:
            entry = self.by_fs_id(fs_id)
            if entry is None:
                continue
            shown = self.listed(entry)
            shown["filename"] = shown.pop("server_filename")
            if query.get("dlink") == "1" and not entry["folder"]:
                key = secrets.token_hex(16)
                now = int(self.now())
                self.dlinks[key] = {"fs_id": fs_id, "expires_at": now + DLINK_LIFE}
                shown["dlink"] = ("http://%s/file/%s?fid=%d&dstime=%d&rt=sh&sign=%s&"
                                  "expires=8h&chkv=1" % (host, key, fs_id, now,
                                                         secrets.token_hex(12)))
            found.append(shown)
        return {"errmsg": "succ", "list": found, "names": {}}

    def download(self, request, match):
        """The download link: checks the token, the User-Agent and the link's life, then
        sends the client on to the content."""
        def refused(code, message):
            return host_error(code, message, 403)

        with self.lock:
            self.calls["download"] = self.calls.get("download", 0) + 1
            link = self.dlinks.get(match.group(1))
            if link is None:
                return Response(404, "no such link", None, "text/plain")
            try:
                self.oauth.check(request)
            except ApiError:
                return refused(31045, "access token invalid")
            pushed = self.host_throttle("download", request)
            if pushed is not None:
                return pushed
            if request.header("User-Agent") != DOWNLOAD_AGENT:
                return refused(31326, "user is not authorized, hitcode:119")
            if self.now() >= link["expires_at"]:
                return refused(31360, "url is expired")
            if self.by_fs_id(link["fs_id"]) is None:
                return Response.json({"error_code": 31066, "error_msg": "file does not exist",
                                      "request_id": request_id()}, 404)
        host = request.header("Host") or "127.0.0.1"
        return Response(302, b"", {"Location": "http://%s/content/%s" % (host, match.group(1))})

    def content(self, request, match):
        with self.lock:
            self.calls["download"] = self.calls.get("download", 0) + 1
            pushed = self.host_throttle("download", request)
            if pushed is not None:
                return pushed
            link = self.dlinks.get(match.group(1))
            entry = None if link is None else self.by_fs_id(link["fs_id"])
            if entry is None:
                return Response(404, "no such content", None, "text/plain")
            content = entry["content"]
        return fake_core.ranged(request, content)

    # Controls ---------------------------------------------------------------------------

    def control(self, handler):
        def handle(request):
            try:
                rule = request.json() or {}
            except ValueError:
                return Response(400, "control body is not JSON", None, "text/plain")
            with self.lock:
                try:
                    return Response.json(handler(rule))
                except (KeyError, ValueError, TypeError) as failure:
                    return Response(400, "control refused: %r" % failure, None, "text/plain")
        return handle

    def c_reset(self, rule):
        self.reset(rule.get("now"))
        return {}

    def c_clock(self, rule):
        if "now" in rule:
            self.fixed_now = rule["now"]
        if "advance" in rule:
            self.fixed_now = self.now() + float(rule["advance"])
        if "at_least" in rule:
            self.fixed_now = max(self.now(), float(rule["at_least"]))
        return {"now": self.now()}

    def c_account(self, rule):
        for key in ("baidu_name", "netdisk_name", "uk", "vip_type", "avatar_url"):
            if key in rule:
                self.account[key] = rule[key]
        return dict(self.account)

    def c_quota(self, rule):
        for key in ("total", "used"):
            if key in rule:
                self.quota[key] = int(rule[key])
        return dict(self.quota)

    def c_tokens(self, rule):
        if "lifetime" in rule:
            with self.oauth.lock:
                self.oauth.config["expires_in"] = int(rule["lifetime"])
        if rule.get("expire"):
            self.oauth.expire_all()
        return self.oauth.counts()

    def c_refuse_token(self, _rule):
        self.oauth.refuse_all()
        return self.oauth.counts()

    def c_revoke(self, rule):
        self.revoke_result = rule["result"]
        return {"result": self.revoke_result}

    def c_create(self, rule):
        path = rule["path"]
        if not path.startswith("/") or path == "/":
            raise ValueError("path must be absolute and not the root")
        path = path.rstrip("/")
        if "count" in rule:
            count = int(rule["count"])
            for i in range(count):
                self.put_file("%s%05d" % (path, i), rule_content(rule),
                              rule.get("local_mtime"), rule.get("local_ctime"))
            return {"created": count}
        if rule.get("type", "file") == "folder":
            return self.listed(self.make_folders(path))
        return self.listed(self.put_file(path, rule_content(rule), rule.get("local_mtime"),
                                         rule.get("local_ctime")))

    def c_delete(self, rule):
        if rule["path"] in ("", "/"):
            raise ValueError("the root stays")
        return {"deleted": self.remove(rule["path"].rstrip("/"))}

    def c_entry(self, rule):
        entry = self.entries.get(rule["path"])
        return None if entry is None or entry["path"] == "/" else self.listed(entry)

    def c_paging(self, rule):
        size = rule.get("page_size")
        self.page_size = None if size is None else int(size)
        self.empty_pages = set(int(k) for k in rule.get("empty_pages", []))
        self.empty_served = set()
        self.stuck = bool(rule.get("stuck", False))
        return {"page_size": self.page_size, "empty_pages": sorted(self.empty_pages),
                "stuck": self.stuck}

    def c_rates(self, rule):
        for name, rate in rule.items():
            if rate is None:
                self.rates.pop(name, None)
            else:
                self.rates[name] = (int(rate[0]), float(rate[1]))
            self.history.pop(name, None)
        return {name: list(rate) for name, rate in self.rates.items()}

    def add_rule(self, added, rule):
        """Files a throttle or fault; `rule` may narrow it with the core's fault matchers."""
        matchers = {k: rule[k] for k in MATCHERS if k in rule}
        if "api" in rule:
            if rule["api"] not in API_NAMES:
                raise ValueError("unknown api %r" % rule["api"])
            added["api"] = rule["api"]
        elif not matchers:
            raise KeyError("api")
        added.update(matchers, times=int(rule.get("times", 1)), skip=int(rule.get("skip", 0)))
        self.rules.append(dict(added, matcher=fake_core.Fault(matchers)))
        return added

    def c_throttle(self, rule):
        added = {"kind": "throttle", "errno": int(rule.get("errno", THROTTLE_ERRNO)),
                 "errmsg": rule.get("errmsg", THROTTLE_ERRMSG)}
        if "retry_after" in rule:
            if rule.get("retry_after_form", "seconds") not in ("seconds", "date"):
                raise ValueError("retry_after_form is seconds or date")
            added.update(retry_after=int(rule["retry_after"]),
                         retry_after_form=rule.get("retry_after_form", "seconds"))
        if "status" in rule or "retry_after" in rule:
            added["status"] = int(rule.get("status", 429))
        return self.add_rule(added, rule)

    def c_fault(self, rule):
        added = {"kind": "fault", "api": rule["api"], "errno": int(rule["errno"])}
        if "status" in rule:
            added["status"] = int(rule["status"])
        if "errmsg" in rule:
            added["errmsg"] = rule["errmsg"]
        return self.add_rule(added, rule)

    def c_calls(self, _rule):
        return dict(self.calls)

    def c_search_lag(self, rule):
        self.lag = {"searches": int(rule.get("searches", 0)),
                    "seconds": float(rule.get("seconds", 0))}
        if not rule:
            self.catch_up(everything=True)
        return dict(self.lag, pending=len(self.pending))

    def c_uploads(self, _rule):
        return {uploadid: {"path": upload["path"], "parts": sorted(upload["parts"])}
                for uploadid, upload in self.uploads.items()}

    def c_content(self, rule):
        entry = self.entries.get(rule["path"])
        if entry is None or entry["folder"]:
            return None
        return {"size": entry["size"], "md5": hashlib.md5(entry["content"]).hexdigest(),
                "fs_id": entry["fs_id"]}


def unserved(request):
    return Response(404, "no such API: %s" % request.path, None, "text/plain; charset=utf-8")


def install(fake, client_id, client_secret):
    service = Baidu(fake)
    oauth = BaiduOAuth(service, client_id, client_secret)
    service.oauth = oauth
    fake.unserved = unserved
    fake.route("GET", re.escape("/oauth/2.0/authorize"), oauth.authorize)
    fake.route("*", re.escape("/oauth/2.0/token"), oauth.token)
    fake.route("GET", re.escape("/rest/2.0/passport/auth/revokeAuthorization"), oauth.revoke)
    fake.control("oauth/code", oauth.control_code)
    fake.control("oauth/state", oauth.control_state)
    fake.route("GET", re.escape("/rest/2.0/xpan/nas"),
               service.api({"uinfo": ("uinfo", service.uinfo)}))
    fake.route("GET", re.escape("/api/quota"),
               service.api({None: ("quota", service.quota_reply)}))
    fake.route("*", re.escape("/rest/2.0/xpan/file"),
               service.api({"list": ("list", service.file_list),
                            "search": ("search", service.search),
                            "filemanager": ("filemanager", service.filemanager),
                            "create": ("create", service.create),
                            "precreate": ("precreate", service.precreate)}))
    fake.route("POST", re.escape("/rest/2.0/pcs/superfile2"), service.superfile2)
    fake.route("GET", re.escape("/rest/2.0/xpan/multimedia"),
               service.api({"listall": ("listall", service.listall),
                            "filemetas": ("filemetas", service.filemetas)}))
    # HEAD as GET without the body, as HTTP has it: clients ask a link's size that way.
    for method in ("GET", "HEAD"):
        fake.route(method, r"/file/([0-9a-f]+)", service.download)
        fake.route(method, r"/content/([0-9a-f]+)", service.content)
    for name in ("reset", "clock", "account", "quota", "tokens", "refuse_token", "revoke",
                 "create", "delete", "entry", "paging", "rates", "throttle", "fault", "calls",
                 "search_lag", "content", "uploads"):
        fake.control("baidu/" + name, service.control(getattr(service, "c_" + name)))
    # The request log's "at" is on the fake's clock too, so that a client on a clock of its
    # own sees how far apart its requests came.
    fake.clock = service.now
    return service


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
