"""The reference client of bench_daemon_upload: uploads FILES files of SIZE bytes to a fresh
Drive fake with THREADS threads, making per file the requests that the recipe lists (kinds and
counts as the daemon's run showed them in the fake's request log, with the daemon's own query
strings and upload metadata). Prints one JSON line: {"files", "seconds", "requests",
"skipped_kinds"}. Standard library only.

Usage: reference_upload.py URL CLIENT_ID REDIRECT RECIPE_FILE FILES SIZE THREADS
(the client secret on standard input)
"""

import http.client
import json
import queue
import socket
import sys
import threading
import time
import urllib.parse


def call(conn, method, target, body=b"", headers=None):
    conn.request(method, target, body=body, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    return response.status, dict((k.lower(), v) for k, v in response.getheaders()), data


def control(host, port, name, value):
    conn = http.client.HTTPConnection(host, port)
    status, _, data = call(conn, "POST", "/_control/" + name, json.dumps(value).encode(),
                           {"Content-Type": "application/json"})
    conn.close()
    if status != 200:
        raise RuntimeError("control %s: %d %r" % (name, status, data))
    return json.loads(data)


def main():
    url, client_id, redirect, recipe_file, files, size, threads = sys.argv[1:8]
    secret = sys.stdin.readline().strip()
    files, size, threads = int(files), int(size), int(threads)
    parsed = urllib.parse.urlsplit(url)
    host, port = parsed.hostname, parsed.port
    with open(recipe_file, encoding="utf-8") as handle:
        recipe = json.load(handle)

    code = control(host, port, "oauth/code", {"redirect_uri": redirect})["code"]
    conn = http.client.HTTPConnection(host, port)
    form = urllib.parse.urlencode({"grant_type": "authorization_code", "code": code,
                                   "client_id": client_id, "client_secret": secret,
                                   "redirect_uri": redirect}).encode()
    status, _, data = call(conn, "POST", "/o/oauth2/token", form,
                           {"Content-Type": "application/x-www-form-urlencoded"})
    conn.close()
    if status != 200:
        raise RuntimeError("token: %d %r" % (status, data))
    token = json.loads(data)["access_token"]
    parent = control(host, port, "drive/create", {"name": "Sync", "type": "folder"})["id"]
    old_parent = recipe.get("parent", "")
    content = b"x" * size

    known = ("about", "open", "put", "get", "list", "multipart")
    steps = [step for step in recipe["steps"] if step["kind"] in known]
    skipped = [step["kind"] for step in recipe["steps"] if step["kind"] not in known]
    auth = {"Authorization": "Bearer " + token}
    counter = [0]
    counter_lock = threading.Lock()
    work = queue.Queue()
    for i in range(files):
        work.put(i)
    failures = []

    def own_query(query):
        return query.replace(old_parent, parent) if old_parent else query

    def upload_one(conn, index):
        name = "file%05d.dat" % index
        file_id = None
        session = None
        requests = 0
        for step in steps:
            for _ in range(step["per_file"]):
                kind = step["kind"]
                query = own_query(step.get("query", ""))
                if kind == "open":
                    metadata = json.loads(step.get("body") or "{}")
                    metadata["name"] = name
                    metadata["parents"] = [parent]
                    status, headers, _ = call(conn, "POST", "/upload/drive/v3/files?" + query,
                                              json.dumps(metadata).encode(),
                                              dict(auth, **{
                                                  "Content-Type": "application/json",
                                                  "X-Upload-Content-Length": str(size)}))
                    location = urllib.parse.urlsplit(headers["location"])
                    session = location.path + "?" + location.query
                elif kind == "put":
                    status, _, data = call(conn, "PUT", session, content, dict(auth, **{
                        "Content-Range": "bytes 0-%d/%d" % (size - 1, size)}))
                    file_id = json.loads(data)["id"]
                elif kind == "multipart":
                    boundary = "reference_boundary"
                    metadata = json.loads(step.get("body_metadata") or "{}")
                    metadata["name"] = name
                    metadata["parents"] = [parent]
                    body = ("--%s\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n%s"
                            "\r\n--%s\r\nContent-Type: application/octet-stream\r\n\r\n" % (
                                boundary, json.dumps(metadata), boundary)).encode() + \
                        content + ("\r\n--%s--" % boundary).encode()
                    status, _, data = call(conn, "POST", "/upload/drive/v3/files?" + query, body,
                                           dict(auth, **{"Content-Type":
                                                         "multipart/related; boundary=" +
                                                         boundary}))
                    file_id = json.loads(data)["id"]
                elif kind == "get":
                    status, _, _ = call(conn, "GET", "/drive/v3/files/%s?%s" % (
                        urllib.parse.quote(file_id or parent, safe=""), query), b"", auth)
                elif kind == "about":
                    status, _, _ = call(conn, "GET", "/drive/v3/about?" + query, b"", auth)
                else:  # list
                    status, _, _ = call(conn, "GET", "/drive/v3/files?" + query, b"", auth)
                requests += 1
                if status >= 400:
                    raise RuntimeError("%s answered %d" % (kind, status))
        return requests

    def worker():
        conn = http.client.HTTPConnection(host, port)
        # As curl does: small requests go out at once instead of waiting for an acknowledgement.
        conn.connect()
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        made = 0
        try:
            while True:
                try:
                    index = work.get_nowait()
                except queue.Empty:
                    break
                made += upload_one(conn, index)
        except Exception as error:  # reported below, never hidden
            failures.append(repr(error))
        finally:
            conn.close()
            with counter_lock:
                counter[0] += made

    start = time.monotonic()
    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    seconds = time.monotonic() - start
    if failures:
        raise RuntimeError("reference client failed: %s" % failures[0])
    held = control(host, port, "drive/count", {"parent": parent})["files"]
    print(json.dumps({"files": held, "seconds": seconds, "requests": counter[0],
                      "skipped_kinds": skipped}), flush=True)


if __name__ == "__main__":
    main()
