"""The desktop test host in a real window, used the way a person with a screen reader uses it:
controls found in the accessibility tree by role and name, pressed, their text read; the tray
read over the session bus; focus and closing given over X.

Runs inside `run-desktop-session --accessibility` with an unlocked gnome-keyring
(`run-with-keyring --inside-session`); the GitHub stand-in is a fakehub of its own.

  window_journey.py --testhost <kestravon-desktop-testhost> --fakehub <fakehub.py>
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../../../test-support/desktop"))
import accessible_window as aw  # noqa: E402

ARGS = None
RECORDS = os.environ.get("KESTRAVON_DESKTOP_RECORDS", "")
SETUP_HEADING = "连接第一个项目"
CLIENT_ID = "Iv1.kestravon-window-test"
REPOSITORY = "octo/notes"


def make_certificates(folder):
    """An authority of its own and a certificate for 127.0.0.1 it signed: (ca, cert, key)."""
    os.makedirs(folder)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    with open(path("server.ext"), "w", encoding="utf-8") as out:
        out.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                  "extendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for command in (
            ["req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2",
             "-subj", "/CN=Kestravon window test authority",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["req", *ec, "-keyout", path("server.key"), "-out", path("server.csr"),
             "-subj", "/CN=127.0.0.1"],
            ["x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
             path("ca.key"), "-CAcreateserial", "-out", path("server.pem"), "-days", "2",
             "-extfile", path("server.ext")]):
        subprocess.run(["/usr/bin/openssl", *command], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return path("ca.pem"), path("server.pem"), path("server.key")


class FakeHub:
    """fakehub.py with one account and one empty repository: plain HTTP on one loopback port
    for the API and Git, TLS on another for the web base, whose device page the sign-in opens
    only over https."""

    def __init__(self, root):
        self.root = root
        os.makedirs(os.path.join(root, "octo"))
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main",
                        os.path.join(root, REPOSITORY + ".git")], check=True)
        self.ca_file, cert, key = make_certificates(os.path.join(root, ".tls"))
        self.process = subprocess.Popen(
            ["/usr/bin/python3", ARGS.fakehub, "--root", root, "--cert", cert, "--key", key],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}, start_new_session=True)
        self.base = "http://127.0.0.1:%d/" % int(self.process.stdout.readline())
        self.web_base = "https://127.0.0.1:%d/" % int(self.process.stdout.readline())
        self.device_page = self.web_base + "login/device"
        self.write_account({
            "client_id": CLIENT_ID,
            "user": {"login": "octo", "avatar_url": self.base + "avatar.png"},
            "access_tokens": [], "refresh_tokens": [],
            # Approved at the first look after the person opened the page.
            "device": {"verification_uri": self.device_page, "interval": 1},
            "device_answers": ["token"],
            # Nothing is granted to the app yet; the person grants it on GitHub's page.
            "installations": [{"id": 7, "repositories": []}],
        })

    def grant_repositories(self):
        """What the app's installation page does once the person saves there."""
        with open(os.path.join(self.root, "account.json"), encoding="utf-8") as account_file:
            account = json.load(account_file)
        account["installations"][0]["repositories"] = [
            {"id": 11, "full_name": REPOSITORY, "private": True},
            {"id": 12, "full_name": "octo/plans", "private": True}]
        self.write_account(account)

    def write_account(self, account):
        with open(os.path.join(self.root, "account.json"), "w", encoding="utf-8") as out:
            json.dump(account, out)

    def stop(self):
        os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait()
        self.process.stdout.close()


class TestHost:
    """One kestravon-desktop-testhost under its own HOME, its addresses on the fakehub."""

    def __init__(self, home, hub):
        self.home = home
        os.makedirs(home, exist_ok=True)
        settings = os.path.join(home, "testhost-settings.json")
        with open(settings, "w", encoding="utf-8") as out:
            json.dump({"github": {"web_base": hub.web_base, "api_base": hub.base,
                                  "git_remote_base": hub.base, "oauth_client_id": CLIENT_ID},
                       "github_ca_file": hub.ca_file}, out)
        environment = dict(os.environ, HOME=home)
        self.process = subprocess.Popen([ARGS.testhost, "--settings", settings], env=environment)
        self.app = aw.AccessibleApp(self.process.pid)

    def data_root(self):
        return os.path.join(self.home, "Library/Application Support/Kestravon")

    def close(self):
        """Closes the window as its close button would; the exit status."""
        aw.close_window(self.process.pid)
        return self.process.wait(timeout=30)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def read_lines(name):
    try:
        with open(os.path.join(RECORDS, name), encoding="utf-8") as records:
            return [line.rstrip("\n") for line in records]
    except FileNotFoundError:
        return []


def answer_next_folder_picker(folder):
    with open(os.path.join(RECORDS, "portal-answer"), "w", encoding="utf-8") as out:
        out.write(folder)


