"""Google's own Python client for its APIs (Debian's python3-googleapi, signing in with
python3-oauth2client, which it depends on) drives the Drive fake the way a user's program
does: sign in, read the account, make folders, upload small and in sessions, list in pages,
download in ranges, read a file's past revisions and their content, move, trash and delete,
follow the change feed, get a refused token refreshed and ride out throttling.

The client is built from the service's discovery document in tests/fakes/reference with the
one change a user pointing it at another address makes: "rootUrl" (https://www.googleapis.com/)
becomes the fake's address, so that every method's address and the upload addresses derived
from it lead there. The sign-in flow is given the fake's authorisation and token addresses in
place of Google's (auth_uri, token_uri), as a user of another deployment would.
"""

import email.utils
import hashlib
import http.client
import io
import json
import os
import random
import unittest
import urllib.parse
import warnings

import httplib2
from googleapiclient.discovery import build_from_document
from googleapiclient.errors import HttpError
from googleapiclient.http import (MediaInMemoryUpload, MediaIoBaseDownload, MediaIoBaseUpload,
                                  MediaUpload)
from oauth2client.client import FlowExchangeError, OAuth2WebServerFlow

from fake_process import FAKES_DIR, Fake

CLIENT_ID = "1234567890-check.apps.googleusercontent.com"
CLIENT_SECRET = "check-client-secret"
REDIRECT = "http://127.0.0.1:8/oauth2callback"
SCOPE = "https://www.googleapis.com/auth/drive"
FOLDER = "application/vnd.google-apps.folder"
CHUNK = 256 * 1024  # the client's unit for resumable chunks


def discovery_document(base):
    with open(os.path.join(FAKES_DIR, "reference", "drive-v3-discovery.json"),
              encoding="utf-8") as file:
        document = json.load(file)
    document["rootUrl"] = base + "/"
    return document


def browser_visit(url):
    """What the user's browser does with the authorisation address: one GET, whose redirect
    carries the code back to the application. Answers (status, Location)."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.netloc, timeout=30)
    try:
        connection.request("GET", parts.path + "?" + parts.query)
        reply = connection.getresponse()
        reply.read()
        return reply.status, reply.getheader("Location")
    finally:
        connection.close()


def sign_in(base, state="check-state"):
    """The authorisation-code flow of an installed application: (the flow, the credentials
    it got, the redirect address the browser was sent to)."""
    flow = OAuth2WebServerFlow(CLIENT_ID, CLIENT_SECRET, SCOPE, redirect_uri=REDIRECT,
                               auth_uri=base + "/o/oauth2/v2/auth",
                               token_uri=base + "/o/oauth2/token",
                               revoke_uri=base + "/o/oauth2/revoke")
    status, location = browser_visit(flow.step1_get_authorize_url(state=state))
    if status != 302 or not location:
        raise AssertionError("the authorisation page answered %s" % status)
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]
    return flow, flow.step2_exchange(code), location


class BytesUpload(MediaUpload):
    """Resumable media handed to the client as bytes, through the client's interface for
    media sources. Its own sources hand a chunk over as a slice of a stream that can be read
    once, so a chunk it sends again (after a refresh, or a throttled reply with num_retries)
    would announce its length and send no bytes, and wait for a reply until it timed out;
    bytes can go any number of times."""

    def __init__(self, data):
        super().__init__()
        self.data = data

    def chunksize(self):
        return CHUNK

    def mimetype(self):
        return "application/octet-stream"

    def size(self):
        return len(self.data)

    def resumable(self):
        return True

    def getbytes(self, begin, length):
        return self.data[begin:begin + length]

    def has_stream(self):
        return False


# More steps than any transfer here takes: a fake that never lets one finish fails the check
# instead of holding it.
MOST_STEPS = 64


def send_chunks(request, **options):
    """Sends a resumable upload chunk by chunk: (the progress after each unfinished chunk,
    the file resource the last one answers)."""
    progress = []
    for _ in range(MOST_STEPS):
        status, created = request.next_chunk(**options)
        if created is not None:
            return progress, created
        progress.append(status.resumable_progress)
    raise AssertionError("the upload went on past %d chunks" % MOST_STEPS)


def fetch_chunks(downloader, **options):
    """Downloads chunk by chunk: the (progress, total size) after each."""
    progress = []
    for _ in range(MOST_STEPS):
        status, done = downloader.next_chunk(**options)
        progress.append((status.resumable_progress, status.total_size))
        if done:
            return progress
    raise AssertionError("the download went on past %d chunks" % MOST_STEPS)


def all_pages(collection, request):
    """Every page of a listing, followed with the client's list_next."""
    pages = []
    for _ in range(MOST_STEPS):
        pages.append(request.execute())
        request = collection.list_next(request, pages[-1])
        if request is None:
            return pages
    raise AssertionError("the listing went on past %d pages" % MOST_STEPS)


