"""Dropbox's own Python SDK (Debian's python3-dropbox) against dropbox_fake.py.

The SDK signs in with its own flow without a redirect (with the app secret, and with PKCE),
then works as a new user's script would: account and space, folders, uploads whole and in a
session, paged listings, a ranged download, moves and deletes with their refusals, the
change feed, writes that carry a rev, a refresh, the "token not valid" replies and
throttled replies. Every step goes through the SDK's calls and is checked on the SDK's own
types and exceptions.

How the SDK reaches the fake: it builds every address as https://<host>/2/<route>, the
host read from DROPBOX_API_HOST, DROPBOX_API_CONTENT_HOST and DROPBOX_WEB_HOST when it is
imported. Those are set to the fake's address (the content host with the fake's "/content"
base) before the import, and each session the SDK uses (its client's and its sign-in
flow's) gets a transport adapter for that address alone that sends the request unencrypted,
since the fake serves plain HTTP. Nothing else of the SDK is changed.
"""

import datetime
import email.utils
import importlib
import os
import re
import sys
import unittest

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_process import Fake  # noqa: E402

APP_KEY = "q3x9fz2k7w1mdv4"
APP_SECRET = "h8Jp2nQe5rTw0yL"

fake = None
host = None
dropbox = None  # the SDK, imported once the fake's address is known


class PlainHttpAdapter(requests.adapters.HTTPAdapter):
    """Sends a request built for https://<the fake> over plain HTTP, as the fake serves."""

    def send(self, request, **kwargs):
        request.url = "http://" + request.url[len("https://"):]
        return super().send(request, **kwargs)


def bearer(logged):
    """The access token a logged request carried."""
    for name, value in logged["headers"]:
        if name.lower() == "authorization":
            return value[len("Bearer "):]
    return None


def setUpModule():
    global fake, host, dropbox
    fake = Fake("dropbox_fake.py", "--client-id", APP_KEY, "--client-secret", APP_SECRET)
    host = "127.0.0.1:%d" % fake.port
    os.environ["DROPBOX_API_HOST"] = host
    os.environ["DROPBOX_API_CONTENT_HOST"] = host + "/content"
    os.environ["DROPBOX_WEB_HOST"] = host
    dropbox = importlib.import_module("dropbox")


def tearDownModule():
    fake.stop()