class WindowJourney(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kestravon-window-journey-")
        self.hub = FakeHub(os.path.join(self.scratch, "hub"))
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.end()
        self.hub.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def start(self, name):
        host = TestHost(os.path.join(self.scratch, name), self.hub)
        self.hosts.append(host)
        return host

    def test_an_unreadable_project_list_still_shows_the_setup_card(self):
        host_home = os.path.join(self.scratch, "damaged")
        data_root = os.path.join(host_home, "Library/Application Support/Kestravon")
        os.makedirs(data_root)
        with open(os.path.join(data_root, "projects.json"), "w", encoding="utf-8") as out:
            out.write("{ not json")
        host = self.start("damaged")
        host.app.wait_for("heading", SETUP_HEADING)
        alert = host.app.wait_for("alert")
        # The damaged list is set aside and rebuilt (empty here): the page says so once.
        self.assertEqual(
            aw.text_of(alert),
            "Kestravon 的项目列表文件已损坏，原文件已另存备查。本机没有找到可恢复的项目，可重新添加项目。",
        )
        self.assertEqual(host.close(), 0)

    def test_first_project_from_sign_in_to_removal(self):
        host = self.start("device-a")
        app = host.app
        app.wait_for("heading", SETUP_HEADING)
        self.assertEqual(aw.wait_until("the tray", lambda: aw.tray_title(host.process.pid)),
                         "Kestravon：正在连接")

        # Signing in: the device page opens in the browser (the URL handler), fakehub hands out
        # a code and approves it at the first look.
        app.press("button", "连接 GitHub")
        aw.wait_until("the device page to open",
                      lambda: True if self.hub.device_page in read_lines("opened.txt") else None)
        self.assertNotIn("GitHub 页面没有自动打开。", app.text())

        # Granting the app a repository happens in the browser; coming back to the window (a
        # focus) makes the page read the grants again and list what is new.
        if app.find("button", "选择账号并授权私有仓库") is None:
            app.press("button", lambda name: "授权更多仓库" in name)
        app.press("button", "选择账号并授权私有仓库")
        installation_page = self.hub.web_base + "apps/kestravon-sync/installations/new"
        aw.wait_until("the installation page to open",
                      lambda: True if installation_page in read_lines("opened.txt") else None)
        self.hub.grant_repositories()
        # The window must have seen the focus go before it comes back: a loss and a return
        # handled in one turn of a loaded window's loop reach the page as neither.
        aw.unfocus_windows()
        aw.wait_until("the window to lose the focus",
                      lambda: True if not app.window_active() else None)
        aw.focus_window(host.process.pid)
        app.wait_for_text("✓ 已新增 2 个授权仓库。")
        app.press("option", "选择仓库 " + REPOSITORY)

        # Both folders come from the desktop's folder picker.
        app.press("radio", "关联本地目录")
        files = os.path.join(self.scratch, "folders", "project-files")
        knowledge = os.path.join(self.scratch, "folders", "project-knowledge")
        os.makedirs(files)
        os.makedirs(knowledge)
        answer_next_folder_picker(files)
        app.press("button", lambda name: "选择项目资料目录" in name)
        app.wait_for("button", lambda name: files in name)
        app.wait_for_text("✓ 空文件夹，可以安全开始")
        answer_next_folder_picker(knowledge)
        app.press("button", lambda name: "选择项目知识目录" in name)
        app.wait_for("button", lambda name: knowledge in name)
        app.wait_for_text("✓ 空目录，可以安全开始")
        titles = [json.loads(line)["title"] for line in read_lines("portal.jsonl")]
        self.assertEqual(len(titles), 2)

        app.press("button", "保存同步盘设置")
        app.wait_gone("heading", SETUP_HEADING)

        app.press("toggle", "开启自动同步，当前未开启")
        app.wait_for("toggle", "关闭自动同步，当前已同步", timeout=120)
        aw.wait_until("the tray to read all synced",
                      lambda: True if aw.tray_title(host.process.pid) == "Kestravon：全部已同步"
                      else None)

        # Removing the project from the rail's menu asks first; the answer is yes. While the
        # question is up the page waits on it and its document leaves the tree; the question's
        # default button is the yes, and it takes the key only while the window holds the focus.
        # A pass of the automatic loop can be running at that moment (a loaded machine makes it
        # likelier); the removal then says to wait for the sync, and the user asks again. A
        # question that went away unanswered (the key reached it before it could take keys)
        # leaves the page as it was, and the user asks again too.
        outcomes = []
        for _ in range(5):
            if app.find("heading", SETUP_HEADING) is not None:
                break
            aw.click(app.wait_for("button", lambda name: name.endswith("，" + REPOSITORY)),
                     button=3)
            aw.click(app.wait_for("menuitem", "从列表移除"))
            app.wait_gone("document", timeout=10)
            for _ in range(6):
                aw.focus_window(host.process.pid)
                aw.press_key("Return")
                try:
                    app.wait_for("document", timeout=10)
                    break
                except aw.Timeout:
                    continue
            try:
                outcome = aw.wait_until(
                    "the setup card, the request to wait for the sync or a failure",
                    lambda: ("removed" if app.find("heading", SETUP_HEADING) is not None else
                             "busy" if "同步完成后再移除。" in app.text() else
                             "failed" if "暂时无法移除，请重试。" in app.text() else None),
                    timeout=30)
            except aw.Timeout:
                outcome = "unanswered"
            outcomes.append(outcome)
            if outcome == "removed":
                break
            self.assertNotEqual(outcome, "failed", app.text())
            time.sleep(5)  # the notice can outlive a removal that went through; looked at again
        try:
            app.wait_for("heading", SETUP_HEADING, timeout=1)
        except aw.Timeout as timeout:
            raise aw.Timeout("%s after %s\nthe page read:\n%s" %
                             (timeout, outcomes, app.text())) from None
        self.assertTrue(os.path.isdir(files))

        self.assertEqual(host.close(), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--testhost", required=True)
    parser.add_argument("--fakehub", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


main()
