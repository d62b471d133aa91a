#!/usr/bin/env python3
"""A small model hub for tests and benchmarks, serving repositories from a folder.

Layout of --root: <type>/<owner>/<name>/<files> with type models, datasets or spaces.
Endpoints:
  GET  /api/<type>/<owner>/<name>/revision/<revision>   listing {"siblings":[{"rfilename":...}]}
  HEAD/GET /<owner>/<name>/resolve/<revision>/<file>    a model file (datasets/ and spaces/ prefixed)
  HEAD/GET /__direct/<type>/<owner>/<name>/<file>       the same file, target of redirects
  GET  /__log      the requests received so far (method, raw path, headers), as JSON
  POST /__config   merges a JSON object into the switches below
  POST /__release  lets the file answers held by the "hold" switch go on
Switches (command line --NAME VALUE with a JSON value, or /__config):
  token        a token that requests must carry ("Authorization: Bearer <token>"): missing 401, wrong 403
  redirect     "none", "relative" or "absolute": resolve answers 302 to /__direct with the hub headers
  etag         "sha256" (quoted), "weak" (W/"..."), "git" (quoted SHA-1), "linked" (X-Linked-Etag
               holds the SHA-256, ETag something else), "none", or any other text sent as it is (UTF-8)
  commit       the X-Repo-Commit value (sent as UTF-8); null leaves the header out
  size         "content-length", "linked" (X-Linked-Size only) or "none", for HEAD answers
  cuts         list of byte counts: each file GET takes the first and drops the connection after
               sending that many body bytes
  ignore_range answer ranged GETs with 200 and the whole file
  range_416    answer ranged GETs with 416
  slow         seconds to wait before each 64 KiB block of a body
  status       {"<file name>": code}: answer requests for that file with the code; {"<owner>/<name>": code}:
               answer the listing of that repository with the code
  get_status   {"<file name>": code}: answer GET requests for that file with the code (HEAD as usual)
  listing      {"<owner>/<name>": [names]}: the listing to serve instead of the folder's files
  documents    {"<owner>/<name>": any JSON}: the listing document to serve as it is
  listing_size a byte count: listings are a never-closed JSON list of that many bytes, sent
               without a length
  redirects    {"<path as sent>": location}: answer requests for that path with 302 and that Location
  headers      {"<name>": value}: extra header fields of every file answer (HEAD and GET); a
               Content-Length among them replaces the real one in HEAD answers
  extra        a byte count: file GETs send that many bytes after the file, without a length
  stall        [bytes, seconds]: each file GET sends that many body bytes, then nothing for that
               long, then drops the connection
  hold         [bytes, seconds]: each file GET sends its headers and that many body bytes, then
               nothing until POST /__release (at most 60 seconds) and that many seconds more, then
               the rest
  address      the address to listen on, 127.0.0.1 unless given (command line only)
  tls          {"cert": file, "key": file}: serve HTTPS with that certificate (command line only)
  port         the port to listen on, 0 for any free one (command line only): a hub that comes back
Prints "PORT <n>" on standard output once it listens.
"""
import argparse
import hashlib
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG = {
    "token": None, "redirect": "none", "etag": "sha256", "commit": "0123456789abcdef0123456789abcdef01234567",
    "size": "content-length", "cuts": [], "ignore_range": False, "range_416": False, "slow": 0,
    "status": {}, "get_status": {}, "listing": {}, "tls": None, "documents": {}, "listing_size": None,
    "redirects": {}, "headers": {}, "extra": 0, "stall": None, "hold": None, "address": "127.0.0.1", "port": 0,
}
LOCK = threading.Lock()
RELEASE = threading.Event()
LOG = []
ROOT = "."
TYPES = ("models", "datasets", "spaces")


