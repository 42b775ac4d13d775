#!/usr/bin/env python3
"""A loopback stand-in for the Git hosting service, for tests only.

Serves Git smart HTTP for the bare repositories under --root by running the real
`git http-backend`, and the Git LFS batch API with basic transfer and a lock verification that
never reports a lock. Every request must carry
Basic auth "x-access-token:<token>" (the token is read from --token-file so that it never
appears in a process's arguments); anything else gets 401.

Control files in --root, each consumed by the next push (POST .../git-receive-pack):
  .fail-next-push   answer that push with HTTP 500
  .stall-next-push  hold that push without answering until the server stops

Prints the chosen port on the first line of standard output, then serves until killed.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
TOKEN = None
STOP = threading.Event()
LFS_RE = re.compile(r"^/(?P<repo>[^/]+/[^/]+?)(?:\.git)?/info/lfs/(?P<rest>.*)$")
OID_RE = re.compile(r"^[0-9a-f]{64}$")


def repo_dir(name):
    path = os.path.join(ARGS.root, name + ".git")
    return path if os.path.isdir(path) else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        if ARGS.verbose:
            sys.stderr.write("fakehub: " + (fmt % args) + "\n")

    def authorized(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Basic "):
            return False
        try:
            decoded = base64.b64decode(header[6:].strip()).decode("utf-8")
        except Exception:
            return False
        return decoded == "x-access-token:" + TOKEN

    def deny(self):
        body = b"authentication required\n"
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="fakehub"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def reply(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        if not self.authorized():
            self.body()
            self.deny()
            return
        path, _, query = self.path.partition("?")
        lfs = LFS_RE.match(path)
        if lfs:
            self.handle_lfs(method, lfs.group("repo"), lfs.group("rest"))
            return
        data = self.body() if method in ("POST", "PUT") else b""
        if method == "POST" and path.endswith("/git-receive-pack"):
            if self.consume(".stall-next-push"):
                STOP.wait()
                return
            if self.consume(".fail-next-push"):
                self.reply(500, b"push refused by fakehub\n")
                return
        self.run_backend(method, path, query, data)

    def consume(self, name):
        control = os.path.join(ARGS.root, name)
        try:
            os.unlink(control)
            return True
        except FileNotFoundError:
            return False

    def run_backend(self, method, path, query, data):
        env = {
            "PATH": "/usr/bin:/bin",
            "GIT_PROJECT_ROOT": ARGS.root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_CONFIG_GLOBAL": "/dev/null",
            "REQUEST_METHOD": method,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(data)),
            "REMOTE_USER": "x-access-token",
            "REMOTE_ADDR": self.client_address[0],
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        proc = subprocess.run(["git", "http-backend"], input=data, env=env,
                              capture_output=True, check=False)
        head, _, body = proc.stdout.partition(b"\r\n\r\n")
        if not _:
            head, _, body = proc.stdout.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            if not line:
                continue
            key, _, value = line.partition(":")
            if key.lower() == "status":
                status = int(value.strip().split()[0])
            else:
                headers.append((key.strip(), value.strip()))
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # Git LFS: batch API and basic transfer, objects stored beside the bare repository.
    def handle_lfs(self, method, repo, rest):
        directory = repo_dir(repo)
        if directory is None:
            self.body()
            self.reply(404, b'{"message":"Repository or object not found"}',
                       "application/vnd.git-lfs+json")
            return
        store = os.path.join(directory, "lfs-objects")
        os.makedirs(store, exist_ok=True)
        if method == "POST" and rest == "objects/batch":
            request = json.loads(self.body() or b"{}")
            self.handle_batch(repo, store, request)
            return
        if method == "POST" and rest == "locks/verify":
            # No locks are ever held. Without this answer git-lfs turns lock verification off
            # in the worktree's configuration, which the hosted service never makes it do.
            self.body()
            self.reply(200, b'{"ours":[],"theirs":[]}', "application/vnd.git-lfs+json")
            return
        match = re.match(r"^objects/([0-9a-f]{64})$", rest)
        if not match:
            self.body()
            self.reply(404, b"not found\n")
            return
        oid = match.group(1)
        target = os.path.join(store, oid)
        if method == "PUT":
            data = self.body()
            if hashlib.sha256(data).hexdigest() != oid:
                self.reply(422, b"content does not match its oid\n")
                return
            temp = target + ".part"
            with open(temp, "wb") as f:
                f.write(data)
            os.replace(temp, target)
            self.reply(200)
            return
        if method == "GET":
            if not os.path.isfile(target):
                self.reply(404, b"not found\n")
                return
            with open(target, "rb") as f:
                data = f.read()
            self.reply(200, data, "application/octet-stream")
            return
        self.reply(405, b"method not allowed\n")

    def handle_batch(self, repo, store, request):
        operation = request.get("operation")
        base = "http://%s:%d/%s.git/info/lfs/objects/" % (
            self.server.server_address[0], self.server.server_address[1], repo)
        auth = {"Authorization": self.headers["Authorization"]}
        objects = []
        for item in request.get("objects", []):
            oid = str(item.get("oid", ""))
            size = int(item.get("size", 0))
            entry = {"oid": oid, "size": size, "authenticated": True}
            if not OID_RE.match(oid):
                entry["error"] = {"code": 422, "message": "invalid oid"}
            elif operation == "upload":
                if not os.path.isfile(os.path.join(store, oid)):
                    entry["actions"] = {"upload": {"href": base + oid, "header": auth}}
            elif operation == "download":
                if os.path.isfile(os.path.join(store, oid)):
                    entry["actions"] = {"download": {"href": base + oid, "header": auth}}
                else:
                    entry["error"] = {"code": 404, "message": "object not found"}
            else:
                entry["error"] = {"code": 422, "message": "unknown operation"}
            objects.append(entry)
        body = json.dumps({"transfer": "basic", "objects": objects}).encode()
        self.reply(200, body, "application/vnd.git-lfs+json")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")


def main():
    global ARGS, TOKEN
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--token-file", required=True)
    parser.add_argument("--verbose", action="store_true")
    ARGS = parser.parse_args()
    with open(ARGS.token_file, encoding="utf-8") as f:
        TOKEN = f.read().strip()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    finally:
        STOP.set()


if __name__ == "__main__":
    main()
