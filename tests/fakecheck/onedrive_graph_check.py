"""onedrive_fake.py checked against Microsoft Graph v1.0's reference pages.

No Graph client is packaged for Debian, so each case here sends a request as a page of
learn.microsoft.com shows it (method, path, headers, body) and checks the reply's status and
the members and shape that the page shows for it, not the values of the page's example.
Each case names its page: "graph/api/<name>" is
https://learn.microsoft.com/graph/api/<name>?view=graph-rest-1.0, "graph/<name>" a concept
page of the same site, "identity-platform" the sign-in page "Microsoft identity platform and
OAuth 2.0 authorization code flow" (learn.microsoft.com/entra/identity-platform/
v2-oauth2-auth-code-flow).

The requests are made with urllib and http.client alone, against the fake's plain HTTP
address; the fake's controls (/_control/...) only set the scene: a reset, items made by
"another client", a throttled reply, a refused token.
"""

import email.utils
import http.client
import json
import os
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_process  # noqa: E402

CLIENT_ID = "fake-client"
CLIENT_SECRET = "fake-client-secret"
REDIRECT = "http://localhost/signed-in"
SCOPE = "offline_access files.readwrite.all user.read"
# 320 KiB: "driveItem: createUploadSession" asks every byte range but the last to be a
# multiple of it.
UNIT = 327680