class DropboxSdkTest(unittest.TestCase):
    def setUp(self):
        fake.control("dropbox/reset", {})
        fake.clear_faults()
        fake.clear_requests()

    def to_fake(self, session):
        session.mount("https://%s/" % host, PlainHttpAdapter())
        self.addCleanup(session.close)
        return session

    # The user's steps ------------------------------------------------------------------

    def authorize(self, flow):
        """The user's browser step: opens the flow's page and reads the code it shows."""
        url = flow.start()
        self.assertNotIn("redirect_uri", url)
        page = self.to_fake(requests.Session()).get(url, allow_redirects=False, timeout=30)
        self.assertEqual(page.status_code, 200, page.text)
        return re.search(r'class="auth-code" readonly value="([^"]+)"', page.text).group(1)

    def sign_in(self, pkce=False):
        flow = dropbox.DropboxOAuth2FlowNoRedirect(
            APP_KEY, None if pkce else APP_SECRET, token_access_type="offline", use_pkce=pkce)
        self.to_fake(flow.requests_session)
        return flow.finish(self.authorize(flow))

    def client(self, signed=None, pkce=False, expires_at=None, **options):
        signed = signed or self.sign_in(pkce)
        return dropbox.Dropbox(
            oauth2_access_token=signed.access_token, oauth2_refresh_token=signed.refresh_token,
            oauth2_access_token_expiration=expires_at or signed.expires_at, app_key=APP_KEY,
            app_secret=None if pkce else APP_SECRET,
            session=self.to_fake(dropbox.create_session()), **options)

    def token_requests(self):
        return [dict(p.split("=", 1) for p in r["body"].split("&"))
                for r in fake.requests() if r["path"] == "/oauth2/token"]

    # Sign-in ---------------------------------------------------------------------------

    def test_sign_in_without_redirect_with_the_app_secret(self):
        flow = dropbox.DropboxOAuth2FlowNoRedirect(APP_KEY, APP_SECRET,
                                                   token_access_type="offline")
        self.to_fake(flow.requests_session)
        code = self.authorize(flow)
        signed = flow.finish(code)
        self.assertEqual(len(signed.account_id), 40)
        self.assertTrue(signed.account_id.startswith("dbid:"))
        self.assertTrue(signed.refresh_token)
        self.assertGreater(signed.expires_at, datetime.datetime.utcnow())
        exchange = self.token_requests()[0]
        self.assertEqual(exchange["client_secret"], APP_SECRET)
        self.assertNotIn("redirect_uri", exchange)
        # A code is good for one exchange.
        with self.assertRaises(requests.HTTPError) as refused:
            flow.finish(code)
        self.assertEqual(refused.exception.response.status_code, 400)
        self.assertEqual(refused.exception.response.json()["error"], "invalid_grant")

        account = self.client(signed).users_get_current_account()
        self.assertEqual(account.account_id, signed.account_id)

    def test_sign_in_with_pkce_needs_no_secret(self):
        signed = self.sign_in(pkce=True)
        exchange = self.token_requests()[0]
        self.assertIn("code_verifier", exchange)
        self.assertNotIn("client_secret", exchange)
        client = self.client(signed, pkce=True)
        self.assertEqual(client.users_get_current_account().account_id, signed.account_id)
        # The refresh of a PKCE grant names the app alone.
        fake.clear_requests()
        client.refresh_access_token()
        refresh = self.token_requests()[0]
        self.assertEqual(refresh["grant_type"], "refresh_token")
        self.assertEqual(refresh["client_id"], APP_KEY)
        self.assertNotIn("client_secret", refresh)
        self.assertTrue(client.users_get_space_usage().used >= 0)

        # A code whose verifier is not the one its challenge was made from is refused, as
        # is a code without a challenge exchanged without the secret.
        flow = dropbox.DropboxOAuth2FlowNoRedirect(APP_KEY, use_pkce=True)
        self.to_fake(flow.requests_session)
        code = self.authorize(flow)
        flow.code_verifier = dropbox.DropboxOAuth2FlowNoRedirect(
            APP_KEY, use_pkce=True).code_verifier
        with self.assertRaises(requests.HTTPError) as refused:
            flow.finish(code)
        self.assertEqual(refused.exception.response.json()["error"], "invalid_grant")
        plain = dropbox.DropboxOAuth2FlowNoRedirect(APP_KEY, APP_SECRET)
        self.to_fake(plain.requests_session)
        plain_code = self.authorize(plain)
        plain.consumer_secret = None
        plain.code_verifier = flow.code_verifier
        with self.assertRaises(requests.HTTPError) as refused:
            plain.finish(plain_code)
        self.assertEqual(refused.exception.response.json()["error"], "invalid_client")

    # Account, folders and uploads ------------------------------------------------------

    def test_account_and_space(self):
        client = self.client()
        account = client.users_get_current_account()
        self.assertIsInstance(account, dropbox.users.FullAccount)
        self.assertTrue(account.account_type.is_basic())
        self.assertTrue(account.root_info.root_namespace_id)
        fake.control("dropbox/space", {"used": 5, "allocated": 9})
        space = client.users_get_space_usage()
        self.assertEqual(space.used, 5)
        self.assertTrue(space.allocation.is_individual())
        self.assertEqual(space.allocation.get_individual().allocated, 9)

    def test_folders_and_uploads_whole_and_in_a_session(self):
        client = self.client()
        folder = client.files_create_folder_v2("/Docs/Deep").metadata
        self.assertIsInstance(folder, dropbox.files.FolderMetadata)
        self.assertEqual(folder.path_display, "/Docs/Deep")
        with self.assertRaises(dropbox.exceptions.ApiError) as taken:
            client.files_create_folder_v2("/docs/deep")
        self.assertTrue(taken.exception.error.get_path().get_conflict().is_folder())

        small = client.files_upload(b"hello", "/Docs/hello.txt")
        self.assertIsInstance(small, dropbox.files.FileMetadata)
        self.assertEqual(small.size, 5)
        self.assertEqual(len(small.content_hash), 64)

        started = client.files_upload_session_start(b"abc")
        cursor = dropbox.files.UploadSessionCursor(started.session_id, 3)
        client.files_upload_session_append_v2(b"def", cursor)
        with self.assertRaises(dropbox.exceptions.ApiError) as wrong:
            client.files_upload_session_append_v2(b"xyz", cursor)
        self.assertEqual(wrong.exception.error.get_incorrect_offset().correct_offset, 6)
        cursor.offset = 6
        whole = client.files_upload_session_finish(
            b"g", cursor, dropbox.files.CommitInfo("/Docs/Deep/session.bin"))
        self.assertEqual((whole.path_display, whole.size), ("/Docs/Deep/session.bin", 7))
        metadata, reply = client.files_download("/docs/deep/SESSION.bin")
        self.assertEqual(reply.content, b"abcdefg")
        self.assertEqual(metadata.rev, whole.rev)

    def test_paged_listing(self):
        client = self.client()
        fake.control("dropbox/create", {"path": "/Many/f", "count": 7, "content": "x"})
        page = client.files_list_folder("/many", limit=3)
        names = [entry.name for entry in page.entries]
        self.assertEqual(len(page.entries), 3)
        self.assertTrue(page.has_more)
        while page.has_more:
            page = client.files_list_folder_continue(page.cursor)
            names += [entry.name for entry in page.entries]
        self.assertEqual(names, ["f%05d" % n for n in range(7)])
        with self.assertRaises(dropbox.exceptions.ApiError) as missing:
            client.files_list_folder("/Nowhere")
        self.assertTrue(missing.exception.error.get_path().is_not_found())

    def test_ranged_download(self):
        # The SDK's download takes no range: its "headers" option sends one.
        client = self.client()
        client.files_upload(b"0123456789", "/r.bin")
        ranged = client.clone(headers={"Range": "bytes=2-5"})
        metadata, reply = ranged.files_download("/r.bin")
        self.assertEqual(reply.status_code, 206)
        self.assertEqual(reply.content, b"2345")
        self.assertEqual(reply.headers["Content-Range"], "bytes 2-5/10")
        self.assertEqual(metadata.size, 10)
        client.files_create_folder_v2("/F")
        with self.assertRaises(dropbox.exceptions.ApiError) as folder:
            client.files_download("/F")
        self.assertTrue(folder.exception.error.get_path().is_not_file())

    # Moves and deletes -----------------------------------------------------------------

    def test_moves_and_their_refusals(self):
        client = self.client()
        client.files_upload(b"a", "/M/a.txt")
        client.files_upload(b"b", "/M/b.txt")
        moved = client.files_move_v2("/M/a.txt", "/N/a2.txt").metadata
        self.assertIsInstance(moved, dropbox.files.FileMetadata)
        self.assertEqual(moved.path_display, "/N/a2.txt")
        gone = client.files_get_metadata("/M/a.txt", include_deleted=True)
        self.assertIsInstance(gone, dropbox.files.DeletedMetadata)

        with self.assertRaises(dropbox.exceptions.ApiError) as taken:
            client.files_move_v2("/N/a2.txt", "/M/B.txt")
        self.assertTrue(taken.exception.error.is_to())
        self.assertTrue(taken.exception.error.get_to().get_conflict().is_file())
        with self.assertRaises(dropbox.exceptions.ApiError) as missing:
            client.files_move_v2("/M/none.txt", "/M/c.txt")
        self.assertTrue(missing.exception.error.get_from_lookup().is_not_found())
        renamed = client.files_move_v2("/N/a2.txt", "/M/b.txt", autorename=True).metadata
        self.assertEqual(renamed.name, "b (1).txt")

    def test_deletes(self):
        client = self.client()
        client.files_upload(b"x", "/D/sub/x.txt")
        deleted = client.files_delete_v2("/D/sub/x.txt").metadata
        self.assertIsInstance(deleted, dropbox.files.FileMetadata)
        folder = client.files_delete_v2("/D").metadata
        self.assertIsInstance(folder, dropbox.files.FolderMetadata)
        with self.assertRaises(dropbox.exceptions.ApiError) as missing:
            client.files_delete_v2("/D")
        self.assertTrue(missing.exception.error.get_path_lookup().is_not_found())

    # The change feed -------------------------------------------------------------------

    def test_change_feed_shows_another_clients_changes(self):
        client = self.client()
        client.files_upload(b"1", "/Feed/one.txt")
        client.files_upload(b"2", "/Feed/two.txt")
        cursor = client.files_list_folder_get_latest_cursor(
            "/feed", recursive=True, include_deleted=True).cursor
        fake.control("dropbox/edit", {"path": "/Feed/one.txt", "content": "one"})
        fake.control("dropbox/delete", {"path": "/Feed/two.txt"})
        fake.control("dropbox/create", {"path": "/Feed/three.txt", "content": "3"})
        changes = client.files_list_folder_continue(cursor)
        self.assertFalse(changes.has_more)
        seen = [(type(entry).__name__, entry.name) for entry in changes.entries]
        self.assertEqual(seen, [("FileMetadata", "one.txt"), ("DeletedMetadata", "two.txt"),
                                ("FileMetadata", "three.txt")])
        self.assertEqual(changes.entries[0].size, 3)
        self.assertEqual(client.files_list_folder_continue(changes.cursor).entries, [])

    # Writes that carry what the client last saw ----------------------------------------

    def test_writes_with_a_stale_rev_are_refused(self):
        client = self.client()
        seen = client.files_upload(b"mine", "/W/f.txt")
        fake.control("dropbox/edit", {"path": "/W/f.txt", "content": "theirs"})
        stale = dropbox.files.WriteMode.update(seen.rev)
        with self.assertRaises(dropbox.exceptions.ApiError) as refused:
            client.files_upload(b"mine again", "/W/f.txt", mode=stale)
        failed = refused.exception.error.get_path()
        self.assertTrue(failed.reason.get_conflict().is_file())
        self.assertTrue(failed.upload_session_id)

        started = client.files_upload_session_start(b"piece")
        with self.assertRaises(dropbox.exceptions.ApiError) as finish:
            client.files_upload_session_finish(
                b"", dropbox.files.UploadSessionCursor(started.session_id, 5),
                dropbox.files.CommitInfo("/W/f.txt", mode=stale))
        self.assertTrue(finish.exception.error.get_path().get_conflict().is_file())
        with self.assertRaises(dropbox.exceptions.ApiError) as delete:
            client.files_delete_v2("/W/f.txt", parent_rev=seen.rev)
        self.assertTrue(delete.exception.error.get_path_write().get_conflict().is_file())
        metadata, reply = client.files_download("/W/f.txt")
        self.assertEqual(reply.content, b"theirs")

        # With the rev as it stands they go through.
        current = metadata.rev
        updated = client.files_upload(b"merged", "/W/f.txt",
                                      mode=dropbox.files.WriteMode.update(current))
        self.assertNotEqual(updated.rev, current)
        self.assertEqual(client.files_delete_v2("/W/f.txt", parent_rev=updated.rev).metadata.rev,
                         updated.rev)

    # Tokens ----------------------------------------------------------------------------

    def test_refresh_and_the_token_not_valid_replies(self):
        signed = self.sign_in()
        # A token past its time is renewed before the next request, as the SDK plans it.
        client = self.client(signed, expires_at=datetime.datetime.utcnow())
        client.check_and_refresh_access_token()
        self.assertEqual(fake.control("dropbox/tokens", {})["refreshes"], 1)
        fake.clear_requests()
        self.assertEqual(client.users_get_current_account().account_id, signed.account_id)
        self.assertNotEqual(bearer(fake.requests()[0]), signed.access_token)

        # A token the service calls expired early: the SDK refreshes and asks again.
        fake.control("dropbox/refuse_token", {"reply": "expired_access_token"})
        fake.clear_requests()
        self.assertTrue(client.users_get_current_account().account_id)
        self.assertEqual(fake.control("dropbox/tokens", {})["refreshes"], 2)
        self.assertEqual([r["path"] for r in fake.requests()],
                         ["/2/users/get_current_account", "/oauth2/token",
                          "/2/users/get_current_account"])

        # A token the service no longer knows is the caller's to handle.
        fake.control("dropbox/refuse_token", {"reply": "invalid_access_token"})
        with self.assertRaises(dropbox.exceptions.AuthError) as refused:
            client.users_get_space_usage()
        self.assertTrue(refused.exception.error.is_invalid_access_token())
        client.refresh_access_token()
        self.assertTrue(client.users_get_space_usage().used >= 0)

    # Throttling ------------------------------------------------------------------------

    def test_throttled_replies(self):
        client = self.client(max_retries_on_rate_limit=0)
        fake.control("dropbox/throttle", {"path": "/2/users/get_space_usage",
                                          "retry_after": 7})
        with self.assertRaises(dropbox.exceptions.RateLimitError) as limited:
            client.users_get_space_usage()
        self.assertEqual(limited.exception.backoff, 7)
        self.assertTrue(limited.exception.error.reason.is_too_many_requests())

        # The write form, on a transfer address.
        fake.control("dropbox/throttle", {"path": "/content/2/files/upload", "retry_after": 3,
                                          "reason": "too_many_write_operations"})
        with self.assertRaises(dropbox.exceptions.RateLimitError) as writes:
            client.files_upload(b"x", "/t.txt")
        self.assertEqual(writes.exception.backoff, 3)
        self.assertTrue(writes.exception.error.reason.is_too_many_write_operations())

        # The header as a date: the SDK reads the seconds of the body, which say the same.
        now = 1750000000
        fake.control("dropbox/clock", {"now": now})
        fake.control("dropbox/throttle", {"path": "/2/files/list_folder", "retry_after": 30,
                                          "retry_after_form": "date"})
        reply = self.to_fake(requests.Session()).post(
            "https://%s/2/files/list_folder" % host, json={"path": ""}, timeout=30)
        self.assertEqual(reply.status_code, 429)
        self.assertEqual(email.utils.parsedate_to_datetime(reply.headers["Retry-After"]),
                         datetime.datetime.fromtimestamp(now + 30, datetime.timezone.utc))
        self.assertEqual(reply.json()["error"]["retry_after"], 30)

        # With its default of retrying, the SDK waits and tries again.
        patient = self.client()
        fake.clear_requests()
        fake.control("dropbox/throttle", {"path": "/2/users/get_space_usage",
                                          "retry_after": 1})
        self.assertTrue(patient.users_get_space_usage().used >= 0)
        self.assertEqual([r["path"] for r in fake.requests()],
                         ["/2/users/get_space_usage"] * 2)

    def test_write_limit(self):
        # One write per 3 s of the fake's clock, held still here: a write before the next
        # slot is the SDK's RateLimitError of too_many_write_operations, its backoff the
        # seconds until that slot; reads pass.
        client = self.client(max_retries_on_rate_limit=0)
        fake.control("dropbox/clock", {"now": 1750000000})
        fake.control("dropbox/write_limit", {"period": 3})
        self.addCleanup(fake.control, "dropbox/write_limit", {"period": 0})
        client.files_upload(b"one", "/one.txt")
        with self.assertRaises(dropbox.exceptions.RateLimitError) as refused:
            client.files_create_folder_v2("/f")
        self.assertEqual(refused.exception.backoff, 3)
        self.assertTrue(refused.exception.error.reason.is_too_many_write_operations())
        fake.control("dropbox/clock", {"advance": 2.5})
        with self.assertRaises(dropbox.exceptions.RateLimitError) as refused:
            client.files_delete_v2("/one.txt")
        self.assertEqual(refused.exception.backoff, 1)
        self.assertEqual(client.files_get_metadata("/one.txt").size, 3)
        fake.control("dropbox/clock", {"advance": 0.5})
        client.files_create_folder_v2("/f")
        writes = fake.control("dropbox/write_limit", {})["writes"]
        self.assertEqual([(w["path"], w["allowed"], w.get("retry_after")) for w in writes],
                         [("/content/2/files/upload", True, None),
                          ("/2/files/create_folder_v2", False, 3),
                          ("/2/files/delete_v2", False, 1),
                          ("/2/files/create_folder_v2", True, None)])


if __name__ == "__main__":
    unittest.main()