def digest(path, algorithm):
    h = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def utf8(text):
    """The header value that sends `text` as its UTF-8 bytes (http.server writes values as Latin-1)."""
    return text.encode("utf-8").decode("latin-1")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        if self.path not in ("/__log", "/__config"):
            with LOCK:
                LOG.append({"method": self.command, "path": self.path, "headers": dict(self.headers.items())})

    def reply(self, code, body=b"", headers=None):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if "Content-Length" not in (headers or {}):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def authorized(self):
        token = CONFIG["token"]
        if token is None:
            return True
        given = self.headers.get("Authorization")
        if given is None:
            self.reply(401)
            return False
        if given != "Bearer " + token:
            self.reply(403)
            return False
        return True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/__config":
            with LOCK:
                CONFIG.update(json.loads(body or b"{}"))
            return self.reply(200, b"{}")
        if self.path == "/__release":
            RELEASE.set()
            return self.reply(200, b"{}")
        self.reply(404)

    def do_HEAD(self):
        self.handle_request()

    def do_GET(self):
        if self.path == "/__log":
            with LOCK:
                return self.reply(200, json.dumps(LOG).encode(), {"Content-Type": "application/json"})
        self.handle_request()

    def handle_request(self):
        self.record()
        location = CONFIG["redirects"].get(self.path)
        if location is not None:
            return self.reply(302, b"", {"Location": location})
        raw = urllib.parse.urlsplit(self.path).path
        parts = [urllib.parse.unquote(p) for p in raw.split("/")[1:]]
        if len(parts) >= 6 and parts[0] == "api" and parts[1] in TYPES and parts[4] == "revision":
            if not self.authorized():
                return
            return self.listing(parts[1], parts[2] + "/" + parts[3])
        if parts and parts[0] == "__direct" and len(parts) >= 5:
            return self.file(parts[1], parts[2] + "/" + parts[3], "/".join(parts[4:]), direct=True)
        kind = "models"
        if parts and parts[0] in ("datasets", "spaces"):
            kind, parts = parts[0], parts[1:]
        if len(parts) >= 5 and parts[2] == "resolve":
            if not self.authorized():
                return
            return self.file(kind, parts[0] + "/" + parts[1], "/".join(parts[4:]), direct=False)
        self.reply(404)

    def listing(self, kind, repo):
        status = CONFIG["status"].get(repo)
        if status:
            return self.reply(status)
        folder = os.path.join(ROOT, kind, repo)
        if CONFIG["listing_size"] is not None:
            return self.send_unending(b'{"siblings":[', b'{"rfilename":"x.bin"},', CONFIG["listing_size"])
        if repo in CONFIG["documents"]:
            body = json.dumps(CONFIG["documents"][repo]).encode()
            return self.reply(200, body, {"Content-Type": "application/json"})
        names = CONFIG["listing"].get(repo)
        if names is None:
            if not os.path.isdir(folder):
                return self.reply(404)
            names = sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)
        body = json.dumps({"id": repo, "siblings": [{"rfilename": n} for n in names]}).encode()
        self.reply(200, body, {"Content-Type": "application/json"})

    def hub_headers(self, path):
        size = os.path.getsize(path)
        sha = digest(path, "sha256")
        h = {}
        if CONFIG["commit"] is not None:
            h["X-Repo-Commit"] = utf8(CONFIG["commit"])
        e = CONFIG["etag"]
        if e == "sha256":
            h["ETag"] = '"%s"' % sha
        elif e == "weak":
            h["ETag"] = 'W/"%s"' % sha
        elif e == "git":
            h["ETag"] = '"%s"' % digest(path, "sha1")
        elif e == "linked":
            h["X-Linked-Etag"] = '"%s"' % sha
            h["ETag"] = '"not-the-content-hash"'
        elif e != "none":
            h["ETag"] = utf8(e)
        h.update(CONFIG["headers"])
        return h, size

    def file(self, kind, repo, name, direct):
        status = CONFIG["status"].get(name)
        if not status and self.command == "GET":
            status = CONFIG["get_status"].get(name)
        if status:
            return self.reply(status)
        path = os.path.join(ROOT, kind, repo, name)
        if not os.path.isfile(path):
            return self.reply(404)
        headers, size = self.hub_headers(path)
        if not direct and CONFIG["redirect"] in ("relative", "absolute"):
            location = "/__direct/%s/%s/%s" % (kind, repo, urllib.parse.quote(name))
            if CONFIG["redirect"] == "absolute":
                location = "http://127.0.0.1:%d%s" % (self.server.server_address[1], location)
            headers["Location"] = location
            headers["X-Linked-Size"] = str(size)
            return self.reply(302, b"", headers)
        if self.command == "HEAD":
            mode = CONFIG["size"]
            if mode == "linked":
                headers["X-Linked-Size"] = str(size)
            self.send_response(200)
            for k, v in headers.items():
                self.send_header(k, v)
            if mode == "content-length" and "Content-Length" not in headers:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            return
        self.send_body(path, size, headers)

    def send_unending(self, head, unit, total):
        """Sends head and then unit again and again, total bytes in all, with no length."""
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        block = head + unit * (65536 // len(unit))
        sent = 0
        try:
            while sent < total:
                part = block[:total - sent]
                self.wfile.write(part)
                sent += len(part)
                block = unit * (65536 // len(unit))
        except OSError:
            pass

    def send_body(self, path, size, headers):
        headers = {k: v for k, v in headers.items() if k != "Content-Length"}
        if CONFIG["extra"]:
            with open(path, "rb") as f:
                return self.send_unending(f.read(), b"\0" * 65536, size + CONFIG["extra"])
        start = 0
        rng = self.headers.get("Range")
        code = 200
        if rng and not CONFIG["ignore_range"]:
            if CONFIG["range_416"]:
                return self.reply(416, b"", {"Content-Range": "bytes */%d" % size})
            start = int(rng.split("=")[1].split("-")[0])
            if start >= size:
                return self.reply(416, b"", {"Content-Range": "bytes */%d" % size})
            code = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, size - 1, size)
        with LOCK:
            cut = CONFIG["cuts"].pop(0) if CONFIG["cuts"] else None
        stall = CONFIG["stall"]
        if stall:
            cut = stall[0]
        self.send_response(code)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        remaining = size - start if cut is None else min(cut, size - start)
        hold = CONFIG["hold"]
        with open(path, "rb") as f:
            if hold is not None:
                f.seek(start)
                head = f.read(min(hold[0], remaining))
                self.wfile.write(head)
                self.wfile.flush()
                remaining -= len(head)
                RELEASE.wait(60)
                time.sleep(hold[1])
                start += len(head)
            if cut is None and not CONFIG["slow"]:
                self.wfile.flush()
                self.connection.sendfile(f, start, remaining)
            else:
                f.seek(start)
                while remaining > 0:
                    if CONFIG["slow"]:
                        time.sleep(CONFIG["slow"])
                    block = f.read(min(65536, remaining))
                    self.wfile.write(block)
                    remaining -= len(block)
        if cut is not None:
            self.wfile.flush()
            if stall:
                time.sleep(stall[1])
            self.close_connection = True
            self.connection.shutdown(2)


def main():
    global ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    for key in CONFIG:
        parser.add_argument("--" + key.replace("_", "-"), dest=key, type=json.loads)
    args = parser.parse_args()
    ROOT = args.root
    for key in CONFIG:
        if getattr(args, key) is not None:
            CONFIG[key] = getattr(args, key)
    server = ThreadingHTTPServer((CONFIG["address"], CONFIG["port"]), Handler)
    server.daemon_threads = True
    if CONFIG["tls"]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(CONFIG["tls"]["cert"], CONFIG["tls"]["key"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