def error_of(raised):
    """(HTTP status, first reason, the error object) of an HttpError."""
    error = json.loads(raised.content.decode("utf-8"))["error"]
    return raised.resp.status, error["errors"][0]["reason"], error


def md5(data):
    return hashlib.md5(data).hexdigest()


class DriveClientCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The client leaves its connections for the collector to close; that is its
        # business, not the fake's.
        warnings.simplefilter("ignore", ResourceWarning)
        cls.fake = Fake("drive_fake.py", "--client-id", CLIENT_ID,
                        "--client-secret", CLIENT_SECRET)
        try:
            cls.document = discovery_document(cls.fake.base)
            _, cls.credentials, _ = sign_in(cls.fake.base)
            cls.drive = build_from_document(cls.document, credentials=cls.credentials)
        except BaseException:
            cls.fake.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.control("drive/reset", {})
        self.fake.clear_faults()
        self.fake.clear_requests()
        self.root = self.drive.files().get(fileId="root", fields="id").execute()["id"]

    def tearDown(self):
        # Everything the client sent is something the service serves, with only the
        # parameters its methods define.
        self.assertEqual([r["method"] + " " + r["path"] for r in self.fake.requests()
                          if r["unserved"]], [])
        self.assertEqual(self.fake.control("drive/warnings", {"clear": True}), [])

    # Helpers -------------------------------------------------------------------------

    def folder(self, name, parent=None):
        body = {"name": name, "mimeType": FOLDER}
        if parent:
            body["parents"] = [parent]
        return self.drive.files().create(body=body, fields="id").execute()["id"]

    def upload(self, name, data, parent):
        media = MediaInMemoryUpload(data, mimetype="application/octet-stream")
        return self.drive.files().create(body={"name": name, "parents": [parent]},
                                          media_body=media, fields="id").execute()["id"]

    def content(self, file_id):
        return self.drive.files().get_media(fileId=file_id).execute()

    def logged(self, method=None, path_prefix=""):
        return [r for r in self.fake.requests()
                if (method is None or r["method"] == method) and
                r["path"].startswith(path_prefix)]

    def header(self, entry, name):
        for key, value in entry["headers"]:
            if key.lower() == name.lower():
                return value
        return None

    # The sequence --------------------------------------------------------------------

    def test_sign_in_with_the_code_flow(self):
        flow, credentials, location = sign_in(self.fake.base, state="s-42")
        self.assertTrue(location.startswith(REDIRECT + "?"))
        self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["state"],
                         ["s-42"])
        self.assertTrue(credentials.access_token)
        self.assertTrue(credentials.refresh_token)
        self.assertIsNotNone(credentials.token_expiry)
        self.assertFalse(credentials.access_token_expired)
        # A code is good once.
        _, location = browser_visit(flow.step1_get_authorize_url())
        code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]
        flow.step2_exchange(code)
        with self.assertRaises(FlowExchangeError) as raised:
            flow.step2_exchange(code)
        self.assertIn("invalid_grant", str(raised.exception))
        # The new credentials work as well as the first.
        drive = build_from_document(self.document, credentials=credentials)
        self.assertEqual(drive.about().get(fields="user(emailAddress)").execute(),
                         {"user": {"emailAddress": "owner@example.com"}})

    def test_account(self):
        self.fake.control("drive/account", {"email": "ada@example.com", "name": "Ada",
                                            "limit": "2000000", "usage": "1500"})
        about = self.drive.about().get(
            fields="user(displayName, emailAddress, me), storageQuota(limit, usage)").execute()
        self.assertEqual(about, {"user": {"displayName": "Ada", "emailAddress":
                                          "ada@example.com", "me": True},
                                 "storageQuota": {"limit": "2000000", "usage": "1500"}})
        # An account without a limit has none to show.
        self.fake.control("drive/account", {"limit": None})
        quota = self.drive.about().get(fields="storageQuota").execute()["storageQuota"]
        self.assertNotIn("limit", quota)
        self.assertEqual(quota["usage"], "1500")

    def test_folders_and_a_small_upload(self):
        projects = self.drive.files().create(
            body={"name": "Projects", "mimeType": FOLDER},
            fields="id, name, mimeType, parents").execute()
        self.assertEqual((projects["name"], projects["mimeType"], projects["parents"]),
                         ("Projects", FOLDER, [self.root]))
        year = self.folder("2024", projects["id"])
        data = "notes \u00e9t\u00e9\n".encode("utf-8")
        created = self.drive.files().create(
            body={"name": "notes.txt", "parents": [year]},
            media_body=MediaInMemoryUpload(data, mimetype="text/plain"),
            fields="id, name, mimeType, parents, size, md5Checksum").execute()
        self.assertEqual(created["name"], "notes.txt")
        self.assertEqual(created["mimeType"], "text/plain")
        self.assertEqual(created["parents"], [year])
        self.assertEqual((created["size"], created["md5Checksum"]), (str(len(data)), md5(data)))
        self.assertEqual(self.content(created["id"]), data)
        uploads = self.logged("POST", "/upload/")
        self.assertEqual([urllib.parse.parse_qs(r["query"])["uploadType"] for r in uploads],
                         [["multipart"]])
        listed = self.drive.files().list(q="'%s' in parents" % projects["id"],
                                         fields="files(id, name, mimeType)").execute()
        self.assertEqual(listed["files"], [{"id": year, "name": "2024", "mimeType": FOLDER}])

    def test_resumable_uploads_in_chunks(self):
        folder = self.folder("Big")
        data = random.Random(1).randbytes(3 * CHUNK + 1234)
        media = MediaIoBaseUpload(io.BytesIO(data), mimetype="application/octet-stream",
                                  chunksize=CHUNK, resumable=True)
        request = self.drive.files().create(body={"name": "big.bin", "parents": [folder]},
                                            media_body=media,
                                            fields="id, name, size, md5Checksum")
        progress, created = send_chunks(request)
        self.assertEqual(progress, [CHUNK, 2 * CHUNK, 3 * CHUNK])
        self.assertEqual(created["size"], str(len(data)))
        self.assertEqual(created["md5Checksum"], md5(data))
        puts = self.logged("PUT")
        self.assertEqual([self.header(r, "Content-Range") for r in puts], [
            "bytes 0-%d/%d" % (CHUNK - 1, len(data)),
            "bytes %d-%d/%d" % (CHUNK, 2 * CHUNK - 1, len(data)),
            "bytes %d-%d/%d" % (2 * CHUNK, 3 * CHUNK - 1, len(data)),
            "bytes %d-%d/%d" % (3 * CHUNK, len(data) - 1, len(data))])

        # New content for the same file, where the service keeps only part of a chunk: the
        # client goes on from what the service says it holds.
        self.fake.clear_requests()
        second = random.Random(2).randbytes(2 * CHUNK + 10)
        request = self.drive.files().update(
            fileId=created["id"], fields="id, size, md5Checksum",
            media_body=MediaIoBaseUpload(io.BytesIO(second), mimetype="application/octet-stream",
                                         chunksize=CHUNK, resumable=True))
        self.fake.control("drive/upload", {"keep": 1000})
        progress, updated = send_chunks(request)
        self.assertEqual(progress[0], 1000)
        self.assertEqual(updated, {"id": created["id"], "size": str(len(second)),
                                   "md5Checksum": md5(second)})
        self.assertEqual(self.content(created["id"]), second)
        session = self.logged("PATCH", "/upload/drive/v3/files/" + created["id"])
        self.assertEqual(len(session), 1)
        self.assertEqual(urllib.parse.parse_qs(session[0]["query"])["uploadType"],
                         ["resumable"])
        starts = [self.header(r, "Content-Range").split()[1].split("-")[0]
                  for r in self.logged("PUT")]
        self.assertEqual(starts[:2], ["0", "1000"])

    def test_revisions_keep_each_content(self):
        first = b"first version\n"
        file_id = self.upload("history.txt", first, self.root)
        head = self.drive.files().get(fileId=file_id, fields="headRevisionId").execute()
        # Another client's new content, then a rename that is no new revision.
        second = b"second version, longer\n"
        self.drive.files().update(fileId=file_id, media_body=BytesUpload(second)).execute()
        self.drive.files().update(fileId=file_id, body={"name": "renamed.txt"}).execute()
        third = b"third\n"
        self.drive.files().update(fileId=file_id, media_body=BytesUpload(third)).execute()
        self.fake.control("drive/paging", {"page_size": 2})
        request = self.drive.revisions().list(
            fileId=file_id, fields="nextPageToken, revisions(id, modifiedTime, md5Checksum, size)")
        pages = all_pages(self.drive.revisions(), request)
        self.assertEqual([len(p["revisions"]) for p in pages], [2, 1])
        revisions = [r for p in pages for r in p["revisions"]]
        self.assertEqual(revisions[0]["id"], head["headRevisionId"])
        self.assertEqual([(r["md5Checksum"], r["size"]) for r in revisions],
                         [(md5(d), str(len(d))) for d in (first, second, third)])
        now = self.drive.files().get(fileId=file_id, fields="headRevisionId").execute()
        self.assertEqual(now["headRevisionId"], revisions[-1]["id"])
        # Each past revision's content, whole and in a range.
        self.assertEqual(self.drive.revisions().get_media(
            fileId=file_id, revisionId=revisions[1]["id"]).execute(), second)
        request = self.drive.revisions().get_media(fileId=file_id, revisionId=revisions[0]["id"])
        request.headers["Range"] = "bytes=0-4"
        self.assertEqual(request.execute(), first[:5])
        # Default fields of one revision, and the refusals.
        got = self.drive.revisions().get(fileId=file_id, revisionId=revisions[0]["id"]).execute()
        self.assertEqual(got["kind"], "drive#revision")
        self.assertEqual(got["id"], revisions[0]["id"])
        with self.assertRaises(HttpError) as raised:
            self.drive.revisions().get(fileId=file_id, revisionId="0Bnothing").execute()
        self.assertEqual(error_of(raised.exception)[:2], (404, "notFound"))
        with self.assertRaises(HttpError) as raised:
            self.drive.revisions().list(fileId=self.folder("Plain")).execute()
        self.assertEqual(error_of(raised.exception)[:2], (403, "revisionsNotSupported"))
        folder = self.drive.files().get(fileId=self.root, fields="id, headRevisionId").execute()
        self.assertNotIn("headRevisionId", folder)

    def test_paged_listing(self):
        folder = self.folder("Many")
        self.fake.control("drive/create", {"name": "item", "count": 7, "parent": folder})
        self.fake.control("drive/create", {"name": "gone", "parent": folder})
        gone = self.drive.files().list(q="'%s' in parents" % folder, pageSize=100,
                                       fields="files(id, name)").execute()["files"]
        self.drive.files().update(fileId=[f["id"] for f in gone if f["name"] == "gone"][0],
                                  body={"trashed": True}).execute()
        # An empty page that still carries a token is not the end of the listing.
        self.fake.control("drive/paging", {"empty_pages": [1]})
        request = self.drive.files().list(
            q="'%s' in parents and trashed = false" % folder, pageSize=3,
            fields="nextPageToken, files(id, name)")
        pages = all_pages(self.drive.files(), request)
        self.assertEqual([len(p["files"]) for p in pages], [3, 0, 3, 1])
        self.assertEqual(sorted(f["name"] for p in pages for f in p["files"]),
                         ["item%05d" % n for n in range(7)])
        with self.assertRaises(HttpError) as raised:
            self.drive.files().list(pageToken="not-a-token").execute()
        self.assertEqual(error_of(raised.exception)[:2], (400, "invalid"))

    def test_ranged_download(self):
        data = random.Random(3).randbytes(300000)
        file_id = self.upload("r.bin", data, self.root)
        self.fake.clear_requests()
        target = io.BytesIO()
        downloader = MediaIoBaseDownload(target, self.drive.files().get_media(fileId=file_id),
                                         chunksize=100000)
        progress = fetch_chunks(downloader)
        self.assertEqual(target.getvalue(), data)
        self.assertEqual(progress, [(100001, 300000), (200002, 300000), (300000, 300000)])
        self.assertEqual([self.header(r, "Range") for r in self.logged("GET")],
                         ["bytes=0-100000", "bytes=100001-200001", "bytes=200002-300002"])

        # One range asked for directly.
        request = self.drive.files().get_media(fileId=file_id)
        request.headers["Range"] = "bytes=1000-1099"
        self.assertEqual(request.execute(), data[1000:1100])
        request = self.drive.files().get_media(fileId=file_id)
        request.headers["Range"] = "bytes=300000-"
        with self.assertRaises(HttpError) as raised:
            request.execute()
        self.assertEqual(raised.exception.resp.status, 416)

    def test_moves_and_their_refusals(self):
        a = self.folder("A")
        inner = self.folder("Inner", a)
        b = self.folder("B")
        file_id = self.upload("f.txt", b"move me", a)
        moved = self.drive.files().update(fileId=file_id, addParents=b, removeParents=a,
                                          body={"name": "g.txt"},
                                          fields="id, name, parents").execute()
        self.assertEqual(moved, {"id": file_id, "name": "g.txt", "parents": [b]})
        in_b = self.drive.files().list(q="'%s' in parents" % b,
                                       fields="files(id)").execute()["files"]
        self.assertEqual(in_b, [{"id": file_id}])

        files = self.drive.files()
        cases = [
            ("into its own subfolder", files.update(fileId=a, addParents=inner,
                                                    removeParents=self.root), 400, "badRequest"),
            ("a second parent", files.update(fileId=file_id, addParents=a), 403,
             "cannotAddParent"),
            ("parents in the body", files.update(fileId=file_id, body={"parents": [a]}), 403,
             "fieldNotWritable"),
            ("an unknown item", files.update(fileId="no-such-id", addParents=a,
                                             removeParents=b), 404, "notFound"),
            ("created in two folders", files.create(body={"name": "two", "parents": [a, b]}),
             403, "cannotAddParent"),
        ]
        for name, request, status, reason in cases:
            with self.subTest(name):
                with self.assertRaises(HttpError) as raised:
                    request.execute()
                self.assertEqual(error_of(raised.exception)[:2], (status, reason))
        # Nothing refused changed anything.
        for item, parents in ((a, [self.root]), (inner, [a]), (file_id, [b])):
            self.assertEqual(files.get(fileId=item, fields="parents").execute()["parents"],
                             parents)

    def test_trash_and_delete(self):
        folder = self.folder("Old")
        file_id = self.upload("old.txt", b"old", folder)
        trashed = self.drive.files().update(fileId=folder, body={"trashed": True},
                                            fields="trashed, explicitlyTrashed").execute()
        self.assertEqual(trashed, {"trashed": True, "explicitlyTrashed": True})
        inside = self.drive.files().get(fileId=file_id,
                                        fields="trashed, explicitlyTrashed").execute()
        self.assertEqual(inside, {"trashed": True, "explicitlyTrashed": False})
        in_trash = self.drive.files().list(q="trashed = true", fields="files(id)").execute()
        self.assertEqual(sorted(f["id"] for f in in_trash["files"]), sorted([folder, file_id]))
        self.drive.files().update(fileId=folder, body={"trashed": False}).execute()
        self.assertFalse(self.drive.files().get(fileId=file_id,
                                                fields="trashed").execute()["trashed"])

        self.assertEqual(self.drive.files().delete(fileId=folder).execute(), "")
        for gone in (folder, file_id, "no-such-id"):
            with self.subTest(gone):
                with self.assertRaises(HttpError) as raised:
                    self.drive.files().get(fileId=gone, fields="id").execute()
                self.assertEqual(error_of(raised.exception)[:2], (404, "notFound"))
        with self.assertRaises(HttpError) as raised:
            self.drive.files().delete(fileId=folder).execute()
        self.assertEqual(error_of(raised.exception)[:2], (404, "notFound"))

    def test_change_feed(self):
        mine = self.folder("Shared work")
        start = self.drive.changes().getStartPageToken().execute()["startPageToken"]
        # Another client's changes, made on the service's side.
        theirs = self.fake.control("drive/create", {"name": "theirs.txt", "parent": mine,
                                                    "content": "from elsewhere"})["id"]
        self.fake.control("drive/rename", {"id": theirs, "name": "renamed.txt"})
        doomed = self.fake.control("drive/create", {"name": "doomed", "parent": mine})["id"]
        self.fake.control("drive/delete", {"id": doomed})
        self.drive.files().update(fileId=mine, body={"name": "Shared"}).execute()

        request = self.drive.changes().list(
            pageToken=start, pageSize=2,
            fields="nextPageToken, newStartPageToken, changes(fileId, removed, file(name))")
        pages = all_pages(self.drive.changes(), request)
        self.assertEqual([(c["fileId"], c["removed"], c.get("file", {}).get("name"))
                          for p in pages for c in p["changes"]], [
            (theirs, False, "renamed.txt"), (theirs, False, "renamed.txt"),
            (doomed, True, None), (doomed, True, None), (mine, False, "Shared")])
        self.assertTrue(all("newStartPageToken" not in p for p in pages[:-1]))
        fresh = pages[-1]["newStartPageToken"]
        self.assertEqual(
            self.drive.changes().getStartPageToken().execute()["startPageToken"], fresh)
        self.assertEqual(self.drive.changes().list(pageToken=fresh).execute()["changes"], [])

    def test_a_refused_token_is_refreshed(self):
        before = self.credentials.access_token
        self.fake.control("drive/refuse_token", {})

        # The refusal as the service words it, seen through a client that cannot refresh.
        plain = build_from_document(self.document, http=httplib2.Http(timeout=30))
        request = plain.about().get(fields="user")
        request.headers["authorization"] = "Bearer " + before
        with self.assertRaises(HttpError) as raised:
            request.execute()
        status, reason, error = error_of(raised.exception)
        self.assertEqual((status, reason, error["code"], error["status"]),
                         (401, "authError", 401, "UNAUTHENTICATED"))
        self.assertEqual((error["errors"][0]["location"], error["errors"][0]["locationType"]),
                         ("Authorization", "header"))
        self.assertIn('error="invalid_token"', raised.exception.resp["www-authenticate"])

        self.fake.clear_requests()
        about = self.drive.about().get(fields="user(emailAddress)").execute()
        self.assertEqual(about["user"]["emailAddress"], "owner@example.com")
        self.assertNotEqual(self.credentials.access_token, before)
        self.assertEqual([r["path"] for r in self.fake.requests()],
                         ["/drive/v3/about", "/o/oauth2/token", "/drive/v3/about"])

        # Refused in the middle of a resumable upload: the chunk goes again with the new
        # token, and the file is whole.
        data = random.Random(4).randbytes(2 * CHUNK + 7)
        request = self.drive.files().create(body={"name": "during.bin"},
                                            fields="id, md5Checksum",
                                            media_body=BytesUpload(data))
        self.assertIsNone(request.next_chunk()[1])
        self.fake.control("drive/refuse_token", {})
        created = send_chunks(request)[1]
        self.assertEqual(created["md5Checksum"], md5(data))

    def test_throttled_replies_are_retried(self):
        cases = [
            ("403 rateLimitExceeded", {"status": 403, "reason": "rateLimitExceeded"}),
            ("403 userRateLimitExceeded", {"status": 403, "reason": "userRateLimitExceeded"}),
            ("429, Retry-After in seconds", {"retry_after": 1}),
            ("429, Retry-After as a date", {"retry_after": 1, "retry_after_form": "date"}),
        ]
        for name, rule in cases:
            with self.subTest(name):
                self.fake.control("drive/throttle", dict(rule, path="/drive/v3/about",
                                                         times=2))
                about = self.drive.about().get(fields="user(emailAddress)")
                with self.assertRaises(HttpError) as raised:
                    about.execute()
                status, reason, error = error_of(raised.exception)
                self.assertEqual((status, error["code"], error["errors"][0]["domain"]),
                                 (rule.get("status", 429), status, "usageLimits"))
                self.assertEqual(reason, rule.get("reason", "rateLimitExceeded"))
                retry_after = raised.exception.resp.get("retry-after")
                if rule.get("retry_after_form") == "date":
                    when = email.utils.parsedate_to_datetime(retry_after)
                    self.assertIsNotNone(when.tzinfo)
                    self.assertTrue(retry_after.endswith(" GMT"))
                elif "retry_after" in rule:
                    self.assertEqual(retry_after, "1")
                else:
                    self.assertIsNone(retry_after)
                self.fake.clear_requests()
                self.assertEqual(about.execute(num_retries=2),
                                 {"user": {"emailAddress": "owner@example.com"}})
                self.assertEqual(len(self.logged("GET", "/drive/v3/about")), 2)

    def test_throttled_transfers_are_retried(self):
        data = random.Random(5).randbytes(CHUNK + 99)
        self.fake.control("drive/throttle", {"method": "PUT", "path_prefix": "/upload/",
                                             "skip": 1, "retry_after": 1})
        request = self.drive.files().create(body={"name": "t.bin"}, fields="id, md5Checksum",
                                            media_body=BytesUpload(data))
        created = send_chunks(request, num_retries=2)[1]
        self.assertEqual(created["md5Checksum"], md5(data))
        self.assertEqual(len(self.logged("PUT")), 3)

        self.fake.clear_requests()
        self.fake.control("drive/throttle", {"status": 403, "reason": "userRateLimitExceeded",
                                             "query": {"alt": "media"}})
        target = io.BytesIO()
        downloader = MediaIoBaseDownload(
            target, self.drive.files().get_media(fileId=created["id"]), chunksize=CHUNK)
        fetch_chunks(downloader, num_retries=2)
        self.assertEqual(target.getvalue(), data)
        self.assertEqual(len(self.logged("GET")), 3)


if __name__ == "__main__":
    unittest.main()
