"""Uploads every file of a folder with Google's own Python client, the way its documentation
shows: MediaFileUpload(chunksize=262144, resumable=True) and next_chunk() until done. Prints
the seconds the uploads took (the interpreter's start and the client's set-up not counted)."""

import argparse
import json
import os
import time

import google.oauth2.credentials
from googleapiclient.discovery import build_from_document
from googleapiclient.http import MediaFileUpload


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--api-root", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--discovery", required=True)
    ap.add_argument("--parent", required=True)
    ap.add_argument("--folder", required=True)
    a = ap.parse_args()

    with open(a.discovery, encoding="utf-8") as f:
        doc = json.load(f)
    doc["rootUrl"] = a.api_root.rstrip("/") + "/"
    if "mtlsRootUrl" in doc:
        doc["mtlsRootUrl"] = doc["rootUrl"]
    creds = google.oauth2.credentials.Credentials(a.token)
    service = build_from_document(doc, credentials=creds)

    names = sorted(n for n in os.listdir(a.folder) if os.path.isfile(os.path.join(a.folder, n)))
    start = time.perf_counter()
    for name in names:
        media = MediaFileUpload(os.path.join(a.folder, name), chunksize=262144, resumable=True)
        request = service.files().create(body={"name": name, "parents": [a.parent]}, media_body=media, fields="id")
        response = None
        while response is None:
            _, response = request.next_chunk()
    print(f"{time.perf_counter() - start:.6f}")


if __name__ == "__main__":
    main()
