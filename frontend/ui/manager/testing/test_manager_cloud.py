"""The manager's cloud pages against the loopback cloud test server: the
overview of the signed-in account (and the sign-in hint before), the
private repositories page with the account's repositories in its order,
signing in from the sign-in page (the address handed to the desktop's
browser), removing one cached download from the cache page, and a
repository's versions page, whose change is sent once under its
request id and, after the manager is killed while the server holds the
answer, continued under the same id from the page the next manager opens.
"""
import json
import os
import signal
import ssl
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.environ.get("ORVIK_GUI_FIXTURE", os.path.join(os.path.dirname(__file__), "../../../../tests/gui")))

import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import alive, wait_for  # noqa: E402
from manager_case import ManagerCase  # noqa: E402

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../cloud/testing/cloud_server.py")
WEB = "repo_" + "b" * 32
DB = "repo_" + "a" * 32
FIRST = "ver_" + "1" * 32
SECOND = "ver_" + "2" * 32


class CloudServer:
    """cloud_server.py as a subprocess, ended by its pid."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.process = subprocess.Popen(["/usr/bin/python3", SERVER, folder], stdout=subprocess.PIPE, text=True)
        hello = json.loads(self.process.stdout.readline())
        self.origin = "https://localhost:%d" % hello["port"]
        self.ca_file = hello["ca_file"]
        self.context = ssl.create_default_context(cafile=self.ca_file)

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def control(self, method, path, body=None):
        data = None if method == "GET" else json.dumps(body or {}).encode()
        request = urllib.request.Request(self.origin + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=30) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def paths(self):
        return [entry["path"].split("?")[0] for entry in self.control("GET", "/test/log")]


class ManagerCloud(ManagerCase):
    def setUp(self):
        super().setUp()
        self.server = CloudServer(os.path.join(self.local, "server"))
        self.addCleanup(self.server.stop)
        config = os.path.join(self.desktop.root, "config", "orvik")
        os.makedirs(config, exist_ok=True)
        self.settings_file = os.path.join(config, "cloud.json")
        with open(self.settings_file, "w") as f:
            json.dump({"api_base_url": self.server.origin + "/api/v1",
                       "account_base_url": self.server.origin + "/client/v1", "ca_file": self.server.ca_file}, f)
        self.addCleanup(os.remove, self.settings_file)
        self.server.control("POST", "/test/settings", {"next_poll_ms": 0})

    def sign_in(self):
        pending = self.orvik("login", "--no-wait", "--no-browser", "--request-id", "gui-signin")
        self.assertTrue(pending["ok"], pending)
        self.server.control("POST", "/test/approve", {"user_code": pending["data"]["user_code"]})
        done = self.orvik("login", "--resume", "gui-signin", "--wait")
        self.assertEqual(done["data"]["status"], "signed_in", done)

    def start_manager(self, **env):
        out = subprocess.run([self.exe(), "manager"], env=self.env(**env), capture_output=True, text=True,
                             timeout=120)
        result = json.loads(out.stdout)
        self.assertTrue(result["ok"], result)
        pid = result["data"]["pid"]
        self.pids.append(pid)
        app = self.app = accessible.application(pid)
        accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Cloud")
        return app

    def cloud_menu(self, app, entry):
        button = accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Cloud")
        accessible.click(button)
        accessible.click(accessible.find(app, pyatspi.ROLE_MENU_ITEM, entry))

    def texts(self, app, role):
        found = []
        for node in accessible.find_all(app, role, showing=False):
            try:
                found.append(node.queryText().getText(0, -1))
            except Exception:
                found.append(node.name)
        return found

    def keep(self, wid, name):
        folder = os.environ.get("ORVIK_GUI_SCREENSHOTS", os.path.join(self.desktop.root, "shots"))
        os.makedirs(folder, exist_ok=True)
        return self.desktop.screenshot(wid, os.path.join(folder, name))

    def test_overview_before_and_after_sign_in(self):
        app = self.start_manager()
        # Signed out, the overview fails with the sign-in hint.
        self.cloud_menu(app, "Cloud overview")
        alert, message = accessible.error_box(app, 60)
        self.assertIn("Open the Cloud menu and choose Sign in, then try again.", message)
        accessible.close_error_box(app, alert)

        self.sign_in()
        self.server.control("POST", "/test/holdings", {
            "repositories": [{"id": WEB, "slug": "web", "display_name": "Web servers"}],
            "quota": {"quota_bytes": 10737418240, "used_bytes": 1073741824, "reserved_bytes": 0},
            "tasks": [{"id": "task_" + "c" * 32, "direction": "upload", "stage": "transferring",
                       "completed_bytes": 1073741824, "total_bytes": 4294967296, "revision": 1}]})
        self.cloud_menu(app, "Cloud overview")
        wid = self.desktop.window("OrvikNativeForm", timeout=60)
        wait_for(lambda: "user_1" in self.texts(app, pyatspi.ROLE_TEXT), 30, what="the account line")
        self.keep(wid, "cloud-overview.png")
        values = self.texts(app, pyatspi.ROLE_TEXT)
        for expected in ("plan_free", "1.0 GiB / 10.0 GiB", "4", WEB):
            self.assertIn(expected, values)
        labels = [n.name for n in accessible.find_all(app, pyatspi.ROLE_LABEL, showing=False)]
        self.assertIn("Web servers  \u00b7  web", labels)
        self.assertTrue(any(label.endswith("1.0 GiB / 4.0 GiB") for label in labels), labels)
        # The repositories' section of the overview.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Private repositories"))
        wait_for(lambda: any(n.name == "Web servers  \u00b7  web" for n in accessible.find_all(app, pyatspi.ROLE_LABEL)),
                 what="the repositories section")
        self.keep(wid, "cloud-overview-repositories.png")
        self.desktop.key(wid, "Escape")
        wait_for(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^OrvikNativeForm$"],
                                            env=self.desktop.env(), capture_output=True).stdout.strip(),
                 what="the overview to close")
        for path in ("/api/v1/me", "/api/v1/quota", "/api/v1/repositories", "/api/v1/catalog", "/api/v1/tasks",
                     "/api/v1/trash"):
            self.assertIn(path, self.server.paths())

    def test_repositories_in_the_accounts_order(self):
        self.sign_in()
        self.server.control("POST", "/test/holdings", {
            "repositories": [{"id": WEB, "slug": "web", "display_name": "Web servers"},
                             {"id": DB, "slug": "db", "display_name": "db"}]})
        app = self.start_manager()
        # The first listing's answer is held at the server until the window
        # was seen waiting: meanwhile it still answers (its main loop runs)
        # and takes no input.
        listing = [{"id": WEB, "slug": "web", "display_name": "Web servers"},
                   {"id": DB, "slug": "db", "display_name": "db"}]
        self.server.control("POST", "/test/requests/hold", {"prefix": "", "path": "/api/v1/repositories"})
        self.server.control("POST", "/test/script", {"method": "GET", "path": "/api/v1/repositories", "answers": [
            {"headers": {"Content-Type": "application/json"},
             "body": {"schema_version": 1, "ok": True, "request_id": "$REQUEST_ID",
                      "observed_at": "2026-01-01T00:00:00Z", "operation_state": "completed", "error": None,
                      "data": {"repositories": listing, "next_cursor": None}}}]})
        self.cloud_menu(app, "Private repositories")
        cloud = accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Cloud")
        wait_for(lambda: not cloud.getState().contains(pyatspi.STATE_SENSITIVE), 20, what="the window to wait")
        self.assertFalse(accessible.find_all(app, name="Private repositories", role=pyatspi.ROLE_FRAME))
        self.assertEqual(self.server.control("POST", "/test/requests/release")["held"], 1)
        wid = self.desktop.window("OrvikNativeList", timeout=60)
        self.assertTrue(cloud.getState().contains(pyatspi.STATE_SENSITIVE))
        cells = wait_for(lambda: [n.name for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL)] or None, 30,
                         what="the repository rows")
        self.assertEqual(cells, ["Web servers", "web", WEB, "db", "db", DB])
        headers = [n.name for n in accessible.find_all(app, pyatspi.ROLE_TABLE_COLUMN_HEADER)]
        if headers:
            self.assertEqual(headers, ["Name", "Repository address", "ID"])
        # The page's own buttons (the manager window has a Refresh of its own).
        page = wait_for(lambda: ([n for n in accessible.find_all(app, name="Private repositories")
                                  if n.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG)] or [None])[0],
                        what="the page window")
        buttons = {n.name: n for n in accessible.find_all(page, pyatspi.ROLE_PUSH_BUTTON)}
        for button in ("Versions", "Details", "Refresh"):
            self.assertIn(button, buttons)
        self.keep(wid, "cloud-repositories.png")
        self.assertEqual(self.server.paths().count("/api/v1/repositories"), 1)
        accessible.click(buttons["Refresh"])
        wait_for(lambda: self.server.paths().count("/api/v1/repositories") == 2, 30, what="the second listing")
        self.desktop.key(self.desktop.window("OrvikNativeList", timeout=60), "Escape")

    def exe(self):
        return os.environ["ORVIK_EXE"]

    # -- sign-in

    def test_signing_in_from_the_page(self):
        # The desktop's browser is a script that fetches the address it gets.
        opened = os.path.join(self.local, "opened.txt")
        browser = os.path.join(self.local, "browser.sh")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\ncurl -s --cacert '%s' \"$1\" > /dev/null\n"
                    % (opened, self.server.ca_file))
        os.chmod(browser, 0o700)
        app = self.start_manager(BROWSER=browser)
        self.cloud_menu(app, "Sign in")
        page = self.page(app, "Sign in")
        wid = self.desktop.window("OrvikNativeList", timeout=60)
        cells = wait_for(lambda: [n.name for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL)] or None, 30,
                         what="the sign-in rows")
        self.assertEqual(cells[0:2], ["Status", "pending"])
        self.assertEqual(cells[2], "Activation code")
        code = cells[3]
        self.assertRegex(code, r"^[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}$")
        self.assertTrue(cells[5])  # the expiry
        self.keep(wid, "cloud-sign-in.png")
        # The sign-in page opens in the browser, which fetches it.
        self.press(page, "Open sign-in page")
        wait_for(lambda: os.path.exists(opened), 60, what="the browser")
        with open(opened) as f:
            self.assertEqual(f.read().strip(), self.server.origin + "/device?user_code=" + code)
        wait_for(lambda: "/device" in self.server.paths(), 30, what="the page fetched")
        # Approved at the server, the check shows the account signed in and
        # leaves only Details.
        self.server.control("POST", "/test/approve", {"user_code": code})
        self.press("Sign in", "Continue sign-in")
        wait_for(lambda: "signed_in" in [n.name for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL)], 60,
                 what="signed in")
        page = self.page(app, "Sign in")
        buttons = {b.name.replace("_", ""): b for b in accessible.find_all(page, pyatspi.ROLE_PUSH_BUTTON)}
        for name in ("Open sign-in page", "Continue sign-in", "Cancel sign-in"):
            self.assertFalse(buttons[name].getState().contains(pyatspi.STATE_SENSITIVE), name)
        self.assertTrue(buttons["Details"].getState().contains(pyatspi.STATE_SENSITIVE))
        self.keep(self.desktop.window("OrvikNativeList", timeout=60), "cloud-signed-in.png")
        self.desktop.key(self.desktop.window("OrvikNativeList", timeout=60), "Escape")
        status = self.orvik("cloud", "account")
        self.assertTrue(status["ok"], status)

    # -- the cache page

    def test_removing_a_cached_download(self):
        self.sign_in()
        caches = {}
        for label, byte in (("v1", "1"), ("v2", "2")):
            source = os.path.join(self.local, label + ".img")
            with open(source, "w") as f:
                f.write(byte * 65536)
            self.server.control("POST", "/test/version", {
                "namespace": "private", "repository": "web", "label": label,
                "recipe": {"guest_arch": "x86_64",
                           "assets": [{"id": "disk0", "kind": "disk", "format": "raw", "file": source}]}})
            pulled = self.orvik("cloud", "pull", "cloud://web:" + label)
            self.assertTrue(pulled["ok"], pulled)
        listed = self.orvik("cloud", "cache", "list")
        for cache in listed["data"]["caches"]:
            caches[cache["selector"]] = cache["cache_id"]
        folders = {}
        for folder, names, _ in os.walk(self.local):
            for name in names:
                if name in caches.values():
                    folders[name] = os.path.join(folder, name)
        self.assertEqual(set(folders), set(caches.values()))
        app = self.start_manager()
        self.cloud_menu(app, "Local cache")
        page = self.page(app, "Local cache")
        cells = wait_for(lambda: [n.name for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL)] or None, 30,
                         what="the caches")
        self.assertIn(caches["v1"], cells)
        self.assertIn("v2", cells)
        self.keep(self.desktop.window("OrvikNativeList", timeout=60), "cloud-cache.png")
        self.select(app, caches["v1"])
        self.press(page, "Remove cache")
        review = self.page(app, "Review before continuing")
        texts = self.texts(review, pyatspi.ROLE_TEXT)
        self.assertTrue(any(caches["v1"] in t for t in texts), texts)
        self.press(review, "Continue")
        wait_for(lambda: not os.path.exists(folders[caches["v1"]]), 60, what="the cache removed")
        wait_for(lambda: any(n.name == "Operation completed." for n in accessible.find_all(app, pyatspi.ROLE_LABEL)),
                 60, what="the completion notice")
        self.assertTrue(os.path.isdir(folders[caches["v2"]]))
        self.assertEqual(subprocess.run(["ls", folders[caches["v1"]]], capture_output=True).returncode, 2)
        cells = [n.name for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL)]
        self.assertNotIn(caches["v1"], cells)
        self.keep(self.desktop.window("OrvikNativeList", timeout=60), "cloud-cache-removed.png")
        self.desktop.key(self.desktop.window("OrvikNativeList", timeout=60), "Escape")

    # -- the run form's network choice

    def test_the_run_forms_network_choice_needs_the_download_first(self):
        app = self.start_manager()
        self.cloud_menu(app, "Run image")
        form = self.page(app, "Run image")
        wid = self.desktop.window("OrvikNativeForm", timeout=60)
        editable = wait_for(lambda: [t for t in accessible.find_all(form, pyatspi.ROLE_TEXT)
                                     if t.getState().contains(pyatspi.STATE_EDITABLE)] or None, 30,
                            what="the form's edits")
        accessible.set_text(editable[0], "cloud://web:v1")
        combos = lambda: accessible.find_all(form, pyatspi.ROLE_COMBO_BOX, showing=False)
        networks = wait_for(lambda: [c for c in combos() if c.name == "Choose destination networks"] or None, 30,
                            what="the network choice")[0]
        networks.querySelection().selectChild(1)  # "on"
        self.press(form, "Run image")
        # The mapping page reads the image offline: nothing downloaded yet.
        shown = wait_for(lambda: [t for t in self.texts(app, pyatspi.ROLE_TEXT) if "CACHE_REQUIRED" in t] or None, 60,
                         what="the mapping step's answer")
        self.assertIn("Download this version first, then return to Run to choose its networks.", shown[0])
        self.keep(self.desktop.window("OrvikNativeForm", timeout=60), "cloud-run-networks.png")
        self.desktop.key(self.desktop.window("OrvikNativeForm", timeout=60), "Escape")
        # Back on the form (its choice is off again, as the headless tests check).
        wait_for(lambda: [c for c in accessible.find_all(app, pyatspi.ROLE_COMBO_BOX, showing=False)
                          if c.name == "Choose destination networks"], 30, what="the form again")
        self.desktop.key(self.desktop.window("OrvikNativeForm", timeout=60), "Escape")

    # -- the versions page

    def page(self, app, title):
        """The list or form window of that title (the manager has windows of its own)."""
        return wait_for(lambda: ([n for n in accessible.find_all(app, name=title)
                                  if n.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG)] or [None])[0],
                        60, what="the page " + title)

    def select(self, app, text):
        """Clicks the table cell showing the text."""
        cell = wait_for(lambda: ([n for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL) if n.name == text]
                                 or [None])[0], 60, what="the cell " + text)
        x, y, w, h = accessible.extents(cell)
        self.desktop.click(x + w // 2, y + h // 2)

    def press(self, node, name):
        """Presses the button of the window `node`, or of the window of that
        title showing now (a page is shown again after each choice)."""
        def find():
            windows = [node] if not isinstance(node, str) else [
                n for n in accessible.find_all(self.app, name=node)
                if n.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG)]
            for window in windows:
                for b in accessible.find_all(window, pyatspi.ROLE_PUSH_BUTTON):
                    if b.name.replace("_", "") == name:
                        return b
            return None
        button = wait_for(find, 60, what="the button " + name)
        wait_for(lambda: button.getState().contains(pyatspi.STATE_SENSITIVE), 30, what=name + " enabled")
        accessible.click(button)

    def changes(self):
        return self.server.control("GET", "/test/pages/version_changes")

    def journal(self):
        for folder, _, files in os.walk(self.local):
            if "gui-pending-cloud-versions.json" in files:
                with open(os.path.join(folder, "gui-pending-cloud-versions.json")) as f:
                    return json.load(f)
        return None

    def open_versions(self, app):
        self.cloud_menu(app, "Private repositories")
        repositories = self.page(app, "Private repositories")
        self.select(app, "Web servers")
        self.press(repositories, "Versions")

    def test_a_version_change_is_sent_once_and_continued_after_a_kill(self):
        self.sign_in()
        self.server.control("POST", "/test/holdings", {
            "repositories": [{"id": WEB, "slug": "web", "display_name": "Web servers"}],
            "versions": [{"id": FIRST, "repository_id": WEB, "state": "active", "revision": 1, "label": "v1",
                          "stored_bytes": 1536},
                         {"id": SECOND, "repository_id": WEB, "state": "active", "revision": 1, "label": "v2",
                          "stored_bytes": 2048}]})
        self.server.control("POST", "/test/pages/version_changes", {"replay": True})
        app = self.start_manager()
        self.open_versions(app)
        versions = self.page(app, "Versions")
        wid = self.desktop.window("OrvikNativeList", timeout=60)
        cells = wait_for(lambda: [n.name for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL)] or None, 30,
                         what="the version rows")
        self.assertEqual(cells, ["v1", "active", "1.5 KiB", FIRST, "v2", "active", "2.0 KiB", SECOND])
        self.keep(wid, "cloud-versions.png")
        # Move to trash: the plan is shown before anything is sent.
        self.select(app, "v1")
        self.press(versions, "Move to trash")
        review = self.page(app, "Review before continuing")
        texts = self.texts(review, pyatspi.ROLE_TEXT)
        self.assertTrue(any("release_" in t and FIRST in t for t in texts), texts)
        self.keep(self.desktop.window("OrvikNativeForm", timeout=60), "cloud-version-plan.png")
        self.assertEqual(self.changes()["requests"], [])
        self.press(review, "Continue")
        wait_for(lambda: len(self.changes()["requests"]) == 1, 60, what="the change")
        request = self.changes()["requests"][0]
        self.assertRegex(request["request_id"], r"^[0-9a-f]{32}$")
        self.assertEqual(request["path"], "/api/v1/versions/%s/delete" % FIRST)
        wait_for(lambda: any(n.name == "Operation completed." for n in accessible.find_all(app, pyatspi.ROLE_LABEL)),
                 60, what="the completion notice")
        wait_for(lambda: [n.name for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL)][:1] == ["v2"], 30,
                 what="the listing without v1")
        self.keep(self.desktop.window("OrvikNativeList", timeout=60), "cloud-versions-done.png")
        self.assertTrue(self.journal()["resolved"])

        # The next change's answer is held; the manager is killed meanwhile.
        self.server.control("POST", "/test/pages/version_changes", {"hold_ms": 120000})
        versions = self.page(app, "Versions")
        self.select(app, "v2")
        self.press(versions, "Move to trash")
        self.press(self.page(app, "Review before continuing"), "Continue")
        wait_for(lambda: len(self.changes()["requests"]) == 2, 60, what="the held change")
        held = self.changes()["requests"][1]["request_id"]
        os.kill(self.pids[-1], signal.SIGKILL)
        wait_for(lambda: not alive(self.pids[-1]), 20, what="the manager to end")
        record = self.journal()
        self.assertEqual((record["request_id"], record["resolved"]), (held, False))

        # The next manager's versions page opens on the pending request;
        # continuing sends the same change under the same id.
        self.server.control("POST", "/test/pages/version_changes", {"hold_ms": 0})
        app = self.start_manager()
        self.open_versions(app)
        pending = self.page(app, "Check original request")
        cells = wait_for(lambda: [n.name for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL)] or None, 30,
                         what="the pending row")
        self.assertEqual(cells, ["delete", SECOND, held])
        self.keep(self.desktop.window("OrvikNativeList", timeout=60), "cloud-versions-pending.png")
        self.press(pending, "Continue original request")
        question = wait_for(lambda: ([a for a in accessible.find_all(app, pyatspi.ROLE_ALERT)] or [None])[0], 60,
                            what="the question")
        self.press(question, "Yes")
        wait_for(lambda: len(self.changes()["requests"]) == 3, 60, what="the continued change")
        requests = self.changes()["requests"]
        self.assertEqual(requests[2], requests[1])
        self.assertEqual(len(self.changes()["changes"]), 2)
        wait_for(lambda: self.journal()["resolved"], 30, what="the record to resolve")
        self.page(app, "Versions")
        wait_for(lambda: not [n for n in accessible.find_all(app, pyatspi.ROLE_TABLE_CELL)
                              if n.name in (FIRST, SECOND)], 30, what="an empty listing")
        self.keep(self.desktop.window("OrvikNativeList", timeout=60), "cloud-versions-continued.png")
        self.desktop.key(self.desktop.window("OrvikNativeList", timeout=60), "Escape")


if __name__ == "__main__":
    import unittest
    unittest.main()
