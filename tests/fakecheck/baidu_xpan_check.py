"""The Baidu fake against request and reply shapes copied from Baidu Netdisk's open-platform
reference.

Debian packages no Baidu Netdisk client, so each case sends the request a reference page
shows (with urllib, as a new user would, the base address pointed at the fake: the
"access_token" in the query, the other fields where the page puts them) and checks the
status and the shape of the reply that page documents: the members and their types and the
errno values of the error-code page, not the example values. Each case names its page, under
https://pan.baidu.com/union/doc/. The fake's controls only set the scene (entries made as
another client would, a throttle, a token refused early).
"""

import email.utils
import hashlib
import json
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_process  # noqa: E402
from fake_process import Fake  # noqa: E402

CLIENT_ID = "xQ4mTb7cK2pWn9sRv3LhJd8Ey6GzFa1U"
SECRET = "Nq5Wd2Rk8Tz4Jb7Hc3Mx9Pv6Ys1Lf0Ge"
REDIRECT = "https://nas.example/baidu/callback"
AGENT = {"User-Agent": "pan.baidu.com"}
BLOCK = 4 * 1024 * 1024

# The members the pages document and the types they give them.
TOKENS = {"expires_in": int, "refresh_token": str, "access_token": str, "session_secret": str,
          "session_key": str, "scope": str}
UINFO = {"errno": int, "baidu_name": str, "netdisk_name": str, "avatar_url": str,
         "vip_type": int, "uk": int}
QUOTA = {"errno": int, "total": int, "used": int, "free": int, "expire": bool}
ENTRY = {"fs_id": int, "path": str, "server_filename": str, "size": int, "server_mtime": int,
         "server_ctime": int, "local_mtime": int, "local_ctime": int, "isdir": int,
         "category": int}
FILE_ENTRY = dict(ENTRY, md5=str)
META = {"fs_id": int, "path": str, "filename": str, "size": int, "isdir": int, "category": int,
        "server_ctime": int, "server_mtime": int}
PRECREATE = {"errno": int, "path": str, "uploadid": str, "return_type": int, "block_list": list}
CREATED = {"errno": int, "fs_id": int, "path": str, "category": int, "ctime": int, "mtime": int,
           "isdir": int}
CREATED_FILE = dict(CREATED, md5=str, server_filename=str, size=int)
MANAGED = {"errno": int, "info": list}
HOST_ERROR = {"error_code": int, "error_msg": str}


def md5(data):
    return hashlib.md5(data).hexdigest()


class BaiduXpanCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake("baidu_fake.py", "--client-id", CLIENT_ID, "--client-secret", SECRET)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.control("baidu/reset", {})
        self.fake.clear_faults()
        self.tokens = self.sign_in()
        self.token = self.tokens["access_token"]

    # Requests ------------------------------------------------------------------------

    def send(self, method, url, query=None, form=None, body=None, headers=None, follow=True):
        headers = dict(headers or {})
        if form is not None:
            body = urllib.parse.urlencode(form).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        return fake_process.send(self.fake.base, method, url, query, body, headers, follow)

    def api(self, path, query, form=None, token=None):
        """A Netdisk API call as the pages give it: the token and "method" in the query, a
        POST's other fields in the url-encoded body; its JSON reply, which must come with
        status 200 (the service judges by "errno")."""
        query = dict(query, access_token=self.token if token is None else token)
        reply = self.send("POST" if form is not None else "GET", path, query, form,
                          headers=AGENT)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def assertShape(self, value, members):
        self.assertIsInstance(value, dict)
        for name, kind in members.items():
            self.assertIn(name, value, "%s missing from %r" % (name, value))
            self.assertIsInstance(value[name], kind, "%s in %r" % (name, value))
            self.assertFalse(kind is int and isinstance(value[name], bool), name)

    def assertOk(self, reply, members=None):
        self.assertEqual(reply.get("errno"), 0, reply)
        self.assertIn("request_id", reply)
        if members:
            self.assertShape(reply, members)

    def sign_in(self):
        """The authorization-code grant of "授权码模式授权" (al0rwqzzl): the authorize page
        sends the user back with a code, which the token endpoint exchanges (GET, the
        parameters in the query as the page shows)."""
        asked = self.send("GET", "/oauth/2.0/authorize",
                          {"response_type": "code", "client_id": CLIENT_ID,
                           "redirect_uri": REDIRECT, "scope": "basic,netdisk",
                           "state": "s-42", "display": "page"}, follow=False)
        self.assertEqual(asked.status, 302, asked.body)
        back = urllib.parse.urlsplit(asked.headers["Location"])
        self.assertEqual(back.scheme + "://" + back.netloc + back.path, REDIRECT)
        params = urllib.parse.parse_qs(back.query)
        self.assertEqual(params["state"], ["s-42"])
        granted = self.send("GET", "/oauth/2.0/token",
                            {"grant_type": "authorization_code", "code": params["code"][0],
                             "client_id": CLIENT_ID, "client_secret": SECRET,
                             "redirect_uri": REDIRECT})
        self.assertEqual(granted.status, 200, granted.body)
        tokens = granted.json()
        self.assertShape(tokens, TOKENS)
        self.assertEqual(set(tokens["scope"].split()), {"basic", "netdisk"})
        return tokens

    def refresh(self, refresh_token, secret=SECRET):
        return self.send("GET", "/oauth/2.0/token",
                         {"grant_type": "refresh_token", "refresh_token": refresh_token,
                          "client_id": CLIENT_ID, "client_secret": secret})

    def make(self, path, **rule):
        """An entry made as another client would, through the fake's control."""
        return self.fake.control("baidu/create", dict(rule, path=path))

    def listall(self, path, **params):
        return self.api("/rest/2.0/xpan/multimedia", dict(params, method="listall", path=path))

    def upload(self, path, content, rtype="1"):
        """The three steps of "上传" (3ksg0s9ye): precreate (3ksg0s9r7), superfile2 per part
        (nksg0s9vi), create (rksg0sa17)."""
        parts = [content[i:i + BLOCK] for i in range(0, max(len(content), 1), BLOCK)]
        blocks = json.dumps([md5(p) for p in parts])
        opened = self.api("/rest/2.0/xpan/file", {"method": "precreate"},
                          {"path": path, "size": str(len(content)), "isdir": "0",
                           "autoinit": "1", "rtype": rtype, "block_list": blocks})
        self.assertOk(opened, PRECREATE)
        self.assertEqual(opened["block_list"], list(range(len(parts))))
        for number, part in enumerate(parts):
            sent = self.send_part(path, opened["uploadid"], number, part)
            self.assertEqual(sent.status, 200, sent.body)
            self.assertShape(sent.json(), {"md5": str})
            self.assertEqual(sent.json()["md5"], md5(part))
        created = self.api("/rest/2.0/xpan/file", {"method": "create"},
                           {"path": path, "size": str(len(content)), "isdir": "0",
                            "rtype": rtype, "uploadid": opened["uploadid"],
                            "block_list": blocks})
        self.assertOk(created, CREATED_FILE)
        return created

    def send_part(self, path, uploadid, partseq, data, token=None):
        boundary = "----xpan-part-7d1f"
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"part\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() +
                data + ("\r\n--%s--\r\n" % boundary).encode())
        return self.send("POST", "/rest/2.0/pcs/superfile2",
                         {"method": "upload", "access_token": token or self.token,
                          "type": "tmpfile", "path": path, "uploadid": uploadid,
                          "partseq": str(partseq)},
                         body=body,
                         headers=dict(AGENT, **{"Content-Type":
                                                "multipart/form-data; boundary=" + boundary}))

    def manage(self, opera, filelist, mode="0", **form):
        return self.api("/rest/2.0/xpan/file", {"method": "filemanager", "opera": opera},
                        dict(form, filelist=json.dumps(filelist), **{"async": mode}))

    def paths(self, folder):
        return sorted(e["path"] for e in self.listall(folder, recursion="1")["list"])

    # Cases ---------------------------------------------------------------------------

    def test_refresh_hands_out_new_tokens_and_each_refresh_token_once(self):
        # al0rwqzzl: "refresh_token 只支持使用一次", each refresh gives a new one.
        first = self.refresh(self.tokens["refresh_token"])
        self.assertEqual(first.status, 200, first.body)
        renewed = first.json()
        self.assertShape(renewed, TOKENS)
        self.assertNotEqual(renewed["refresh_token"], self.tokens["refresh_token"])
        self.assertOk(self.api("/rest/2.0/xpan/nas", {"method": "uinfo"},
                               token=renewed["access_token"]))
        used = self.refresh(self.tokens["refresh_token"])
        self.assertEqual(used.status, 400, used.body)
        self.assertShape(used.json(), {"error": str})
        wrong_client = self.refresh(renewed["refresh_token"], secret="not-the-secret")
        self.assertEqual(wrong_client.status, 401, wrong_client.body)
        self.assertEqual(wrong_client.json()["error"], "invalid_client")

    def test_user_and_capacity(self):
        # pksg0s9ns "获取用户信息", Cksg0s9ic "获取网盘容量信息".
        user = self.api("/rest/2.0/xpan/nas", {"method": "uinfo", "vip_version": "v2"})
        self.assertOk(user, UINFO)
        self.assertIn(user["vip_type"], (0, 1, 2))
        quota = self.api("/api/quota", {"checkfree": "1", "checkexpire": "1"})
        self.assertOk(quota, QUOTA)
        self.assertLessEqual(quota["used"], quota["total"])

    def test_list_gives_a_folders_children_a_page_at_a_time(self):
        # nksg0sat9 "获取文件列表".
        self.make("/d/a.txt", content="alpha")
        self.make("/d/b.txt", content="bravo")
        self.make("/d/sub/inner.txt", content="inner")
        self.make("/d/empty", type="folder")
        listed = self.api("/rest/2.0/xpan/file",
                          {"method": "list", "dir": "/d", "order": "time", "desc": "1",
                           "start": "0", "limit": "100", "web": "1", "folder": "0"})
        self.assertOk(listed, {"list": list})
        by_path = {e["path"]: e for e in listed["list"]}
        self.assertEqual(set(by_path), {"/d/a.txt", "/d/b.txt", "/d/sub", "/d/empty"})
        for entry in listed["list"]:
            self.assertShape(entry, FILE_ENTRY if entry["isdir"] == 0 else ENTRY)
        # web=1: "dir_empty" of folders, 0 when the folder holds a folder.
        self.assertIn(by_path["/d/empty"]["dir_empty"], (0, 1))
        self.assertEqual(by_path["/d/a.txt"]["server_filename"], "a.txt")

        pages, start = [], 0
        while True:
            page = self.api("/rest/2.0/xpan/file",
                            {"method": "list", "dir": "/d", "start": str(start), "limit": "3"})
            self.assertOk(page, {"list": list})
            pages.append(page["list"])
            start += len(page["list"])
            if len(page["list"]) < 3:
                break
        self.assertEqual(sorted(e["path"] for p in pages for e in p), sorted(by_path))

        folders = self.api("/rest/2.0/xpan/file", {"method": "list", "dir": "/d", "folder": "1"})
        self.assertOk(folders, {"list": list})
        self.assertEqual(sorted(e["path"] for e in folders["list"]), ["/d/empty", "/d/sub"])
        # okumlx17r: -9 "文件或目录不存在".
        missing = self.api("/rest/2.0/xpan/file", {"method": "list", "dir": "/none"})
        self.assertEqual(missing["errno"], -9)

    def test_listall_pages_by_cursor(self):
        # Zksg0sb73 "递归获取文件列表".
        for name in ("a", "b", "c"):
            self.make("/r/%s.txt" % name, content=name)
        self.make("/r/deep/z.bin", size=10, seed=3)
        seen, start = [], 0
        while True:
            page = self.listall("/r", recursion="1", start=str(start), limit="2", web="1")
            self.assertOk(page, {"has_more": int, "cursor": int, "list": list})
            for entry in page["list"]:
                self.assertShape(entry, FILE_ENTRY if entry["isdir"] == 0 else ENTRY)
            seen += [e["path"] for e in page["list"]]
            if not page["has_more"]:
                break
            start = page["cursor"]
        self.assertEqual(sorted(seen), ["/r/a.txt", "/r/b.txt", "/r/c.txt", "/r/deep",
                                        "/r/deep/z.bin"])
        self.assertNotEqual(self.listall("/nowhere")["errno"], 0)

    def test_filemetas_and_the_download_link(self):
        # Fksg0sbcm "查询文件信息", pkuo3snyp "下载".
        content = b"0123456789abcdef" * 300
        made = self.make("/m/data.bin", content=content.decode())
        metas = self.api("/rest/2.0/xpan/multimedia",
                         {"method": "filemetas", "fsids": json.dumps([made["fs_id"]]),
                          "dlink": "1", "thumb": "1", "extra": "1", "needmedia": "1"})
        self.assertOk(metas, {"list": list})
        self.assertEqual(len(metas["list"]), 1)
        meta = metas["list"][0]
        self.assertShape(meta, dict(META, md5=str, dlink=str))
        self.assertEqual(meta["size"], len(content))

        link = meta["dlink"] + "&access_token=" + self.token
        first = self.send("GET", link, headers=AGENT, follow=False)
        self.assertEqual(first.status, 302, first.body)
        whole = self.send("GET", link, headers=AGENT)
        self.assertEqual((whole.status, whole.body), (200, content))
        part = self.send("GET", link, headers=dict(AGENT, Range="bytes=100-199"))
        self.assertEqual((part.status, part.body), (206, content[100:200]))
        head = self.send("HEAD", link, headers=AGENT)
        self.assertEqual(int(head.headers["Content-Length"]), len(content))
        # The page's errors: 31326 without the User-Agent it asks for, 31045 for the token.
        for headers, token, code in (({"User-Agent": "curl/8"}, self.token, 31326),
                                     (AGENT, "121.not-a-token", 31045)):
            refused = self.send("GET", meta["dlink"] + "&access_token=" + token,
                                headers=headers)
            self.assertEqual(refused.status, 403)
            self.assertShape(refused.json(), HOST_ERROR)
            self.assertEqual(refused.json()["error_code"], code)

    def test_upload_in_blocks(self):
        # 3ksg0s9ye "上传": precreate, superfile2 per 4 MB part, create.
        content = os.urandom(BLOCK) + b"tail of the file"
        created = self.upload("/u/big.bin", content)
        self.assertEqual((created["path"], created["size"], created["isdir"]),
                         ("/u/big.bin", len(content), 0))
        self.assertEqual(self.paths("/u"), ["/u/big.bin"])
        # rtype 1: a taken path gives the new file another name.
        self.upload("/u/big.bin", b"second")
        self.assertEqual(len(self.paths("/u")), 2)
        # okumlx17r: 31363 "分片缺失" when create names parts never sent.
        opened = self.api("/rest/2.0/xpan/file", {"method": "precreate"},
                          {"path": "/u/c.txt", "size": "1", "isdir": "0", "autoinit": "1",
                           "block_list": json.dumps([md5(b"c")])})
        missing = self.api("/rest/2.0/xpan/file", {"method": "create"},
                           {"path": "/u/c.txt", "size": "1", "isdir": "0",
                            "uploadid": opened["uploadid"],
                            "block_list": json.dumps([md5(b"c")])})
        self.assertEqual(missing["errno"], 31363)
        # The upload host's own errors: 31023 "param error" for a part without its uploadid.
        bad = self.send_part("/u/c.txt", "", 0, b"c")
        self.assertEqual(bad.status, 400)
        self.assertShape(bad.json(), HOST_ERROR)

    def test_create_a_folder(self):
        # 6lbaqe1lw "创建文件夹"; okumlx17r: -8 "文件或目录已存在".
        made = self.api("/rest/2.0/xpan/file", {"method": "create"},
                        {"path": "/f/new", "isdir": "1", "rtype": "0"})
        self.assertOk(made, CREATED)
        self.assertEqual((made["path"], made["isdir"], made["category"]), ("/f/new", 1, 6))
        again = self.api("/rest/2.0/xpan/file", {"method": "create"},
                         {"path": "/f/new", "isdir": "1", "rtype": "0"})
        self.assertEqual(again["errno"], -8)

    def test_filemanager_copies_moves_renames_and_deletes(self):
        # mksg0s9l4 "管理文件".
        self.make("/s/a.txt", content="a")
        self.make("/s/tree/b.txt", content="b")
        copied = self.manage("copy", [{"path": "/s/tree", "dest": "/c", "newname": "tree",
                                       "ondup": "fail"}])
        self.assertOk(copied, MANAGED)
        self.assertEqual(copied["info"], [{"errno": 0, "path": "/s/tree"}])
        self.assertEqual(self.paths("/c"), ["/c/tree", "/c/tree/b.txt"])
        self.assertIn("/s/tree/b.txt", self.paths("/s"))
        ids = {e["path"]: e["fs_id"] for e in self.listall("/", recursion="1")["list"]}
        self.assertNotEqual(ids["/c/tree/b.txt"], ids["/s/tree/b.txt"])

        moved = self.manage("move", [{"path": "/s/a.txt", "dest": "/c", "newname": "a.txt"}],
                            ondup="fail")
        self.assertOk(moved, MANAGED)
        self.assertNotIn("/s/a.txt", self.paths("/s"))
        renamed = self.manage("rename", [{"path": "/c/a.txt", "newname": "z.txt"}])
        self.assertOk(renamed, MANAGED)
        # A taken name under "fail": the element's errno is -8 and the batch fails.
        taken = self.manage("copy", [{"path": "/c/z.txt", "dest": "/c", "newname": "z.txt"}])
        self.assertNotEqual(taken["errno"], 0)
        self.assertEqual(taken["info"][0]["errno"], -8)
        kept = self.manage("copy", [{"path": "/c/z.txt", "dest": "/c", "newname": "z.txt",
                                     "ondup": "newcopy"}])
        self.assertOk(kept)
        self.assertEqual(len([p for p in self.paths("/c") if p.count("/") == 2]), 3)

        # async=2: the reply carries a task id and no per-element results.
        queued = self.manage("delete", ["/c/tree"], mode="2")
        self.assertOk(queued, {"taskid": int, "info": list})
        deleted = self.manage("delete", ["/c/z.txt", "/c/none.txt"])
        self.assertEqual([i["errno"] for i in deleted["info"]], [0, -9])
        # okumlx17r: 2 "参数错误" for an operation the page does not list.
        self.assertEqual(self.manage("chmod", ["/c"])["errno"], 2)

    def test_search_by_name(self):
        # zksg0sb9z "搜索文件".
        self.make("/k/report-2024.pdf", content="r")
        self.make("/k/deep/report-old.pdf", content="o")
        found = self.api("/rest/2.0/xpan/file",
                         {"method": "search", "key": "report", "dir": "/k", "recursion": "1"})
        self.assertOk(found, {"has_more": int, "list": list})
        self.assertEqual(sorted(e["path"] for e in found["list"]),
                         ["/k/deep/report-old.pdf", "/k/report-2024.pdf"])
        for entry in found["list"]:
            self.assertShape(entry, ENTRY)

    def test_error_codes_of_the_api(self):
        # okumlx17r "错误码": -6 "身份验证失败" for a token that is missing or not valid,
        # 2 "参数错误", -7 "文件或目录名错误或无权访问".
        for token in ("", "121.0123456789abcdef.not-valid"):
            refused = self.api("/rest/2.0/xpan/nas", {"method": "uinfo"}, token=token)
            self.assertEqual(refused["errno"], -6)
        self.assertEqual(self.api("/rest/2.0/xpan/multimedia", {"method": "listall"})["errno"],
                         2)
        self.assertEqual(self.listall("relative/path")["errno"], -7)
        made = self.api("/rest/2.0/xpan/file", {"method": "create"},
                        {"path": "/bad:name", "isdir": "1"})
        self.assertEqual(made["errno"], -7)

    def test_a_token_refused_early_leaves_the_refresh_token_good(self):
        # okumlx17r: -6 for the Netdisk API; the upload host answers 110 in its own form.
        self.fake.control("baidu/refuse_token", {})
        refused = self.api("/rest/2.0/xpan/nas", {"method": "uinfo"})
        self.assertEqual(refused["errno"], -6)
        part = self.send_part("/t/x", "N1-any", 0, b"x")
        self.assertEqual(part.status, 401)
        self.assertEqual(part.json()["error_code"], 110)
        renewed = self.refresh(self.tokens["refresh_token"])
        self.assertEqual(renewed.status, 200, renewed.body)
        self.assertOk(self.api("/rest/2.0/xpan/nas", {"method": "uinfo"},
                               token=renewed.json()["access_token"]), UINFO)

    def test_throttled_replies(self):
        # okumlx17r: 31034 "命中接口频控" in the Netdisk API's error form; the transfer hosts
        # answer in theirs. The status and Retry-After are the test's choice.
        self.make("/q/f.txt", content="f")
        self.fake.control("baidu/throttle", {"api": "list"})
        limited = self.api("/rest/2.0/xpan/file", {"method": "list", "dir": "/q"})
        self.assertEqual(limited["errno"], 31034)
        self.assertShape(limited, {"errmsg": str})
        self.assertOk(self.api("/rest/2.0/xpan/file", {"method": "list", "dir": "/q"}))

        self.fake.control("baidu/throttle", {"path": "/rest/2.0/xpan/multimedia",
                                             "query": {"method": "listall"},
                                             "retry_after": 30})
        pushed = self.send("GET", "/rest/2.0/xpan/multimedia",
                           {"method": "listall", "path": "/q", "access_token": self.token})
        self.assertEqual((pushed.status, pushed.headers["Retry-After"]), (429, "30"))
        self.assertEqual(pushed.json()["errno"], 31034)

        self.fake.control("baidu/throttle", {"api": "download", "retry_after": 90,
                                             "retry_after_form": "date"})
        made = self.fake.control("baidu/entry", {"path": "/q/f.txt"})
        metas = self.api("/rest/2.0/xpan/multimedia",
                         {"method": "filemetas", "fsids": json.dumps([made["fs_id"]]),
                          "dlink": "1"})
        link = metas["list"][0]["dlink"] + "&access_token=" + self.token
        busy = self.send("GET", link, headers=AGENT)
        self.assertEqual(busy.status, 429)
        self.assertIsNotNone(email.utils.parsedate_to_datetime(busy.headers["Retry-After"]))
        self.assertShape(busy.json(), HOST_ERROR)
        self.assertEqual(busy.json()["error_code"], 31034)
        self.assertEqual(self.send("GET", link, headers=AGENT).body, b"f")


if __name__ == "__main__":
    unittest.main()