class GraphCheck(unittest.TestCase):
    fake = None

    @classmethod
    def setUpClass(cls):
        cls.fake = fake_process.Fake("onedrive_fake.py", "--client-id", CLIENT_ID,
                                     "--client-secret", CLIENT_SECRET)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.control("onedrive/reset", {})
        self.fake.clear_faults()
        self.token, self.refresh_token = self.sign_in()

    def tearDown(self):
        # Every documented request was one the fake knows: it reports any member, query
        # parameter or body form it would have passed over.
        self.assertEqual(self.fake.control("onedrive/warnings", {"clear": True}), [])

    # Requests ------------------------------------------------------------------------

    def send(self, method, target, body=None, headers=None, token=True):
        """One request, redirects not followed; `target` is a path on the fake or a full
        address the fake gave. A dict body goes as JSON."""
        parsed = urllib.parse.urlsplit(target)
        if parsed.netloc:
            target = parsed.path + ("?" + parsed.query if parsed.query else "")
        sent = dict(headers or {})
        if token and "Authorization" not in sent:
            sent["Authorization"] = "Bearer " + self.token
        if isinstance(body, dict):
            body = json.dumps(body).encode("utf-8")
            sent.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode("utf-8")
        connection = http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=60)
        try:
            connection.request(method, target, body=body, headers=sent)
            response = connection.getresponse()
            return fake_process.Reply(response.status, response.headers, response.read())
        finally:
            connection.close()

    def sign_in(self):
        # identity-platform: the authorize request answers with a redirect that carries the
        # code, which the token endpoint exchanges with the client's secret.
        query = urllib.parse.urlencode({
            "client_id": CLIENT_ID, "response_type": "code", "redirect_uri": REDIRECT,
            "response_mode": "query", "scope": SCOPE, "state": "12345"})
        reply = self.send("GET", "/common/oauth2/v2.0/authorize?" + query, token=False)
        self.assertEqual(reply.status, 302)
        location = urllib.parse.urlsplit(reply.header("Location"))
        self.assertEqual("%s://%s%s" % location[:3], REDIRECT)
        returned = urllib.parse.parse_qs(location.query)
        self.assertEqual(returned["state"], ["12345"])
        tokens = self.token_request({
            "client_id": CLIENT_ID, "scope": SCOPE, "code": returned["code"][0],
            "redirect_uri": REDIRECT, "grant_type": "authorization_code",
            "client_secret": CLIENT_SECRET})
        return tokens["access_token"], tokens["refresh_token"]

    def token_request(self, form):
        reply = self.send("POST", "/common/oauth2/v2.0/token",
                          urllib.parse.urlencode(form),
                          {"Content-Type": "application/x-www-form-urlencoded"}, token=False)
        self.assertEqual(reply.status, 200, reply.body)
        tokens = reply.json()
        self.assertEqual(tokens["token_type"], "Bearer")
        self.assertIsInstance(tokens["expires_in"], int)
        for member in ("access_token", "refresh_token"):
            self.assertIsInstance(tokens[member], str)
        return tokens

    def assert_error(self, reply, status, code=None):
        """graph/errors: the error resource, {"error": {"code", "message", "innerError"}}."""
        self.assertEqual(reply.status, status, reply.body[:300])
        error = reply.json()["error"]
        self.assertIsInstance(error["code"], str)
        self.assertIsInstance(error["message"], str)
        self.assertIsInstance(error.get("innerError", {}), dict)
        if code is not None:
            self.assertEqual(error["code"], code)
        return error

    def assert_item(self, item, kind=None):
        """The members that the driveItem pages show on every item."""
        for member in ("id", "name", "eTag", "createdDateTime", "lastModifiedDateTime"):
            self.assertIsInstance(item[member], str, member)
        self.assertIsInstance(item["size"], int)
        if kind == "file":
            self.assertIsInstance(item["file"], dict)
            self.assertNotIn("folder", item)
        elif kind == "folder":
            self.assertIsInstance(item["folder"]["childCount"], int)
            self.assertNotIn("file", item)

    # Another client's items ----------------------------------------------------------

    def make(self, name, parent="root", content=None):
        rule = {"name": name, "parent": parent}
        rule.update({"content": content} if content is not None else {"type": "folder"})
        return self.fake.control("onedrive/create", rule)

    def upload(self, target, content, headers=None):
        return self.send("PUT", target, content, dict({"Content-Type": "text/plain"},
                                                     **(headers or {})))

    # The account -----------------------------------------------------------------------

    def test_user_get_signed_in_user(self):
        # graph/api/user-get, "Example 2: Signed-in user request"; the "@odata.context" of
        # its $select example: Graph's own metadata address, ending "users/$entity".
        reply = self.send("GET", "/v1.0/me")
        self.assertEqual(reply.status, 200)
        user = reply.json()
        self.assertEqual(user["@odata.context"],
                         "https://graph.microsoft.com/v1.0/$metadata#users/$entity")
        self.assertIsInstance(user["businessPhones"], list)
        for member in ("id", "displayName", "userPrincipalName", "mail"):
            self.assertIsInstance(user[member], str, member)

    def test_drive_get_current_users_drive(self):
        # graph/api/drive-get, "Get current user's OneDrive".
        reply = self.send("GET", "/v1.0/me/drive")
        self.assertEqual(reply.status, 200)
        drive = reply.json()
        self.assertIsInstance(drive["id"], str)
        self.assertIn(drive["driveType"], ("personal", "business", "documentLibrary"))
        self.assertIsInstance(drive["owner"]["user"]["displayName"], str)
        for member in ("total", "used", "remaining", "deleted"):
            self.assertIsInstance(drive["quota"][member], int, member)
        self.assertIsInstance(drive["quota"]["state"], str)

    # Reading items -----------------------------------------------------------------------

    def test_driveitem_get_by_root_path_and_id(self):
        # graph/api/driveitem-get: GET /me/drive/root (its example), /me/drive/items/{id}
        # and /me/drive/root:/{item-path} name the same items.
        self.make("Documents")
        made = self.make("Report.txt", self.make("Documents 2")["id"], "twelve bytes")
        reply = self.send("GET", "/v1.0/me/drive/root")
        self.assertEqual(reply.status, 200)
        root = reply.json()
        self.assert_item(root, "folder")
        self.assertEqual(root["root"], {})
        self.assertEqual(root["folder"]["childCount"], 2)
        self.assertIsInstance(root["createdBy"]["user"], dict)
        self.assertIsInstance(root["webUrl"], str)

        by_id = self.send("GET", "/v1.0/me/drive/items/" + urllib.parse.quote(made["id"]))
        by_path = self.send("GET", "/v1.0/me/drive/root:/Documents%202/Report.txt")
        by_path_closed = self.send("GET", "/v1.0/me/drive/root:/Documents%202/Report.txt:")
        below_id = self.send("GET", "/v1.0/me/drive/items/%s:/Report.txt:" % urllib.parse.quote(
            made["parentReference"]["id"]))
        for reply in (by_id, by_path, by_path_closed, below_id):
            self.assertEqual(reply.status, 200, reply.body[:300])
            item = reply.json()
            self.assert_item(item, "file")
            self.assertEqual(item["id"], made["id"])
            self.assertEqual(item["size"], 12)
            self.assertIsInstance(item["@microsoft.graph.downloadUrl"], str)

        # graph/errors: itemNotFound for what is not there, by id and by path.
        self.assert_error(self.send("GET", "/v1.0/me/drive/items/nothing-here"), 404,
                          "itemNotFound")
        self.assert_error(self.send("GET", "/v1.0/me/drive/root:/Documents/none.txt"), 404,
                          "itemNotFound")

    def test_driveitem_list_children_of_root_id_and_path(self):
        # graph/api/driveitem-list-children: "List children in the root of the current
        # user's drive", "... with a known ID", "... with a known path".
        folder = self.make("Documents")
        self.make("myfile.jpg", content="x" * 2048)
        self.make("Photos", folder["id"])
        self.make("my sheet(1).xlsx", folder["id"], "y")
        for target, names in (
                ("/v1.0/me/drive/root/children", {"Documents", "myfile.jpg"}),
                ("/v1.0/me/drive/items/%s/children" % urllib.parse.quote(folder["id"]),
                 {"Photos", "my sheet(1).xlsx"}),
                ("/v1.0/me/drive/root:/Documents:/children", {"Photos", "my sheet(1).xlsx"})):
            reply = self.send("GET", target)
            self.assertEqual(reply.status, 200, target)
            listing = reply.json()
            self.assertEqual({item["name"] for item in listing["value"]}, names, target)
            for item in listing["value"]:
                self.assertTrue("file" in item or "folder" in item, item)
            self.assertNotIn("@odata.nextLink", listing)

        # The page's note: past a page ("$top" here), "@odata.nextLink" is the next page's
        # request URL.
        for n in range(5):
            self.make("extra %d.txt" % n, content="e")
        seen = []
        target = "/v1.0/me/drive/root/children?$top=3"
        while target:
            page = self.send("GET", target).json()
            seen.extend(item["name"] for item in page["value"])
            target = page.get("@odata.nextLink")
        self.assertEqual(len(seen), 7)
        self.assertEqual(len(set(seen)), 7)

    def test_driveitem_get_content_redirects_to_the_download_url(self):
        # graph/api/driveitem-get-content: 302 Found to a pre-authenticated download URL,
        # which needs no Authorization; "Partial range downloads" give 206.
        made = self.make("data.bin", content="0123456789")
        reply = self.send("GET", "/v1.0/me/drive/root:/data.bin:/content")
        self.assertEqual(reply.status, 302)
        location = reply.header("Location")
        whole = self.send("GET", location, token=False)
        self.assertEqual((whole.status, whole.body), (200, b"0123456789"))
        part = self.send("GET", location, headers={"Range": "bytes=2-5"}, token=False)
        self.assertEqual((part.status, part.body), (206, b"2345"))
        by_id = self.send("GET", "/v1.0/me/drive/items/%s/content" %
                          urllib.parse.quote(made["id"]))
        self.assertEqual(by_id.status, 302)

    # Writing items -----------------------------------------------------------------------

    def test_driveitem_post_children_creates_a_folder(self):
        # graph/api/driveitem-post-children: POST .../children with the folder facet and
        # the conflict behaviour; 201 with the new driveItem.
        # Its example asks for "rename": the second folder of the name gets another one.
        body = {"name": "New Folder", "folder": {},
                "@microsoft.graph.conflictBehavior": "rename"}
        for _ in range(2):
            reply = self.send("POST", "/v1.0/me/drive/root/children", body)
            self.assertEqual(reply.status, 201, reply.body[:300])
            self.assert_item(reply.json(), "folder")
        names = {item["name"] for item in
                 self.send("GET", "/v1.0/me/drive/root/children").json()["value"]}
        self.assertEqual(len(names), 2)
        self.assertIn("New Folder", names)
        # Below a folder named by its path.
        below = self.send("POST", "/v1.0/me/drive/root:/New%20Folder:/children",
                          {"name": "Inner", "folder": {}})
        self.assertEqual(below.status, 201)
        self.assertEqual(self.send("GET", "/v1.0/me/drive/root:/New%20Folder/Inner").status,
                         200)

    def test_driveitem_put_content_new_and_existing(self):
        # graph/api/driveitem-put-content, "Example (upload a new file)": a path below the
        # root naming a folder and the new file's name; 201 with the driveItem.
        self.make("FolderA")
        content = "The contents of the file goes here."
        reply = self.upload("/v1.0/me/drive/root:/FolderA/FileB.txt:/content", content)
        self.assertEqual(reply.status, 201, reply.body[:300])
        made = reply.json()
        self.assert_item(made, "file")
        self.assertEqual((made["name"], made["size"]), ("FileB.txt", 35))

        # The same page's other forms: items/{parent-id}:/{filename}:/content for a new
        # file, items/{item-id}/content for an existing one ("a driveItem object ... for
        # the newly created or updated file": 200 or 201).
        folder_id = made["parentReference"]["id"]
        reply = self.upload("/v1.0/me/drive/items/%s:/FileC.txt:/content" %
                            urllib.parse.quote(folder_id), "c")
        self.assertEqual(reply.status, 201)
        reply = self.upload("/v1.0/me/drive/items/%s/content" % urllib.parse.quote(made["id"]),
                            "replaced")
        self.assertIn(reply.status, (200, 201))
        self.assertEqual((reply.json()["id"], reply.json()["size"]), (made["id"], 8))

        # A parent that is not there: itemNotFound (graph/errors).
        self.assert_error(self.upload("/v1.0/me/drive/root:/NoSuch/FileB.txt:/content", "x"),
                          404, "itemNotFound")

    def test_driveitem_update_renames_and_moves(self):
        # graph/api/driveitem-update: PATCH with the new name; graph/api/driveitem-move:
        # PATCH with "parentReference": {"id"} and a name; 200 with the driveItem.
        made = self.make("file.docx", content="d")
        target = self.make("Documents")
        address = "/v1.0/me/drive/items/" + urllib.parse.quote(made["id"])
        reply = self.send("PATCH", address, {"name": "new-file-name.docx"})
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.json()["name"], "new-file-name.docx")
        reply = self.send("PATCH", address, {"parentReference": {"id": target["id"]},
                                             "name": "new-item-name.txt"})
        self.assertEqual(reply.status, 200)
        moved = reply.json()
        self.assertEqual(moved["name"], "new-item-name.txt")
        self.assertEqual(moved["parentReference"]["id"], target["id"])
        self.assertEqual(moved["parentReference"]["path"], "/drive/root:/Documents")
        # By path, as the page's summary allows ("by ID or path").
        reply = self.send("PATCH", "/v1.0/me/drive/root:/Documents/new-item-name.txt:",
                          {"name": "by-path.txt"})
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.json()["id"], made["id"])

    def test_driveitem_delete_by_id_and_path(self):
        # graph/api/driveitem-delete: 204 No Content, nothing in the body; the item is gone.
        first = self.make("a.txt", content="a")
        self.make("b.txt", content="b")
        reply = self.send("DELETE", "/v1.0/me/drive/items/" + urllib.parse.quote(first["id"]))
        self.assertEqual((reply.status, reply.body), (204, b""))
        reply = self.send("DELETE", "/v1.0/me/drive/root:/b.txt:")
        self.assertEqual((reply.status, reply.body), (204, b""))
        self.assertEqual(self.send("GET", "/v1.0/me/drive/root/children").json()["value"], [])

    # Preconditions -------------------------------------------------------------------------

    def test_if_match_on_each_write(self):
        # graph/api/driveitem-update, -move, -delete and -createuploadsession: "if-match:
        # If ... the eTag (or cTag) provided doesn't match the current eTag ..., a 412
        # Precondition Failed response is returned" (graph/errors: 412 for an if-match
        # that does not match; its code list: resourceModified, "usually an eTag
        # mismatch"). The simple upload takes it as the session page's commit does.
        made = self.make("guarded.txt", content="one")
        address = "/v1.0/me/drive/items/" + urllib.parse.quote(made["id"])
        stale = made["eTag"]
        self.assertEqual(self.upload(address + "/content", "two").status, 200)
        now = self.send("GET", address).json()
        writes = (
            ("PATCH", address, {"name": "renamed.txt"}),
            ("PUT", address + "/content", "three"),
            ("PUT", "/v1.0/me/drive/root:/guarded.txt:/content", "three"),
            ("POST", address + "/createUploadSession", {}),
            ("POST", "/v1.0/me/drive/root:/guarded.txt:/createUploadSession",
             {"item": {"@microsoft.graph.conflictBehavior": "replace"}}),
            ("DELETE", address, None),
        )
        for method, target, body in writes:
            with self.subTest(method=method, target=target):
                reply = self.send(method, target, body, {"If-Match": stale})
                self.assert_error(reply, 412, "resourceModified")
        after = self.send("GET", address).json()
        self.assertEqual((after["name"], after["eTag"], after["size"]), ("guarded.txt",
                                                                           now["eTag"], 3))

        # The current eTag or cTag lets each write through.
        for method, target, body, tag in (
                ("POST", address + "/createUploadSession", {}, now["cTag"]),
                ("PUT", address + "/content", "four", now["eTag"])):
            with self.subTest(method=method, tag=tag):
                reply = self.send(method, target, body, {"If-Match": tag})
                self.assertIn(reply.status, (200, 201), reply.body[:300])
        current = self.send("GET", address).json()
        reply = self.send("PATCH", address, {"name": "renamed.txt"},
                          {"If-Match": current["eTag"]})
        self.assertEqual(reply.status, 200)
        reply = self.send("DELETE", address, None, {"If-Match": reply.json()["cTag"]})
        self.assertEqual(reply.status, 204)

    def test_if_match_forms(self):
        # RFC 9110's If-Match, which the pages above name: a list of quoted tags or "*",
        # compared strongly. Anything else matches nothing; a path with no item behind it
        # has no tag to match.
        made = self.make("forms.txt", content="f")
        address = "/v1.0/me/drive/items/" + urllib.parse.quote(made["id"])
        etag = made["eTag"]
        cases = (
            ("the eTag among others", '"other", %s' % etag, 200),
            ("any item", "*", 200),
            ("weak form of the eTag", "W/" + etag, 412),
            ("unquoted eTag", etag.strip('"'), 412),
            ("empty", "", 412),
            ("another item's eTag", self.make("other.txt", content="o")["eTag"], 412),
        )
        for name, value, status in cases:
            with self.subTest(name):
                reply = self.send("PATCH", address, {"description": name}, {"If-Match": value})
                self.assertEqual(reply.status, status, reply.body[:300])
                if status == 200:
                    etag = reply.json()["eTag"]
        missing = self.upload("/v1.0/me/drive/root:/not-yet.txt:/content", "n",
                              {"If-Match": "*"})
        self.assert_error(missing, 412, "resourceModified")
        self.assertEqual(self.send("GET", "/v1.0/me/drive/root:/not-yet.txt").status, 404)

    # Upload sessions -----------------------------------------------------------------------

    def test_createuploadsession_and_its_byte_ranges(self):
        # graph/api/driveitem-createuploadsession: the session request of its example
        # (items/{itemID}:/{item-path}:/createUploadSession with the item's conflict
        # behaviour and name) answers the uploadSession resource.
        root = self.send("GET", "/v1.0/me/drive/root").json()
        reply = self.send(
            "POST", "/v1.0/me/drive/items/%s:/largefile.dat:/createUploadSession" %
            urllib.parse.quote(root["id"]),
            {"item": {"@microsoft.graph.conflictBehavior": "rename", "name": "largefile.dat"}})
        self.assertEqual(reply.status, 200, reply.body[:300])
        session = reply.json()
        self.assertIsInstance(session["uploadUrl"], str)
        self.assertIsInstance(session["expirationDateTime"], str)
        upload_url = session["uploadUrl"]

        # "Upload bytes to the upload session": the page's example sends 26 bytes of 128;
        # its note asks every range but the last to be a multiple of 320 KiB, which the
        # fake holds to, so the first range here is 320 KiB of a 320 KiB + 102 file.
        total = UNIT + 102
        first = self.send("PUT", upload_url, b"a" * UNIT, {
            "Content-Length": str(UNIT),
            "Content-Range": "bytes 0-%d/%d" % (UNIT - 1, total)}, token=False)
        self.assertEqual(first.status, 202, first.body[:300])
        self.assertEqual(first.json()["nextExpectedRanges"], ["%d-" % UNIT])
        self.assertIsInstance(first.json()["expirationDateTime"], str)

        # "Resuming an in-progress upload": GET the upload URL for the missing ranges.
        state = self.send("GET", upload_url, token=False)
        self.assertEqual(state.status, 200)
        self.assertEqual(state.json()["nextExpectedRanges"], ["%d-" % UNIT])
        # "Remarks": a range the server already has answers 416.
        again = self.send("PUT", upload_url, b"a" * UNIT, {
            "Content-Range": "bytes 0-%d/%d" % (UNIT - 1, total)}, token=False)
        self.assertEqual(again.status, 416)

        # "Completing a file": the last range answers 201 (or 200) with the driveItem.
        last = self.send("PUT", upload_url, b"b" * 102, {
            "Content-Length": "102",
            "Content-Range": "bytes %d-%d/%d" % (UNIT, total - 1, total)}, token=False)
        self.assertIn(last.status, (200, 201), last.body[:300])
        item = last.json()
        self.assert_item(item, "file")
        self.assertEqual((item["name"], item["size"]), ("largefile.dat", total))

        # "Best practices": a 404 on the upload URL means the session no longer exists.
        self.assert_error(self.send("GET", upload_url, token=False), 404, "itemNotFound")

    def test_upload_session_conflict_cancel_and_quota(self):
        # graph/api/driveitem-createuploadsession, "Handling upload conflicts": a name taken
        # during the session answers 409 nameAlreadyExists at the last byte range.
        reply = self.send("POST", "/v1.0/me/drive/root:/late.bin:/createUploadSession", {})
        self.assertEqual(reply.status, 200)
        upload_url = reply.json()["uploadUrl"]
        self.make("late.bin", content="another client's")
        conflict = self.send("PUT", upload_url, b"z" * 10, {
            "Content-Range": "bytes 0-9/10"}, token=False)
        self.assert_error(conflict, 409, "nameAlreadyExists")

        # "Cancel the upload session": DELETE the upload URL, 204; then it is gone (404).
        cancelled = self.send("DELETE", upload_url, token=False)
        self.assertEqual(cancelled.status, 204)
        self.assert_error(self.send("PUT", upload_url, b"z" * 10, {
            "Content-Range": "bytes 0-9/10"}, token=False), 404, "itemNotFound")

        # The session request's "fileSize" above the free quota: 507, and no session.
        drive = self.send("GET", "/v1.0/me/drive").json()
        reply = self.send("POST", "/v1.0/me/drive/root:/huge.bin:/createUploadSession",
                          {"item": {"fileSize": drive["quota"]["remaining"] + 1}})
        self.assert_error(reply, 507, "quotaLimitReached")

    # Changes -----------------------------------------------------------------------------

    def test_driveitem_delta_enumeration_latest_and_changes(self):
        # graph/api/driveitem-delta: "Initial request" pages through nextLink to a
        # deltaLink; "token=latest" gives no items and a deltaLink; a deltaLink later gives
        # what changed, deleted items with the deleted facet.
        folder = self.make("folder2")
        gone = self.make("file5.txt", folder["id"], "5")
        names = []
        target = "/v1.0/me/drive/root/delta?$top=2"
        while True:
            reply = self.send("GET", target)
            self.assertEqual(reply.status, 200, reply.body[:300])
            page = reply.json()
            self.assertIsInstance(page["value"], list)
            names.extend(item["name"] for item in page["value"])
            self.assertNotEqual("@odata.nextLink" in page, "@odata.deltaLink" in page)
            if "@odata.deltaLink" in page:
                break
            target = page["@odata.nextLink"]
        self.assertTrue({"folder2", "file5.txt"} <= set(names))

        latest = self.send("GET", "/v1.0/me/drive/root/delta?token=latest").json()
        self.assertEqual(latest["value"], [])
        link = latest["@odata.deltaLink"]
        self.fake.control("onedrive/delete", {"id": gone["id"]})
        self.make("file.txt", content="new")
        changes = self.send("GET", link).json()
        by_name = {item["name"]: item for item in changes["value"]}
        self.assertIn("deleted", by_name["file5.txt"])
        self.assertIn("file", by_name["file.txt"])
        self.assertIn("@odata.deltaLink", changes)

    def test_driveitem_list_versions(self):
        # graph/api/driveitem-list-versions: {"value": [driveItemVersion]}, each with "id",
        # "lastModifiedDateTime", "size".
        made = self.make("v.txt", content="one")
        self.upload("/v1.0/me/drive/root:/v.txt:/content", "second")
        reply = self.send("GET", "/v1.0/me/drive/root:/v.txt:/versions")
        self.assertEqual(reply.status, 200)
        versions = reply.json()["value"]
        self.assertEqual(len(versions), 2)
        for version in versions:
            self.assertIsInstance(version["id"], str)
            self.assertIsInstance(version["lastModifiedDateTime"], str)
            self.assertIsInstance(version["size"], int)
        by_id = self.send("GET", "/v1.0/me/drive/items/%s/versions" %
                          urllib.parse.quote(made["id"]))
        self.assertEqual(by_id.json()["value"], versions)

    # Throttling and tokens ---------------------------------------------------------------

    def test_throttled_replies_with_retry_after(self):
        # graph/throttling, "Sample response": 429, "Retry-After" and the error body with
        # "TooManyRequests"; the OneDrive error list's "activityLimitReached"; graph/errors:
        # 503 "may be specified in a Retry-After header". RFC 9110 lets Retry-After be
        # seconds or an HTTP date.
        cases = (
            ({"retry_after": 2, "code": "TooManyRequests"}, 429, "TooManyRequests"),
            ({"retry_after": 7}, 429, "activityLimitReached"),
            ({"retry_after": 30, "retry_after_form": "date"}, 429, "activityLimitReached"),
            ({"status": 503, "retry_after": 5}, 503, "serviceNotAvailable"),
        )
        for rule, status, code in cases:
            with self.subTest(rule=rule):
                self.fake.control("onedrive/throttle", dict(rule, path="/v1.0/me/drive/root"))
                reply = self.send("GET", "/v1.0/me/drive/root")
                self.assert_error(reply, status, code)
                after = reply.header("Retry-After")
                if rule.get("retry_after_form") == "date":
                    wait = email.utils.parsedate_to_datetime(after).timestamp() - time.time()
                    self.assertTrue(20 < wait <= 31, after)
                else:
                    self.assertEqual(after, str(rule["retry_after"]))
                self.assertEqual(self.send("GET", "/v1.0/me/drive/root").status, 200)
        # The throttling page's sample inner error.
        self.fake.control("onedrive/throttle", {"code": "TooManyRequests", "retry_after": 1})
        inner = self.assert_error(self.send("GET", "/v1.0/me"), 429)["innerError"]
        self.assertEqual((inner["code"], inner["status"]), ("429", "429"))
        # Transfer addresses are throttled alike.
        made = self.make("t.txt", content="t")
        self.fake.control("onedrive/throttle", {"path_prefix": "/_download/",
                                                "retry_after": 3})
        reply = self.send("GET", made["@microsoft.graph.downloadUrl"], token=False)
        self.assert_error(reply, 429, "activityLimitReached")
        self.assertEqual(reply.header("Retry-After"), "3")

    def test_an_expired_token_and_the_refresh(self):
        # graph/errors: 401 when authentication information "is either missing or not
        # valid"; Graph answers a token past its time with InvalidAuthenticationToken.
        # identity-platform, "Refresh the access token": the refresh token gets a new one.
        self.fake.control("onedrive/refuse_token", {})
        reply = self.send("GET", "/v1.0/me/drive/root/children")
        error = self.assert_error(reply, 401, "InvalidAuthenticationToken")
        self.assertEqual(error["message"], "Access token has expired or is not yet valid.")
        tokens = self.token_request({
            "client_id": CLIENT_ID, "scope": SCOPE, "refresh_token": self.refresh_token,
            "grant_type": "refresh_token", "client_secret": CLIENT_SECRET})
        self.assertNotEqual(tokens["access_token"], self.token)
        self.token = tokens["access_token"]
        self.assertEqual(self.send("GET", "/v1.0/me/drive/root/children").status, 200)
        # No token at all.
        self.assert_error(self.send("GET", "/v1.0/me", token=False), 401,
                          "InvalidAuthenticationToken")


if __name__ == "__main__":
    unittest.main()
