"""Start-up benchmark of the desktop window: from the exec of kestravon-desktop-testhost until
the setup card's heading is in its accessibility tree, beside the same program showing a page
with nothing but a title until that page's document is in the tree. The two kinds of start
alternate, each under a fresh HOME; the medians and their ratio are printed.

Runs inside `run-desktop-session --accessibility` (the wrapper the build writes does that):

  desktop_start_bench [rounds]      (default 5)

The tree is looked at every 10 ms, which bounds the resolution of both times.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../test-support/desktop"))
import accessible_window as aw  # noqa: E402

SETUP_HEADING = "连接第一个项目"
EMPTY_PAGE_TITLE = "Kestravon 空白页"
# Nothing listens here: the page's first reads need no network.
UNREACHABLE = "http://127.0.0.1:9/"


def one_start(testhost, scratch, empty):
    home = tempfile.mkdtemp(dir=scratch)
    settings = os.path.join(home, "settings.json")
    with open(settings, "w", encoding="utf-8") as out:
        json.dump({"github": {"web_base": UNREACHABLE, "api_base": UNREACHABLE,
                              "git_remote_base": UNREACHABLE,
                              "oauth_client_id": "Iv1.kestravon-start-bench"}}, out)
    command = [testhost, "--settings", settings] + (["--empty-page"] if empty else [])
    started = time.monotonic()
    process = subprocess.Popen(command, env=dict(os.environ, HOME=home))
    try:
        app = aw.AccessibleApp(process.pid)
        if empty:
            app.wait_for("document", EMPTY_PAGE_TITLE, timeout=120, period=0.01)
        else:
            app.wait_for("heading", SETUP_HEADING, timeout=120, period=0.01)
        elapsed = time.monotonic() - started
        aw.close_window(process.pid)
        process.wait(timeout=30)
        return elapsed
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    testhost = os.environ["KESTRAVON_TESTHOST"]
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    scratch = tempfile.mkdtemp(prefix="kestravon-start-bench-")
    try:
        # One start of each first, untimed, so that both find the files in the page cache.
        one_start(testhost, scratch, True)
        one_start(testhost, scratch, False)
        interface, empty = [], []
        for _ in range(rounds):
            empty.append(one_start(testhost, scratch, True))
            interface.append(one_start(testhost, scratch, False))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    interface_ms = statistics.median(interface) * 1000
    empty_ms = statistics.median(empty) * 1000
    print("rounds: %d" % rounds)
    print("setup card's heading in the accessibility tree: %.0f ms (median; %s)" % (
        interface_ms, ", ".join("%.0f" % (t * 1000) for t in interface)))
    print("empty page in the accessibility tree:           %.0f ms (median; %s)" % (
        empty_ms, ", ".join("%.0f" % (t * 1000) for t in empty)))
    print("ratio: %.2f" % (interface_ms / empty_ms))


main()
