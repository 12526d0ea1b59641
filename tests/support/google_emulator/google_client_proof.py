#!/usr/bin/python3
"""Drives the standalone Google emulator with Google's own Python client (Debian's
python3-googleapi, python3-google-auth, python3-google-auth-httplib2).

If Google's client and the emulator disagree, the emulator is wrong: every step here must
succeed, and what the emulator stored must be byte for byte what was uploaded.

Usage: google_client_proof.py --emulator PATH/TO/google-emulator --discovery drive_v3_discovery.json
"""

import argparse
import datetime
import hashlib
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import google.oauth2.credentials
import google_auth_httplib2
from googleapiclient.discovery import build_from_document
from googleapiclient.errors import HttpError
from googleapiclient.http import MediaFileUpload, build_http

FOLDER = "application/vnd.google-apps.folder"
SCOPE = "https://www.googleapis.com/auth/drive.file"
CHUNK = 262144


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok   " + what)


def escape_q(value):
    return value.replace("\\", "\\\\").replace("'", "\\'")


class Emulator:
    def __init__(self, exe, workdir):
        self.workdir = workdir
        port_file = os.path.join(workdir, "port")
        self.secrets = os.path.join(workdir, "credentials.json")
        self.proc = subprocess.Popen(
            [exe, "--port-file", port_file, "--lifetime", "120", "--storage", os.path.join(workdir, "storage"),
             "--client-secrets-out", self.secrets],
            stdout=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                raise Failure("the emulator did not start")
            time.sleep(0.01)
        with open(port_file) as f:
            self.port = int(f.read().strip())
        self.base = "http://127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.returncode

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read().decode())


def authorize(emu, secrets):
    """The installed-app flow up to the code, as a browser would follow it (auto-approve)."""
    import base64
    installed = secrets["installed"]
    verifier = base64.urlsafe_b64encode(os.urandom(40)).rstrip(b"=").decode()
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    redirect_uri = "http://127.0.0.1:1/"
    query = urllib.parse.urlencode({
        "client_id": installed["client_id"], "redirect_uri": redirect_uri, "response_type": "code",
        "scope": SCOPE, "state": "st-123", "code_challenge": challenge, "code_challenge_method": "S256",
        "access_type": "offline", "prompt": "consent"})
    auth = urllib.parse.urlparse(installed["auth_uri"])
    conn = http.client.HTTPConnection(auth.hostname, auth.port)
    conn.request("GET", auth.path + "?" + query)
    resp = conn.getresponse()
    resp.read()
    check(resp.status == 302, "authorisation answers with a redirect")
    location = urllib.parse.urlparse(resp.getheader("Location"))
    got = urllib.parse.parse_qs(location.query)
    check(location.netloc == "127.0.0.1:1" and got["state"] == ["st-123"], "redirect goes to the loopback with state")
    form = urllib.parse.urlencode({
        "grant_type": "authorization_code", "code": got["code"][0], "code_verifier": verifier,
        "redirect_uri": redirect_uri, "client_id": installed["client_id"],
        "client_secret": installed["client_secret"]}).encode()
    with urllib.request.urlopen(urllib.request.Request(installed["token_uri"], data=form)) as r:
        tokens = json.loads(r.read().decode())
    check(tokens["token_type"] == "Bearer" and "refresh_token" in tokens, "code exchange with PKCE gives a grant")
    return tokens


