"""The Yandex fake against request and reply shapes copied from Yandex's public reference.

Debian packages no Yandex Disk client, so each case sends the request a reference page shows
(with urllib, as a new user would, the base address pointed at the fake) and checks the
status and the shape of the reply that page documents: the members and their types, not the
example values. Each case names its page; "Disk API" pages are under
https://yandex.com/dev/disk-api/doc/en/reference/, the sign-in pages under
https://yandex.com/dev/id/doc/en/.
"""

import email.utils
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_process  # noqa: E402
from fake_process import Fake  # noqa: E402

CLIENT_ID = "3f9c2a7e51b84d06a1c9e8f27b4d5a60"
SECRET = "8d1e6b0f4a2c49e7b3f5a9d0c6e21b74"
REDIRECT = "https://nas.example/callback"

# The members of the documented objects ("JSON objects in responses", response-objects) and
# the types the page gives them.
LINK = {"href": str, "method": str, "templated": bool}
ERROR = {"message": str, "description": str, "error": str}
RESOURCE = {"name": str, "path": str, "type": str, "created": str, "modified": str}
FILE = dict(RESOURCE, size=int, md5=str, mime_type=str)
RESOURCE_LIST = {"items": list, "limit": int, "offset": int, "total": int, "path": str,
                 "sort": str}
DISK = {"total_space": int, "used_space": int, "trash_size": int, "system_folders": dict}
TRASHED = dict(RESOURCE, origin_path=str, deleted=str)


class YandexRestCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake("yandex_fake.py", "--client-id", CLIENT_ID, "--client-secret", SECRET)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.control("yandex/reset", {})
        self.fake.clear_faults()
        self.tokens = self.sign_in()

    # Requests ------------------------------------------------------------------------

    def send(self, method, url, query=None, body=None, headers=None, follow=True):
        return fake_process.send(self.fake.base, method, url, query, body, headers, follow)

    def disk(self, method, route, query=None, body=None, token=None):
        """A Disk API request with the documented "Authorization: OAuth <token>" header."""
        token = token or self.tokens["access_token"]
        return self.send(method, "/v1/disk" + route, query, body,
                         {"Authorization": "OAuth " + token})

    def token_request(self, form):
        return self.send("POST", "/token", body=urllib.parse.urlencode(form).encode(),
                         headers={"Content-Type": "application/x-www-form-urlencoded"})

    def sign_in(self):
        # codes/code-url: the code the authorisation page's redirect carries (here from the
        # fake's control, standing in for the user's browser), exchanged with a POST form.
        code = self.fake.control("oauth/code", {"redirect_uri": REDIRECT})["code"]
        reply = self.token_request({"grant_type": "authorization_code", "code": code,
                                    "client_id": CLIENT_ID, "client_secret": SECRET})
        self.assertEqual(reply.status, 200, reply.body)
        tokens = reply.json()
        self.assertShape(tokens, {"access_token": str, "refresh_token": str,
                                  "expires_in": int, "token_type": str})
        return tokens

    def create(self, path, content=None):
        rule = {"path": path}
        rule.update({"type": "dir"} if content is None else {"content": content})
        self.fake.control("yandex/create", rule)

    def follow_operation(self, reply):
        """The final status of the operation a 202 reply links to (operations)."""
        self.assertEqual(reply.status, 202, reply.body)
        link = reply.json()
        self.assertShape(link, LINK)
        for _ in range(50):
            status = self.send(link["method"], link["href"],
                               headers={"Authorization": "OAuth " +
                                        self.tokens["access_token"]})
            self.assertEqual(status.status, 200, status.body)
            self.assertShape(status.json(), {"status": str})
            if status.json()["status"] != "in-progress":
                return status.json()["status"]
        self.fail("the operation never ended")

    # Shapes --------------------------------------------------------------------------

    def assertShape(self, value, members):
        self.assertIsInstance(value, dict)
        for name, kind in members.items():
            self.assertIn(name, value, "%s missing from %r" % (name, value))
            self.assertIsInstance(value[name], kind, name)

    def assertError(self, reply, status, name):
        """response-objects#error: {"message", "description", "error"}."""
        self.assertEqual(reply.status, status, reply.body)
        error = reply.json()
        self.assertShape(error, ERROR)
        self.assertEqual(error["error"], name)

    # Disk information and meta information ----------------------------------------------

    def test_capacity(self):
        # capacity: GET /v1/disk/ answers the Disk object.
        reply = self.disk("GET", "/")
        self.assertEqual(reply.status, 200)
        self.assertShape(reply.json(), DISK)
        # Every request takes "fields" (e.g. meta's "fields" popup): the reply keeps only
        # the named members.
        trimmed = self.disk("GET", "/", {"fields": "total_space,used_space"})
        self.assertEqual(trimmed.status, 200, trimmed.body)
        self.assertEqual(set(trimmed.json()), {"total_space", "used_space"})

    def test_meta_of_a_folder_and_a_file(self):
        self.create("/foo/photo.png", "png bytes")
        # meta: GET /v1/disk/resources?path=... answers the Resource; a folder's holds
        # "_embedded", a ResourceList.
        folder = self.disk("GET", "/resources", {"path": "/foo", "limit": 10, "offset": 0})
        self.assertEqual(folder.status, 200, folder.body)
        self.assertShape(folder.json(), RESOURCE)
        self.assertShape(folder.json()["_embedded"], RESOURCE_LIST)
        self.assertShape(folder.json()["_embedded"]["items"][0], FILE)
        file = self.disk("GET", "/resources", {"path": "disk:/foo/photo.png"})
        self.assertShape(file.json(), FILE)
        self.assertEqual(file.json()["type"], "file")
        # meta, "fields": "name,_embedded.items.path", the page's own example.
        trimmed = self.disk("GET", "/resources",
                            {"path": "/foo", "fields": "name,_embedded.items.path"})
        self.assertEqual(trimmed.json(), {"name": "foo", "_embedded": {
            "items": [{"path": "disk:/foo/photo.png"}]}})
        self.assertError(self.disk("GET", "/resources", {"path": "/nothing"}), 404,
                         "DiskNotFoundError")

    def test_create_folder(self):
        # create-folder: PUT /v1/disk/resources?path=%2FMusic: 201 with a Link to it.
        reply = self.disk("PUT", "/resources", {"path": "/Music"})
        self.assertEqual(reply.status, 201, reply.body)
        self.assertShape(reply.json(), LINK)
        self.assertError(self.disk("PUT", "/resources", {"path": "/Music"}), 409,
                         "DiskPathPointsToExistentDirectoryError")
        self.assertError(self.disk("PUT", "/resources", {"path": "/No/Music"}), 409,
                         "DiskPathDoesntExistsError")

    # Transfers -------------------------------------------------------------------------

    def test_upload(self):
        self.create("/bar")
        # upload: GET .../resources/upload?path=...&overwrite=false answers a Link with
        # "operation_id"; the file is sent to its "href" with PUT: 201 Created.
        link = self.disk("GET", "/resources/upload", {"path": "/bar/photo.png",
                                                      "overwrite": "false"})
        self.assertEqual(link.status, 200, link.body)
        self.assertShape(link.json(), dict(LINK, operation_id=str))
        put = self.send(link.json()["method"], link.json()["href"], body=b"picture")
        self.assertEqual(put.status, 201, put.body)
        self.assertEqual(self.disk("GET", "/resources", {"path": "/bar/photo.png"})
                         .json()["size"], 7)
        # upload, "fields": only the address.
        only = self.disk("GET", "/resources/upload", {"path": "/bar/other.png",
                                                      "fields": "href"})
        self.assertEqual(only.status, 200, only.body)
        self.assertEqual(set(only.json()), {"href"})
        self.assertError(self.disk("GET", "/resources/upload", {"path": "/bar/photo.png"}),
                         409, "DiskResourceAlreadyExistsError")
        self.assertError(self.disk("GET", "/resources/upload", {"path": "/none/photo.png"}),
                         409, "DiskPathDoesntExistsError")

    def test_download(self):
        self.create("/foo/photo.png", "0123456789")
        # content: GET .../resources/download?path=... answers a Link whose "href" gives the
        # file (through a redirect) without the OAuth header.
        link = self.disk("GET", "/resources/download", {"path": "/foo/photo.png"})
        self.assertEqual(link.status, 200, link.body)
        self.assertShape(link.json(), LINK)
        content = self.send(link.json()["method"], link.json()["href"])
        self.assertEqual(content.status, 200)
        self.assertEqual(content.body, b"0123456789")
        only = self.disk("GET", "/resources/download", {"path": "/foo/photo.png",
                                                        "fields": "href"})
        self.assertEqual(only.status, 200, only.body)
        self.assertEqual(set(only.json()), {"href"})
        self.assertError(self.disk("GET", "/resources/download", {"path": "/foo/none.png"}),
                         404, "DiskNotFoundError")

    # Moves, deletes and operations --------------------------------------------------------

    def test_move(self):
        self.create("/foo/photo.png", "p")
        self.create("/bar/photo.png", "q")
        self.create("/full/inner.txt", "i")
        # move: POST .../resources/move?from=...&path=...: 201 with a Link to the moved
        # resource; a folder with entries may answer 202 with a Link to the operation.
        moved = self.disk("POST", "/resources/move", {"from": "/foo/photo.png",
                                                      "path": "/foo/selfie.png"})
        self.assertEqual(moved.status, 201, moved.body)
        self.assertShape(moved.json(), LINK)
        self.assertError(self.disk("POST", "/resources/move", {"from": "/foo/selfie.png",
                                                               "path": "/bar/photo.png"}),
                         409, "DiskResourceAlreadyExistsError")
        self.assertError(self.disk("POST", "/resources/move", {"from": "/foo/gone.png",
                                                               "path": "/bar/gone.png"}),
                         404, "DiskNotFoundError")
        folder = self.disk("POST", "/resources/move", {"from": "/full", "path": "/moved"})
        self.assertIn(folder.status, (201, 202), folder.body)
        if folder.status == 202:
            self.assertEqual(self.follow_operation(folder), "success")
        self.assertEqual(self.disk("GET", "/resources", {"path": "/moved/inner.txt"}).status,
                         200)

    def test_delete_and_operations(self):
        self.create("/foo/photo.png", "p")
        self.create("/full/inner.txt", "i")
        # delete: DELETE .../resources?path=...: 204 for a file; 202 with a Link to the
        # operation for a folder with entries (operations: {"status": "success"}).
        self.assertEqual(self.disk("DELETE", "/resources", {"path": "/foo/photo.png"}).status,
                         204)
        started = self.disk("DELETE", "/resources", {"path": "/full", "permanently": "true"})
        self.assertIn(started.status, (202, 204), started.body)
        if started.status == 202:
            self.assertEqual(self.follow_operation(started), "success")
        self.assertError(self.disk("DELETE", "/resources", {"path": "/full"}), 404,
                         "DiskNotFoundError")

    def test_operation_fields_and_an_unknown_operation(self):
        self.create("/full/inner.txt", "i")
        started = self.disk("DELETE", "/resources", {"path": "/full", "force_async": "true"})
        self.assertEqual(started.status, 202, started.body)
        # operations, with "fields=status".
        status = self.send("GET", started.json()["href"], {"fields": "status"},
                           headers={"Authorization": "OAuth " + self.tokens["access_token"]})
        self.assertEqual(status.status, 200, status.body)
        self.assertEqual(set(status.json()), {"status"})
        self.assertError(self.disk("GET", "/operations/" + "0" * 64), 404,
                         "DiskOperationNotFoundError")

    # The Trash ---------------------------------------------------------------------------

    def test_trash_listing_and_restore(self):
        self.create("/bar/photo.png", "p")
        self.create("/bar/notes/a.txt", "a")
        self.disk("DELETE", "/resources", {"path": "/bar/photo.png"})
        # meta (the "Resource in Trash" tab): GET /v1/disk/trash/resources?path=...
        trash = self.disk("GET", "/trash/resources", {"path": "/"})
        self.assertEqual(trash.status, 200, trash.body)
        self.assertShape(trash.json(), RESOURCE)
        items = trash.json()["_embedded"]["items"]
        self.assertEqual(len(items), 1)
        self.assertShape(items[0], TRASHED)
        self.assertEqual(items[0]["origin_path"], "disk:/bar/photo.png")
        self.assertTrue(items[0]["path"].startswith("trash:/"))
        one = self.disk("GET", "/trash/resources", {"path": items[0]["path"],
                                                    "fields": "name,origin_path"})
        self.assertEqual(set(one.json()), {"name", "origin_path"})
        self.assertEqual(self.disk("GET", "/resources", {"path": "/bar/photo.png"}).status,
                         404)

        # trash-restore: PUT .../trash/resources/restore?path=...&name=...: 201 with a Link
        # to the restored resource, under its new name where one is given.
        restored = self.disk("PUT", "/trash/resources/restore", {"path": items[0]["path"],
                                                                 "name": "selfie.png"})
        self.assertEqual(restored.status, 201, restored.body)
        self.assertShape(restored.json(), LINK)
        self.assertEqual(self.send("GET", restored.json()["href"],
                                   headers={"Authorization": "OAuth " +
                                            self.tokens["access_token"]}).json()["path"],
                         "disk:/bar/selfie.png")
        self.assertError(self.disk("PUT", "/trash/resources/restore",
                                   {"path": items[0]["path"]}), 404, "DiskNotFoundError")

        # A folder comes back whole; an occupied origin refuses unless "overwrite".
        removed = self.disk("DELETE", "/resources", {"path": "/bar/notes"})
        if removed.status == 202:
            self.assertEqual(self.follow_operation(removed), "success")
        self.create("/bar/notes", "a file now holds the name")
        folder = self.disk("GET", "/trash/resources", {"path": "/"}).json()["_embedded"][
            "items"][0]["path"]
        self.assertError(self.disk("PUT", "/trash/resources/restore", {"path": folder}), 409,
                         "DiskResourceAlreadyExistsError")
        back = self.disk("PUT", "/trash/resources/restore", {"path": folder,
                                                             "overwrite": "true"})
        self.assertIn(back.status, (201, 202), back.body)
        if back.status == 202:
            self.assertEqual(self.follow_operation(back), "success")
        self.assertEqual(self.disk("GET", "/resources", {"path": "/bar/notes/a.txt"}).status,
                         200)

    def test_emptying_the_trash(self):
        for name in ("a.txt", "b.txt", "c.txt"):
            self.create("/" + name, name)
            self.disk("DELETE", "/resources", {"path": "/" + name})
        # trash-delete: DELETE .../trash/resources?path=...: one resource, 204.
        self.assertEqual(self.disk("DELETE", "/trash/resources", {"path": "/a.txt"}).status,
                         204)
        self.assertError(self.disk("DELETE", "/trash/resources", {"path": "/a.txt"}), 404,
                         "DiskNotFoundError")
        # Without "path" the whole Trash: 202 with a Link to the operation (or 204).
        emptied = self.disk("DELETE", "/trash/resources")
        self.assertIn(emptied.status, (202, 204), emptied.body)
        if emptied.status == 202:
            self.assertEqual(self.follow_operation(emptied), "success")
        listing = self.disk("GET", "/trash/resources", {"path": "/"}).json()
        self.assertEqual(listing["_embedded"]["total"], 0)
        self.assertEqual(self.disk("GET", "/").json()["trash_size"], 0)

    # Refusals: the token and throttling --------------------------------------------------

    def test_token_refused_early_then_refreshed(self):
        # Without the header or with a token the service no longer takes: 401
        # UnauthorizedError (response-objects#error).
        self.assertError(self.send("GET", "/v1/disk/"), 401, "UnauthorizedError")
        self.fake.control("yandex/refuse_token", {})
        self.assertError(self.disk("GET", "/resources", {"path": "/"}), 401,
                         "UnauthorizedError")
        # tokens/refresh-client: grant_type=refresh_token gives a good token.
        reply = self.token_request({"grant_type": "refresh_token",
                                    "refresh_token": self.tokens["refresh_token"],
                                    "client_id": CLIENT_ID, "client_secret": SECRET})
        self.assertEqual(reply.status, 200, reply.body)
        self.assertShape(reply.json(), {"access_token": str, "refresh_token": str,
                                        "expires_in": int})
        self.assertEqual(self.disk("GET", "/", token=reply.json()["access_token"]).status, 200)

    def test_throttled_replies(self):
        self.create("/foo/photo.png", "0123456789")
        # 429 TooManyRequestsError with "Retry-After" in seconds, on an API route.
        self.fake.control("yandex/throttle", {"method": "GET", "path": "/v1/disk/resources",
                                              "retry_after": 30})
        throttled = self.disk("GET", "/resources", {"path": "/"})
        self.assertError(throttled, 429, "TooManyRequestsError")
        self.assertEqual(throttled.headers["Retry-After"], "30")
        self.assertEqual(self.disk("GET", "/resources", {"path": "/"}).status, 200)

        # ... and as an HTTP date, on a transfer address.
        link = self.disk("GET", "/resources/download", {"path": "/foo/photo.png"}).json()
        path = urllib.parse.urlsplit(link["href"]).path
        self.fake.control("yandex/throttle", {"path": path, "retry_after": 120,
                                              "retry_after_form": "date"})
        refused = self.send("GET", link["href"], follow=False)
        self.assertError(refused, 429, "TooManyRequestsError")
        self.assertIsNotNone(email.utils.parsedate_to_datetime(refused.headers["Retry-After"]))
        self.assertEqual(self.send("GET", link["href"]).body, b"0123456789")

    def test_write_limit(self):
        # One write per 3 s of the fake's clock, held still here: a write before the next
        # slot answers 429 TooManyRequestsError with the seconds until that slot.
        self.fake.control("yandex/clock", {"now": 1750000000})
        self.fake.control("yandex/write_limit", {"period": 3})
        self.addCleanup(self.fake.control, "yandex/write_limit", {"period": 0})
        self.assertEqual(self.disk("PUT", "/resources", {"path": "/a"}).status, 201)
        link = self.disk("GET", "/resources/upload", {"path": "/a/f.txt"})
        self.assertEqual(link.status, 200, link.body)
        refused = self.send("PUT", link.json()["href"], body=b"data")
        self.assertError(refused, 429, "TooManyRequestsError")
        self.assertEqual(refused.headers["Retry-After"], "3")
        self.fake.control("yandex/clock", {"advance": 2.5})
        refused = self.disk("DELETE", "/resources", {"path": "/a"})
        self.assertError(refused, 429, "TooManyRequestsError")
        self.assertEqual(refused.headers["Retry-After"], "1")
        # Reads pass whatever the slots.
        self.assertEqual(self.disk("GET", "/resources", {"path": "/a"}).status, 200)
        self.fake.control("yandex/clock", {"advance": 0.5})
        self.assertEqual(self.send("PUT", link.json()["href"], body=b"data").status, 201)
        writes = self.fake.control("yandex/write_limit", {})["writes"]
        self.assertEqual([(w["method"], w["allowed"], w.get("retry_after")) for w in writes],
                         [("PUT", True, None), ("PUT", False, 3), ("DELETE", False, 1),
                          ("PUT", True, None)])


if __name__ == "__main__":
    unittest.main()
