#!/usr/bin/env python3
"""A loopback stand-in for the Git hosting service, for tests only.

Serves Git smart HTTP for the bare repositories under --root by running the real
`git http-backend`, and the Git LFS batch API with basic transfer and a lock verification that
never reports a lock. Every Git request must carry Basic auth "x-access-token:<token>", where
the token is the one read from --token-file (so that it never appears in a process's
arguments) or any access token of the account file; anything else gets 401.

The account API, at the server's root, answers from the account file --root/account.json
(read again for every request and written back when a refresh changes it):
  GET  /user                                       the "user" object
  GET  /user/installations?per_page=&page=         the installations, paginated
  GET  /user/installations/<id>/repositories?...   an installation's repositories, paginated
  POST /login/oauth/access_token                   the refresh grant: each refresh token works
                                                   once and is replaced by a new one; and the
                                                   device-code grant (below)
  POST /login/device/code                          a new device code and user code
The repository API answers from the bare repositories themselves (git plumbing), so a client
sees what was pushed:
  GET  /repos/<owner>/<repo>                       id, full_name, private, default_branch (HEAD)
Repository names are found without regard to letter case and answered as stored. A bare
repository holding the file "fakehub-public" is public: it answers "private": false and its
requests need no token; any other repository answers 404 to a request without credentials.
  GET  /repos/<owner>/<repo>/commits?sha=&path=&per_page=   the history, newest first
  GET  /repos/<owner>/<repo>/git/trees/<rev>?recursive=1    the recursive tree
  GET  /repos/<owner>/<repo>/contents/<path>?ref=           a file or a folder listing; a file
                                                   of up to 1 MiB inline in base64; a larger
                                                   one, as GitHub does, only under the "object"
                                                   media type ("encoding" "none", no content)
                                                   or the "raw" one (the bytes themselves): the
                                                   default media type answers it 403 with the
                                                   error code "too_large"
  GET  /repos/<owner>/<repo>/git/blobs/<sha>       a blob in base64
  GET  /repositories/<id>/...                      the same answers for the repository with that id
Revisions given as "sha" or "ref" resolve only to commits (a tree id is 404); the tree request
also takes a tree id. As GitHub does, a contents request for a symbolic link whose target is a
file of the repository answers that file (with the file's own path); any other link answers
{"type": "symlink", "target"}; a submodule answers {"type": "submodule"}; a history entry has
"author" and "committer" null (no account of the host matches the mail address), and listings
(installations, repositories, history) carry a Link header with the "next" and "last" pages
when more pages follow. Every REST answer carries GitHub's x-ratelimit-* headers. A repository without commits answers 409 to the commit and tree requests
and 404 to the contents request. The control file --root/.truncate-next-tree makes the next
tree answer say "truncated": true.
The REST requests need "Authorization: Bearer <token>" with a token of "access_tokens" or the
--token-file token.
Account file keys: "client_id", "user", "access_tokens", "refresh_tokens",
"access_token_lifetime" and "refresh_token_lifetime" (seconds, or null to leave the answer's
"expires_in" or "refresh_token_expires_in" out), "installations" (a list of
{"id", "repositories": [...], optional "total_count"}).

The device flow: "login/device/code" issues a fresh device code (or the account file's
"device_code", when given) and answers it with "user_code", "verification_uri", "expires_in"
and "interval" taken from the account file's "device" object (defaults: "WDJB-MJHT",
"https://127.0.0.1/login/device", 900 and 5; "interval": null is answered as null, and
"interval": "absent" leaves the key out).
Each issued code takes a copy of the account file's "device_answers", a list that its token
requests consume one by one: an error text ("authorization_pending", "slow_down",
"expired_token", "access_denied" or any other) is answered as {"error": text}, and "token"
issues a new access token (valid for the REST API and for Git) with a refresh token, under
the lifetimes above. A code whose list is used up answers "authorization_pending"; a code
never issued answers "incorrect_device_code".

Every request is appended as one JSON line (method, path, headers, and the body of account
requests) to --log, by default --root/requests.jsonl.

A Git request for a repository that does not exist, or whose access was revoked (the file
"fakehub-no-access" in the bare repository, which also hides it from the REST API), is answered
as GitHub answers it: 404 with the text "Repository not found.".

--root/.renamed.json maps the old full names of renamed (or transferred) repositories to their
new ones. As on GitHub, a REST request under the old name answers 301 with the repository's
/repositories/<id>/... address, and a Git request 301 with the same path under the new name;
/repositories/<id> answers the current full name. --root/.repository-ids.json maps full names
to the ids their repositories answer (others get an id drawn from the name).
--root/.null-people.json maps commit ids to the list of "author" and "committer" whose
"commit.author" or "commit.committer" the history answers as null (the schema allows it).

Refusals of a push, by a marker file in the bare repository, each answered with GitHub's texts:
  fakehub-protected-branch  every push to main is refused by a pre-receive hook with "GH006:
                            Protected branch update failed" (hooks/pre-receive)
  fakehub-push-protection   a push whose new commits add a line holding a token-looking text
                            ("ghp_" and 36 letters or digits, and the like) is refused with
                            "GH013: Repository rule violations found ... Push cannot contain
                            secrets"; Git reports either as "! [remote rejected] main -> main
                            (pre-receive hook declined)"
  fakehub-archived          the repository is archived: a push is answered 403 with "This
                            repository was archived so it is read-only."; fetches go on

Control files in --root, each consumed by the next push (POST .../git-receive-pack):
  .fail-next-push   answer that push with HTTP 500
  .stall-next-push  hold that push without answering until the server stops
and --root/.next-answers.json, a JSON list of scripted answers; the first one whose "path"
equals the request's path (without query; an answer without "path" matches any request) is
removed and changes the answer: "status" and "body" replace the real ones, "delay_ms" waits
first, "hold" writes .held (holding the path) and waits until .release appears (both are then
removed), "cut_after" sends only that many bytes of the body under the full Content-Length,
"drop" closes the connection without any answer, "headers" adds headers, "bytes_per_second"
sends the body at that rate, and "rate_limited" answers the request as GitHub answers a spent
rate limit ("status" 403 unless given, e.g. 429): "primary" with "x-ratelimit-remaining: 0" and
the reset time, "secondary" with "retry-after", and "secondary_unannounced" in the third form
GitHub documents, with neither header and only the body saying "secondary rate limit".

An installation of the account file with "suspended_at" set (a time text) is listed with it, and
its repository listing answers 403 as GitHub answers for a suspended App; "refuse_repositories":
true answers that 403 without "suspended_at".

Prints the chosen port on the first line of standard output, then serves until killed. With
--cert and --key (a certificate for 127.0.0.1 and its key) it also serves the same over TLS on a
second port, printed on the second line.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import ssl
import secrets
import string
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlencode

ARGS = None
TOKEN = None
STOP = threading.Event()
STATE_LOCK = threading.Lock()
ACCOUNT_PATHS = re.compile(
    r"^/(user|user/installations(/[^/]+/repositories)?|login/oauth/access_token|login/device/code)$")
LFS_RE = re.compile(r"^/(?P<repo>[^/]+/[^/]+?)(?:\.git)?/info/lfs/(?P<rest>.*)$")
OID_RE = re.compile(r"^[0-9a-f]{64}$")
REPOS_RE = re.compile(r"^/repos/(?P<owner>[^/]+)/(?P<name>[^/]+)(?P<rest>/.*)?$")
REPOSITORY_ID_RE = re.compile(r"^/repositories/(?P<id>[0-9]+)(?P<rest>/.*)?$")
GIT_RE = re.compile(r"^/(?P<owner>[^/]+)/(?P<name>[^/]+?)(?P<rest>/(info/refs|git-upload-pack|git-receive-pack))$")
RATE_LIMIT = 5000
NOT_FOUND = b'{"message":"Not Found"}'
INLINE_LIMIT = 1024 * 1024
HOOKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hooks")


def repo_dir(name):
    path = os.path.join(ARGS.root, name + ".git")
    return path if os.path.isdir(path) else None


def find_repository(owner, name):
    """The bare repository named so, letter case aside, as GitHub finds it: (directory,
    owner, name) with the names as stored, or None."""
    exact = repo_dir(owner + "/" + name)
    if exact:
        return exact, owner, name
    if not os.path.isdir(ARGS.root):
        return None
    for stored_owner in sorted(os.listdir(ARGS.root)):
        owner_dir = os.path.join(ARGS.root, stored_owner)
        if stored_owner.lower() != owner.lower() or not os.path.isdir(owner_dir):
            continue
        for entry in sorted(os.listdir(owner_dir)):
            if entry.endswith(".git") and entry[:-4].lower() == name.lower():
                return os.path.join(owner_dir, entry), stored_owner, entry[:-4]
    return None


def repository_id(owner, name):
    """The id --root/.repository-ids.json gives the repository (it follows a rename, as GitHub's
    id does), else one drawn from its name."""
    wanted = (owner + "/" + name).lower()
    for full_name, number in read_json(root_file(".repository-ids.json"), {}).items():
        if full_name.lower() == wanted:
            return number
    return int(hashlib.sha256((owner + "/" + name).encode()).hexdigest()[:12], 16)


def hidden(directory):
    return os.path.exists(os.path.join(directory, "fakehub-no-access"))


def visible_repository(owner, name):
    """find_repository, without the repositories whose access was revoked."""
    found = find_repository(owner, name)
    return None if found is None or hidden(found[0]) else found


def repository_by_id(number):
    if not os.path.isdir(ARGS.root):
        return None
    for owner in sorted(os.listdir(ARGS.root)):
        owner_dir = os.path.join(ARGS.root, owner)
        if not os.path.isdir(owner_dir):
            continue
        for entry in sorted(os.listdir(owner_dir)):
            if entry.endswith(".git") and repository_id(owner, entry[:-4]) == number:
                return owner, entry[:-4]
    return None


def renamed_to(owner, name):
    """The new full name of a repository renamed away from owner/name, or None."""
    renames = read_json(root_file(".renamed.json"), {})
    wanted = (owner + "/" + name).lower()
    for old, new in renames.items():
        if old.lower() == wanted:
            return new
    return None


def root_file(name):
    return os.path.join(ARGS.root, name)


def read_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def write_json(path, value):
    temp = path + ".part"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(temp, path)


def load_account():
    return read_json(root_file("account.json"), None)


def save_account(account):
    write_json(root_file("account.json"), account)


def new_token(prefix, length):
    alphabet = string.ascii_letters + string.digits
    return prefix + "".join(secrets.choice(alphabet) for _ in range(length))


def take_scripted_answer(path):
    with STATE_LOCK:
        answers = read_json(root_file(".next-answers.json"), [])
        for index, answer in enumerate(answers):
            if answer.get("path", path) == path:
                del answers[index]
                write_json(root_file(".next-answers.json"), answers)
                return answer
    return None


def log_request(method, path, headers, body):
    entry = {"method": method, "path": path, "headers": [[k, v] for k, v in headers.items()]}
    if body is not None:
        entry["body"] = body.decode("utf-8", "replace")
    line = json.dumps(entry) + "\n"
    with STATE_LOCK:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(line)


def hold_until_released(path):
    held = root_file(".held")
    release = root_file(".release")
    with open(held + ".part", "w", encoding="utf-8") as f:
        f.write(path)
    os.replace(held + ".part", held)
    while not STOP.is_set() and not os.path.exists(release):
        time.sleep(0.01)
    for name in (held, release):
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass


def lines_of_base64(data):
    text = base64.b64encode(data).decode("ascii")
    return "".join(text[i:i + 60] + "\n" for i in range(0, len(text), 60))


class Repository:
    """Read-only answers from one bare repository."""

    def __init__(self, directory):
        self.directory = directory

    def git(self, *args, data=None):
        env = {"PATH": "/usr/bin:/bin", "GIT_DIR": self.directory, "GIT_CONFIG_NOSYSTEM": "1",
               "GIT_CONFIG_GLOBAL": "/dev/null", "TZ": "UTC", "LC_ALL": "C"}
        proc = subprocess.run(["git"] + list(args), input=data, env=env, capture_output=True,
                              check=False)
        return proc.stdout if proc.returncode == 0 else None

    def default_branch(self):
        head = self.git("symbolic-ref", "HEAD")
        return head.decode().strip()[len("refs/heads/"):] if head else "main"

    def empty(self):
        return self.git("rev-parse", "--verify", "--quiet", "HEAD^{commit}") is None

    def resolve(self, revision, kind):
        if not revision or revision.startswith("-"):
            return None
        out = self.git("rev-parse", "--verify", "--quiet", revision + "^{" + kind + "}")
        return out.decode().strip() if out else None

    # A "sha" or "ref" names a commit, or a branch or tag that leads to one; a tree id is no
    # revision.
    def commit(self, revision):
        if self.git("cat-file", "-t", revision) == b"tree\n":
            return None
        return self.resolve(revision, "commit")

    def history(self, commit, path, per_page, page=1):
        args = ["log", "-z", "--format=%H%n%an%n%ae%n%ad%n%B", "--date=format-local:%Y-%m-%dT%H:%M:%SZ",
                "-n", str(per_page), "--skip", str((page - 1) * per_page), commit]
        if path:
            args += ["--", ":(literal)" + path]
        out = self.git(*args) or b""
        answer = []
        for record in out.decode("utf-8", "replace").split("\0"):
            if not record:
                continue
            sha, author, mail, date, message = record.split("\n", 4)
            if message.endswith("\n"):
                message = message[:-1]
            person = {"name": author, "email": mail, "date": date}
            detail = {"author": dict(person), "committer": dict(person), "message": message}
            for role in read_json(root_file(".null-people.json"), {}).get(sha, []):
                detail[role] = None
            answer.append({"sha": sha, "commit": detail, "author": None, "committer": None})
        return answer

    def history_length(self, commit, path):
        args = ["rev-list", "--count", commit]
        if path:
            args += ["--", ":(literal)" + path]
        out = self.git(*args)
        return int(out.decode().strip()) if out else 0

    def tree(self, tree, recursive):
        args = ["ls-tree", "-z", "-l"] + (["-r", "-t"] if recursive else []) + [tree]
        entries = []
        for record in (self.git(*args) or b"").decode("utf-8", "surrogateescape").split("\0"):
            if not record:
                continue
            meta, path = record.split("\t", 1)
            mode, kind, sha, size = meta.split()
            entry = {"path": path, "mode": mode, "type": kind, "sha": sha}
            if kind == "blob":
                entry["size"] = int(size)
            entries.append(entry)
        return {"sha": tree, "tree": entries, "truncated": False}

    def object_info(self, name):
        out = self.git("cat-file", "--batch-check", data=(name + "\n").encode())
        if not out or out.endswith(b"missing\n"):
            return None
        sha, kind, size = out.decode().split()
        return sha, kind, int(size)

    def entry_mode(self, commit, path):
        """The mode and object id of the entry at path in the commit, or None."""
        out = self.git("ls-tree", "-z", commit, "--", ":(literal)" + path)
        if not out:
            return None
        meta = out.split(b"\t", 1)[0].decode().split()
        return meta[0], meta[2]

    def link_target(self, path, target):
        """The repository path a link's target names, or None when it leaves the repository."""
        parts = path.split("/")[:-1]
        if target.startswith("/"):
            return None
        for part in target.split("/"):
            if part in ("", "."):
                continue
            if part == "..":
                if not parts:
                    return None
                parts.pop()
            else:
                parts.append(part)
        return "/".join(parts) if parts else None

    def contents(self, commit, path, follow=True):
        entry = self.entry_mode(commit, path)
        name = path.rsplit("/", 1)[-1]
        if entry and entry[0] == "160000":
            return {"type": "submodule", "submodule_git_url": "https://github.com/octo/sub.git",
                    "name": name, "path": path, "sha": entry[1], "size": 0,
                    "download_url": None}
        if entry and entry[0] == "120000":
            target = self.git("cat-file", "blob", entry[1]).decode("utf-8", "surrogateescape")
            followed = self.link_target(path, target)
            if follow and followed:
                mode = self.entry_mode(commit, followed)
                if mode and mode[0] in ("100644", "100755"):
                    return self.contents(commit, followed, follow=False)
            return {"type": "symlink", "target": target, "name": name, "path": path,
                    "sha": entry[1], "size": len(target.encode("utf-8", "surrogateescape"))}
        info = self.object_info(commit + ":" + path)
        if info is None:
            return None
        sha, kind, size = info
        if kind == "tree":
            listing = []
            for entry in self.tree(sha, False)["tree"]:
                # As GitHub does for backward compatibility, a submodule is listed as a file.
                kinds = {"tree": "dir", "blob": "file", "commit": "file"}
                kind = "symlink" if entry["mode"] == "120000" else kinds[entry["type"]]
                listing.append({"type": kind, "name": entry["path"],
                                "path": path + "/" + entry["path"], "sha": entry["sha"],
                                "size": entry.get("size", 0)})
            return listing
        if kind != "blob":
            return None
        answer = {"type": "file", "name": name, "path": path, "sha": sha, "size": size}
        if size <= INLINE_LIMIT:
            answer.update({"encoding": "base64",
                           "content": lines_of_base64(self.git("cat-file", "blob", sha))})
        else:
            answer.update({"encoding": "none", "content": ""})
        return answer

    def blob(self, sha):
        if not re.match(r"^[0-9a-fA-F]{40}$", sha):
            return None
        info = self.object_info(sha)
        if info is None or info[1] != "blob":
            return None
        data = self.git("cat-file", "blob", sha)
        return {"sha": info[0], "node_id": "B_" + info[0], "size": info[2],
                "encoding": "base64", "content": lines_of_base64(data)}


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
        tokens = [TOKEN] if TOKEN else []
        account = load_account()
        if account:
            tokens += account.get("access_tokens", [])
        return any(decoded == "x-access-token:" + t for t in tokens)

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
        path, _, query = self.path.partition("?")
        if ACCOUNT_PATHS.match(path):
            self.handle_account(method, path, query)
            return
        if REPOS_RE.match(path) or REPOSITORY_ID_RE.match(path):
            self.handle_rest(method, path, query, self.repository_answer)
            return
        log_request(method, self.path, self.headers, None)
        if not self.authorized():
            self.body()
            self.deny()
            return
        path, _, query = self.path.partition("?")
        git = GIT_RE.match(path)
        if git and self.git_elsewhere(method, git, query):
            return
        lfs = LFS_RE.match(path)
        if lfs:
            self.handle_lfs(method, lfs.group("repo"), lfs.group("rest"))
            return
        data = self.body() if method in ("POST", "PUT") else b""
        if git and self.archived_refusal(git, query):
            return
        if method == "POST" and path.endswith("/git-receive-pack"):
            if self.consume(".stall-next-push"):
                STOP.wait()
                return
            if self.consume(".fail-next-push"):
                self.reply(500, b"push refused by fakehub\n")
                return
        self.run_backend(method, path, query, data)

    # A Git request for a repository that is not (or no longer) where it asks: the redirect of
    # a renamed repository, or GitHub's answer for a missing one. False when the repository is
    # there and the request goes on to the backend.
    def git_elsewhere(self, method, match, query):
        owner, name = unquote(match.group("owner")), unquote(match.group("name"))
        if name.endswith(".git"):
            name = name[:-4]
        if visible_repository(owner, name):
            return False
        if method in ("POST", "PUT"):
            self.body()
        new = renamed_to(owner, name)
        if new and visible_repository(*new.split("/", 1)):
            location = "%s/%s%s" % (self.origin(), new, match.group("rest"))
            if query:
                location += "?" + query
            self.send_response(301)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return True
        self.reply(404, b"Repository not found.\n")
        return True

    # GitHub refuses every push to an archived repository before it looks at what is pushed:
    # 403 with a text body, which Git prints as a "remote:" line. Fetches go on as before.
    def archived_refusal(self, match, query):
        pushing = match.group("rest") == "/git-receive-pack" or (
            match.group("rest") == "/info/refs" and "service=git-receive-pack" in query)
        found = find_repository(unquote(match.group("owner")),
                                unquote(match.group("name")).removesuffix(".git"))
        if not pushing or found is None or not os.path.exists(
                os.path.join(found[0], "fakehub-archived")):
            return False
        self.reply(403, b"This repository was archived so it is read-only.\n")
        return True

    def origin(self):
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        return "%s://%s:%d" % (scheme, self.server.server_address[0], self.server.server_address[1])

    # The account API: "user", the two listings and the refresh grant.
    def handle_account(self, method, path, query):
        self.handle_rest(method, path, query, self.account_answer)

    def handle_rest(self, method, path, query, answer):
        data = self.body() if method == "POST" else b""
        log_request(method, self.path, self.headers, data)
        script = take_scripted_answer(path)
        with STATE_LOCK:
            answered = answer(method, path, query, data)
        status, body = answered[0], answered[1]
        headers = dict(answered[2]) if len(answered) > 2 else {}
        reset = str(int(time.time()) + 3600)
        headers.update({"x-ratelimit-limit": str(RATE_LIMIT), "x-ratelimit-remaining":
                        str(RATE_LIMIT - 1), "x-ratelimit-used": "1", "x-ratelimit-reset": reset,
                        "x-ratelimit-resource": "core"})
        if script:
            if script.get("drop"):
                self.close_connection = True
                return
            limited = script.get("rate_limited")
            if limited == "primary":
                status = 403
                headers.update({"x-ratelimit-remaining": "0",
                                "x-ratelimit-used": str(RATE_LIMIT)})
                body = json.dumps({"message": "API rate limit exceeded for user ID 1.",
                                   "documentation_url": "https://docs.github.com/rest/overview/"
                                   "rate-limits-for-the-rest-api"}).encode()
            elif limited == "secondary":
                status = 403
                headers["retry-after"] = "60"
                body = json.dumps({"message": "You have exceeded a secondary rate limit. Please "
                                   "wait a few minutes before you try again.",
                                   "documentation_url": "https://docs.github.com/rest/overview/"
                                   "rate-limits-for-the-rest-api"}).encode()
            elif limited == "secondary_unannounced":
                status = 403
                body = json.dumps({"message": "You have exceeded a secondary rate limit. Please "
                                   "wait a few minutes before you try again.",
                                   "documentation_url": "https://docs.github.com/rest/overview/"
                                   "rate-limits-for-the-rest-api"}).encode()
            if "status" in script:
                status = script["status"]
            if "body" in script:
                body = script["body"].encode("utf-8")
            headers.update(script.get("headers", {}))
            if script.get("delay_ms"):
                time.sleep(script["delay_ms"] / 1000.0)
            if script.get("hold"):
                hold_until_released(path)
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for key, value in headers.items():
            self.send_header(key, value)
        self.end_headers()
        if script and "cut_after" in script:
            self.wfile.write(body[: script["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        if script and script.get("bytes_per_second"):
            self.send_slowly(body, script["bytes_per_second"])
            return
        self.wfile.write(body)

    # The body in slices of a tenth of a second's worth, each after its time has come; a client
    # that gives up ends it.
    def send_slowly(self, body, rate):
        step = max(1, int(rate) // 10)
        start = time.monotonic()
        try:
            for offset in range(0, len(body), step):
                wait = start + offset / float(rate) - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if STOP.is_set():
                    return
                self.wfile.write(body[offset:offset + step])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def account_answer(self, method, path, query, data):
        account = load_account()
        if account is None:
            return 404, b'{"message":"Not Found"}'
        if path == "/login/oauth/access_token":
            if method != "POST":
                return 404, b'{"message":"Not Found"}'
            return 200, json.dumps(self.token_grant(account, data)).encode()
        if path == "/login/device/code":
            if method != "POST":
                return 404, b'{"message":"Not Found"}'
            return 200, json.dumps(self.device_code(account, data)).encode()
        if method != "GET":
            return 404, b'{"message":"Not Found"}'
        header = self.headers.get("Authorization", "")
        if not header.startswith("Bearer ") or header[7:] not in account.get("access_tokens", []):
            return 401, b'{"message":"Bad credentials"}'
        params = parse_qs(query)
        per_page = int(params.get("per_page", ["30"])[0])
        page = int(params.get("page", ["1"])[0])
        window = slice((page - 1) * per_page, page * per_page)
        if path == "/user":
            return 200, json.dumps(account.get("user", {})).encode()
        installations = account.get("installations", [])
        if path == "/user/installations":
            listed = [{"id": i["id"], "app_id": 1, "suspended_at": i.get("suspended_at")}
                      for i in installations[window]]
            answer = {"total_count": len(installations), "installations": listed}
            return (200, json.dumps(answer).encode(),
                    self.page_links(path, params, page, per_page, len(installations)))
        wanted = path.split("/")[3]
        for installation in installations:
            if str(installation["id"]) == wanted:
                if installation.get("suspended_at") or installation.get("refuse_repositories"):
                    return 403, json.dumps({
                        "message": "This installation has been suspended",
                        "documentation_url": "https://docs.github.com/rest/apps/installations"
                        "#list-repositories-accessible-to-the-user-access-token"}).encode()
                repositories = installation.get("repositories", [])
                answer = {"total_count": installation.get("total_count", len(repositories)),
                          "repositories": repositories[window]}
                return (200, json.dumps(answer).encode(),
                        self.page_links(path, params, page, per_page, len(repositories)))
        return 404, b'{"message":"Not Found"}'

    # GitHub's Link header of a listing with more pages: "next" and "last" (with "prev" and
    # "first" past the first page), each the request's own address with another page.
    def page_links(self, path, params, page, per_page, total):
        last = max(1, (total + per_page - 1) // per_page)
        if last <= 1:
            return {}

        def address(number):
            query = {k: v[0] for k, v in params.items()}
            query["page"] = str(number)
            return "<%s%s?%s>" % (self.origin(), path, urlencode(query))

        links = []
        if page < last:
            links += [address(page + 1) + '; rel="next"', address(last) + '; rel="last"']
        if page > 1:
            links += [address(page - 1) + '; rel="prev"', address(1) + '; rel="first"']
        return {"Link": ", ".join(links)} if links else {}

    def bearer_accepted(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return False
        account = load_account() or {}
        tokens = ([TOKEN] if TOKEN else []) + account.get("access_tokens", [])
        return header[7:] in tokens

    # The repository API, answered from the bare repository with git plumbing.
    def repository_answer(self, method, path, query, data):
        match = REPOS_RE.match(path)
        if match:
            owner, name = unquote(match.group("owner")), unquote(match.group("name"))
        else:
            match = REPOSITORY_ID_RE.match(path)
            named = repository_by_id(int(match.group("id")))
            if named is None:
                return 404, NOT_FOUND
            owner, name = named
        rest = match.group("rest") or ""
        found = visible_repository(owner, name)
        if method == "GET" and found is None:
            new = renamed_to(owner, name)
            moved = visible_repository(*new.split("/", 1)) if new else None
            if moved:
                address = "%s/repositories/%d" % (self.origin(), repository_id(moved[1], moved[2]))
                location = address + rest + ("?" + query if query else "")
                body = json.dumps({"message": "Moved Permanently", "url": location,
                                   "documentation_url":
                                   "https://docs.github.com/v3/#http-redirects"})
                return 301, body.encode(), {"Location": location}
        if method != "GET" or found is None:
            return 404, NOT_FOUND
        directory, owner, name = found
        # A repository with the marker file "fakehub-public" is public: anyone may read it.
        public = os.path.exists(os.path.join(directory, "fakehub-public"))
        if not public and "Authorization" not in self.headers:
            return 404, NOT_FOUND  # a private repository is hidden from anonymous readers
        if not public and not self.bearer_accepted():
            return 401, b'{"message":"Bad credentials"}'
        params = {k: v[0] for k, v in parse_qs(query, keep_blank_values=True).items()}
        repo = Repository(directory)
        if rest == "":
            answer = {"id": repository_id(owner, name), "full_name": owner + "/" + name,
                      "private": not public, "default_branch": repo.default_branch()}
            return 200, json.dumps(answer).encode()
        if rest == "/commits":
            if repo.empty():
                return 409, b'{"message":"Git Repository is empty."}'
            commit = repo.commit(params.get("sha") or "HEAD")
            if commit is None:
                return 404, NOT_FOUND
            per_page = int(params.get("per_page", "30"))
            page = int(params.get("page", "1"))
            history = repo.history(commit, params.get("path"), per_page, page)
            links = self.page_links(path, parse_qs(query, keep_blank_values=True), page, per_page,
                                    repo.history_length(commit, params.get("path")))
            return 200, json.dumps(history).encode(), links
        if rest.startswith("/git/trees/"):
            if repo.empty():
                return 409, b'{"message":"Git Repository is empty."}'
            tree = repo.resolve(unquote(rest[len("/git/trees/"):]), "tree")
            if tree is None:
                return 404, NOT_FOUND
            answer = repo.tree(tree, params.get("recursive") not in (None, "", "0", "false"))
            if self.consume(".truncate-next-tree"):
                answer["truncated"] = True
            return 200, json.dumps(answer).encode()
        if rest.startswith("/contents/"):
            if repo.empty():
                return 404, b'{"message":"This repository is empty."}'
            commit = repo.commit(params.get("ref") or "HEAD")
            if commit is None:
                return 404, NOT_FOUND
            answer = repo.contents(commit, unquote(rest[len("/contents/"):]))
            if answer is None:
                return 404, NOT_FOUND
            return self.contents_answer(repo, answer)
        if rest.startswith("/git/blobs/"):
            answer = repo.blob(unquote(rest[len("/git/blobs/"):]))
            return (200, json.dumps(answer).encode()) if answer is not None else (404, NOT_FOUND)
        return 404, NOT_FOUND

    # A file over 1 MiB only under the "object" or "raw" media type, as GitHub serves it.
    def contents_answer(self, repo, answer):
        accept = self.headers.get("Accept", "")
        large = isinstance(answer, dict) and answer.get("type") == "file" and \
            answer["size"] > INLINE_LIMIT
        if "application/vnd.github.raw" in accept and isinstance(answer, dict) and \
                answer.get("type") == "file":
            return 200, repo.git("cat-file", "blob", answer["sha"])
        if not large:
            return 200, json.dumps(answer).encode()
        if "application/vnd.github.object" in accept:
            return 200, json.dumps(answer).encode()
        return 403, json.dumps({
            "message": "This API returns blobs up to 1 MB in size. The requested blob is too "
            "large to fetch via the API, but you can use the Git Data API to request blobs up "
            "to 100 MB in size.",
            "errors": [{"resource": "Blob", "field": "data", "code": "too_large"}],
            "documentation_url": "https://docs.github.com/rest/repos/contents#get-repository-content"
        }).encode()

    def token_grant(self, account, data):
        form = {k: v[0] for k, v in parse_qs(data.decode("utf-8"), keep_blank_values=True).items()}
        if form.get("client_id") != account.get("client_id"):
            return {"error": "incorrect_client_credentials",
                    "error_description": "The client_id passed is incorrect."}
        if form.get("grant_type") == "urn:ietf:params:oauth:grant-type:device_code":
            return self.device_grant(account, form.get("device_code", ""))
        if form.get("grant_type") != "refresh_token":
            return {"error": "unsupported_grant_type"}
        spent = form.get("refresh_token", "")
        unspent = account.get("refresh_tokens", [])
        if spent not in unspent:
            return {"error": "bad_refresh_token",
                    "error_description": "The refresh token passed is incorrect or expired."}
        unspent.remove(spent)
        account["refresh_tokens"] = unspent
        return self.issue_tokens(account)

    # Adds a new access token and a new refresh token to the account and answers them.
    def issue_tokens(self, account):
        access = new_token("ghu_", 36)
        refresh = new_token("ghr_", 76)
        account.setdefault("access_tokens", []).append(access)
        account.setdefault("refresh_tokens", []).append(refresh)
        save_account(account)
        answer = {"access_token": access, "refresh_token": refresh,
                  "scope": "", "token_type": "bearer"}
        lifetime = account.get("access_token_lifetime", 28800)
        if lifetime is not None:
            answer["expires_in"] = lifetime
        refresh_lifetime = account.get("refresh_token_lifetime", 15811200)
        if refresh_lifetime is not None:
            answer["refresh_token_expires_in"] = refresh_lifetime
        return answer

    def device_code(self, account, data):
        form = {k: v[0] for k, v in parse_qs(data.decode("utf-8"), keep_blank_values=True).items()}
        if form.get("client_id") != account.get("client_id"):
            return {"error": "incorrect_client_credentials"}
        code = account.get("device_code") or new_token("dc_", 40)
        account.setdefault("device_codes", {})[code] = list(account.get("device_answers", []))
        save_account(account)
        device = account.get("device", {})
        answer = {"device_code": code,
                  "user_code": device.get("user_code", "WDJB-MJHT"),
                  "verification_uri": device.get("verification_uri",
                                                 "https://127.0.0.1/login/device"),
                  "expires_in": device.get("expires_in", 900)}
        if device.get("interval", 5) != "absent":
            answer["interval"] = device.get("interval", 5)
        return answer

    def device_grant(self, account, code):
        codes = account.get("device_codes", {})
        if code not in codes:
            return {"error": "incorrect_device_code"}
        answers = codes[code]
        step = answers.pop(0) if answers else "authorization_pending"
        save_account(account)
        if step == "token":
            return self.issue_tokens(account)
        return {"error": step}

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
            # The refusals GitHub makes before it takes a push (hooks/pre-receive).
            "GIT_CONFIG_COUNT": "1",
            "GIT_CONFIG_KEY_0": "core.hooksPath",
            "GIT_CONFIG_VALUE_0": HOOKS,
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
        if directory is None or hidden(directory):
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
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        base = "%s://%s:%d/%s.git/info/lfs/objects/" % (
            scheme, self.server.server_address[0], self.server.server_address[1], repo)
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
    parser.add_argument("--token-file")
    parser.add_argument("--log")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    ARGS = parser.parse_args()
    if ARGS.log is None:
        ARGS.log = root_file("requests.jsonl")
    if ARGS.token_file:
        with open(ARGS.token_file, encoding="utf-8") as f:
            TOKEN = f.read().strip()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    sys.stdout.write("%d\n" % server.server_address[1])
    if ARGS.cert:
        tls = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        tls.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.cert, ARGS.key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        threading.Thread(target=tls.serve_forever, daemon=True).start()
        sys.stdout.write("%d\n" % tls.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    finally:
        STOP.set()


if __name__ == "__main__":
    main()