def upload(service, path, size, file_id=None):
    media = MediaFileUpload(path, mimetype="application/octet-stream", chunksize=CHUNK, resumable=True)
    if file_id is None:
        request = service.files().create(
            body={"name": os.path.basename(path), "parents": [upload.folder]}, media_body=media, fields="id")
    else:
        request = service.files().update(fileId=file_id, media_body=media)
    response = None
    progress = []
    while response is None:
        status, response = request.next_chunk()
        if status:
            progress.append(status.resumable_progress)
    expected = [CHUNK * i for i in range(1, (size - 1) // CHUNK + 1)] if size else []
    check(progress == expected, "%s %d bytes: 308 progress %s" % ("update" if file_id else "create", size, progress))
    return response


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emulator", required=True)
    ap.add_argument("--discovery", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="qv-google-proof-") as work:
        emu = Emulator(args.emulator, work)
        try:
            run(emu, args.discovery, work)
        finally:
            code = emu.stop()
        check(code == 0, "the emulator stops on SIGTERM with exit code 0")
    print("all steps passed")


def run(emu, discovery_path, work):
    with open(emu.secrets) as f:
        secrets = json.load(f)
    tokens = authorize(emu, secrets)
    installed = secrets["installed"]

    creds = google.oauth2.credentials.Credentials(
        token=tokens["access_token"], refresh_token=tokens["refresh_token"], token_uri=installed["token_uri"],
        client_id=installed["client_id"], client_secret=installed["client_secret"], scopes=[SCOPE])
    creds.expiry = datetime.datetime.utcnow() + datetime.timedelta(seconds=tokens["expires_in"])

    with open(discovery_path) as f:
        doc = json.load(f)
    doc["rootUrl"] = emu.base + "/"
    doc["baseUrl"] = emu.base + "/drive/v3/"
    authed = google_auth_httplib2.AuthorizedHttp(creds, http=build_http())
    service = build_from_document(doc, http=authed)

    # Nested folders with names that need escaping, found again through files.list.
    names = ["QV proof", "it's a \\ test", "Zürich – ünïcödé 'q'"]
    parent = None
    ids = []
    for name in names:
        body = {"name": name, "mimeType": FOLDER}
        if parent:
            body["parents"] = [parent]
        created = service.files().create(body=body, fields="id").execute()
        check(set(created) == {"id"}, "create %r answers only the id" % name)
        q = "name = '%s' and mimeType = '%s' and trashed = false" % (escape_q(name), FOLDER)
        if parent:
            q += " and '%s' in parents" % parent
        found = service.files().list(q=q, spaces="drive", fields="files(id, name)").execute()
        check(found == {"files": [{"id": created["id"], "name": name}]}, "list finds %r by its escaped name" % name)
        parent = created["id"]
        ids.append(parent)

    # A folder made by hand is outside drive.file's reach.
    emu.call("POST", "/_emulator/seed-folder-by-hand", {"name": "by hand"})
    found = service.files().list(q="name = 'by hand' and trashed = false", spaces="drive", fields="files(id)").execute()
    check(found == {"files": []}, "a folder made by hand is invisible")

    # A bad query is Google's 400.
    try:
        service.files().list(q="name contains 'x'").execute()
        check(False, "an unsupported query is refused")
    except HttpError as e:
        check(e.resp.status == 400 and json.loads(e.content)["error"]["errors"][0]["location"] == "q",
              "an unsupported query is a 400 about q")

    # Paging through the client's own nextPageToken.
    page = service.files().list(q="'%s' in parents" % ids[0], pageSize=1, fields="nextPageToken, files(id)").execute()
    check(page["files"] == [{"id": ids[1]}] and "nextPageToken" not in page, "pageSize 1 with one child has no next page")
    page = service.files().list(q="trashed = false", pageSize=2, fields="nextPageToken, files(id)").execute()
    rest = service.files().list(q="trashed = false", pageSize=2, pageToken=page["nextPageToken"],
                                fields="nextPageToken, files(id)").execute()
    check([f["id"] for f in page["files"] + rest["files"]] == ids, "two pages give every folder once, in order")

    # Uploads through create and update, chunk by chunk.
    upload.folder = ids[-1]
    expected = {}
    for size in [0, 1, CHUNK, CHUNK + 1, 600000]:
        path = os.path.join(work, "f%d.bin" % size)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        created = upload(service, path, size)
        check(set(created) == {"id"}, "create of %d bytes answers its id" % size)
        # The update carries different content of the next size up, so a stale copy shows.
        new_size = {0: 1, 1: 0, CHUNK: CHUNK + 1, CHUNK + 1: 600000, 600000: CHUNK}[size]
        with open(path, "wb") as f:
            f.write(os.urandom(new_size))
        updated = upload(service, path, new_size, file_id=created["id"])
        check(updated["id"] == created["id"] and updated["kind"] == "drive#file", "update answers the file resource")
        with open(path, "rb") as f:
            expected[created["id"]] = (os.path.basename(path), new_size, hashlib.sha256(f.read()).hexdigest())

    # Media in one request (resumable=False): with metadata, the client's multipart/related body
    # (lines ending in LF alone); without, uploadType=media.
    path = os.path.join(work, "single.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(1000))
    media = MediaFileUpload(path, mimetype="application/octet-stream", resumable=False)
    single = service.files().create(body={"name": "single.bin", "parents": [ids[-1]]}, media_body=media,
                                    fields="id").execute()
    with open(path, "wb") as f:
        f.write(os.urandom(5000))
    media = MediaFileUpload(path, mimetype="application/octet-stream", resumable=False)
    updated = service.files().update(fileId=single["id"], media_body=media).execute()
    check(updated["id"] == single["id"], "update in one request answers the file resource")
    with open(path, "rb") as f:
        expected[single["id"]] = ("single.bin", 5000, hashlib.sha256(f.read()).hexdigest())
    starts = [r["query"] for r in emu.call("GET", "/_emulator/requests")["requests"]
              if r["kind"] in ("upload_create", "upload_update")]
    check("uploadType=multipart" in starts[-2] and "uploadType=media" in starts[-1],
          "one request each: a multipart create and a media update")

    tree = emu.call("GET", "/_emulator/tree")["items"]
    by_id = {it["id"]: it for it in tree}
    for fid, (name, size, sha) in expected.items():
        it = by_id[fid]
        check(it["name"] == name and it["parents"] == [ids[-1]] and it["size"] == size and it["sha256"] == sha
              and it["contentVersions"] == 2, "stored %s: %d bytes, SHA-256 matches" % (name, size))
    check(by_id[ids[1]]["parents"] == [ids[0]] and by_id[ids[2]]["parents"] == [ids[1]], "folders nest as created")

    # An access token that expired: AuthorizedHttp meets the 401 and refreshes with google-auth.
    before = creds.token
    emu.call("POST", "/_emulator/expire-tokens")
    listed = service.files().list(q="'%s' in parents" % ids[-1], fields="files(id)").execute()
    check(len(listed["files"]) == len(expected) and creds.token != before, "expired token refreshed after a 401")
    # And the explicit refresh of an expired record.
    creds.expiry = datetime.datetime.utcnow() - datetime.timedelta(seconds=10)
    check(creds.expired, "google-auth sees the record as expired")
    creds.refresh(google_auth_httplib2.Request(build_http()))
    check(not creds.expired and creds.valid and creds.refresh_token == tokens["refresh_token"],
          "google-auth refreshes it at the emulator's token endpoint")
    service.files().list(q="trashed = false", fields="files(id)").execute()

    log = emu.call("GET", "/_emulator/requests")["requests"]
    chunk_requests = [r for r in log if r["kind"] in ("upload_chunk", "upload_status")]
    check(all(r["status"] in (200, 308) for r in chunk_requests), "no chunk request failed")
    check(sum(1 for r in log if r["kind"] == "token") == 3, "one code exchange and two refreshes")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("FAIL " + str(e))
        sys.exit(1)
