"""The review question, the web address opener and the Web access dialog."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import Desktop, finish, wait_for  # noqa: E402

PROBE = os.environ.get("ORVIK_GUI_PROBE", "")
ORVIK = os.environ.get("ORVIK_EXE", "")
desktop = None


def setUpModule():
    global desktop
    desktop = Desktop().start()


def tearDownModule():
    desktop.stop()


class Opener(unittest.TestCase):
    def recorded(self):
        if not os.path.exists(desktop.browser_log):
            return []
        with open(desktop.browser_log) as f:
            return f.read().splitlines()

    def test_web_addresses_reach_the_browser_others_fail(self):
        if os.path.exists(desktop.browser_log):
            os.remove(desktop.browser_log)
        address = "https://example.test/guide?a=1&b=$(touch${IFS}x);ls|cat"
        self.assertEqual(finish(desktop.launch([PROBE, "open", address], self)), {"ok": True})
        self.assertEqual(self.recorded(), [address])
        for bad in ("ftp://example.test/", "file:///etc/passwd", "--help", "https://a b"):
            with self.subTest(bad):
                self.assertEqual(finish(desktop.launch([PROBE, "open", bad], self)),
                                 {"ok": False, "code": "OPEN_FAILED"})
        self.assertEqual(self.recorded(), [address])
        # A browser that fails at once is the opener's failure.
        result = finish(desktop.launch([PROBE, "open", "http://example.test/"], self, BROWSER="false"))
        self.assertEqual(result, {"ok": False, "code": "OPEN_FAILED"})


class ErrorBox(unittest.TestCase):
    def explain(self, data, *more):
        f = tempfile.NamedTemporaryFile("wb", delete=False, dir=desktop.root, suffix=".txt")
        f.write(data)
        f.close()
        return desktop.launch([PROBE, "explain", f.name, *more], self)

    def test_box_shows_the_text_and_returns_when_closed(self):
        # A text that is not UTF-8 (a path from another process) shows
        # replaced rather than leaving the failure unreported.
        cases = [(b"Cannot open the disk", "Cannot open the disk"),
                 (b"Bad path /tmp/\xff\xfe.img", "Bad path /tmp/\ufffd\ufffd.img")]
        for data, shown in cases:
            with self.subTest(shown=shown):
                p = self.explain(data)
                wid = desktop.window("OrvikMessage", p)
                self.assertEqual(desktop.x("xdotool", "getwindowname", wid).strip(), "orvik")
                app = accessible.application(p.pid)
                alert, message = accessible.error_box(app)
                self.assertEqual(message, shown)
                self.assertIsNone(p.poll())
                accessible.close_error_box(app, alert)
                self.assertEqual(finish(p), {"returned": True})

    def test_box_is_owned_by_the_window(self):
        p = self.explain(b"Failed", "owned")
        owner = desktop.window("OrvikExplainOwner", p)
        box = desktop.window("OrvikMessage", p)
        self.assertIn(hex(int(owner)), desktop.x("xprop", "-id", box, "WM_TRANSIENT_FOR"))
        desktop.key(box, "Return")
        self.assertEqual(finish(p), {"returned": True})


class Review(unittest.TestCase):
    def review(self, text):
        f = tempfile.NamedTemporaryFile("w", delete=False, dir=desktop.root, suffix=".txt")
        f.write(text)
        f.close()
        return desktop.launch([PROBE, "review", f.name], self)

    def test_short_review_is_a_question_defaulting_to_no(self):
        p = self.review("Delete the image?\nIt cannot be restored.")
        wid = desktop.window("OrvikMessage", p)
        app = accessible.application(p.pid)
        accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Yes")
        desktop.key(wid, "Return")
        self.assertEqual(finish(p), {"short": True, "result": False})

        p = self.review("Delete the image?")
        desktop.window("OrvikMessage", p)
        app = accessible.application(p.pid)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Yes"))
        self.assertEqual(finish(p), {"short": True, "result": True})

    def test_long_review_is_a_form_with_continue(self):
        text = "\n".join("line %d of the plan" % i for i in range(12))
        p = self.review(text)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        review = accessible.find(app, pyatspi.ROLE_TEXT, "Details")
        self.assertEqual(review.queryText().getText(0, -1), text)
        self.assertFalse(review.getState().contains(pyatspi.STATE_EDITABLE))
        desktop.key(wid, "Escape")
        self.assertEqual(finish(p), {"short": False, "result": False})

        p = self.review(text)
        desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Continue"))
        self.assertEqual(finish(p), {"short": False, "result": True})


class ProductPages(unittest.TestCase):
    def test_website_without_an_address_shows_open_failed_and_runs_no_browser(self):
        if os.path.exists(desktop.browser_log):
            os.remove(desktop.browser_log)
        p = desktop.launch([PROBE, "product", "about"], self)
        wid = desktop.window("OrvikProductDialog", p)
        app = accessible.application(p.pid)
        box = accessible.find(app, pyatspi.ROLE_TEXT)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Website"))
        failed = "Could not open the website. You can copy its address above."
        wait_for(lambda: box.queryText().getText(0, -1).endswith("\n\n" + failed), what="the open_failed text")
        self.assertFalse(os.path.exists(desktop.browser_log))
        desktop.key(wid, "Escape")
        finish(p)

    def test_user_guide_has_no_website_button(self):
        p = desktop.launch([PROBE, "product", "user_guide"], self)
        wid = desktop.window("OrvikProductDialog", p)
        app = accessible.application(p.pid)
        accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Close")
        self.assertEqual(accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON, "Website"), [])
        g = desktop.geometry(wid)
        self.assertEqual((g["Width"], g["Height"]), (760, 680))
        desktop.key(wid, "Escape")
        finish(p)


class ProductTexts(unittest.TestCase):
    """The product pages with the texts of the product panel, the commands
    through the built executable."""

    def text_of(self, which):
        p = desktop.launch([PROBE, "product", which], self, ORVIK_EXE=ORVIK)
        wid = desktop.window("OrvikProductDialog", p)
        app = accessible.application(p.pid)
        box = accessible.find(app, pyatspi.ROLE_TEXT)
        text = wait_for(lambda: box.queryText().getText(0, -1), what="the page text")
        desktop.key(wid, "Escape")
        finish(p)
        return text

    def test_about_and_user_guide(self):
        version = json.loads(subprocess.run([ORVIK, "version"], capture_output=True, text=True,
                                            env=desktop.env()).stdout)["data"]["version"]
        about = self.text_of("about")
        self.assertTrue(about.startswith("orvik " + version + "\n\nDeveloped by: Taveron LLC\n"), about)
        self.assertNotIn("executable", about)
        self.assertNotIn(ORVIK, about)
        guide = self.text_of("user_guide")
        self.assertTrue(guide.startswith("Create a VM, attach installation media, then start it."), guide[:200])
        self.assertIn("# orvik Complete Command-Line Manual", guide)

    def test_application_tools_open_the_tools_panel(self):
        root = os.path.join(desktop.root, "tools-root")
        p = desktop.launch([PROBE, "product", "application_tools", root], self, ORVIK_EXE=ORVIK)
        wid = desktop.window("OrvikNativeList", p)
        app = accessible.application(p.pid)
        accessible.find(app, pyatspi.ROLE_LABEL, root)
        table = accessible.find(app, pyatspi.ROLE_TABLE).queryTable()
        rows = [table.getAccessibleAt(r, 0).name for r in range(table.nRows)]
        self.assertEqual(rows, ["Host diagnostics", "Hardware capabilities", "Machine presets",
                                "Compatibility evidence", "Original request", "Linux network service"])
        desktop.key(wid, "Escape")
        self.assertEqual(finish(p), {})


class WebAccess(unittest.TestCase):
    STATUS = '{"state": "running", "urls": ["https://127.0.0.1:8443/", "https://192.0.2.7:8443/"], ' \
             '"certificate_sha256": "AB:CD:EF:01"}'

    def clipboard(self):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desktop.env(), capture_output=True,
                              text=True, timeout=20).stdout

    def test_password_is_masked_copied_and_kept_when_the_reset_fails(self):
        status = os.path.join(desktop.root, "status.json")
        with open(status, "w") as f:
            f.write(self.STATUS)
        root = os.path.join(desktop.root, "data-root")
        p = desktop.launch([PROBE, "web-access", status, "Pa55-word", root], self,
                           ORVIK_EXE=os.environ.get("ORVIK_EXE"))
        wid = desktop.window("OrvikWebAccess", p)
        app = accessible.application(p.pid)
        box = accessible.find(app, pyatspi.ROLE_PASSWORD_TEXT, "Password")
        shown = box.queryText().getText(0, -1)
        self.assertNotIn("Pa55", shown)
        self.assertEqual(len(shown), len("Pa55-word"))
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Copy password"))
        accessible.find(app, pyatspi.ROLE_LABEL, "Copied to clipboard.")
        self.assertEqual(self.clipboard(), "Pa55-word")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Copy address"))
        wait_for(lambda: self.clipboard() == "https://127.0.0.1:8443/", what="the address on the clipboard")
        # Reset: the question, then the command's own error in the status line.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Reset Web password"))
        desktop.window("OrvikMessage", p)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Yes"))
        accessible.find(app, pyatspi.ROLE_LABEL, "Enable Web access first")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Copy password"))
        wait_for(lambda: self.clipboard() == "Pa55-word", what="the old password kept")
        desktop.key(wid, "Escape")
        finish(p)

    def test_reset_replaces_the_password_and_masks_it_again(self):
        status = os.path.join(desktop.root, "status.json")
        with open(status, "w") as f:
            f.write(self.STATUS)
        p = desktop.launch([PROBE, "web-access", status, "Pa55-word"], self, ORVIK_PROBE_NEW_PASSWORD="N3w-pass")
        wid = desktop.window("OrvikWebAccess", p)
        app = accessible.application(p.pid)
        box = accessible.find(app, pyatspi.ROLE_PASSWORD_TEXT, "Password")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Show password"))
        accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Hide password")
        wait_for(lambda: box.queryText().getText(0, -1) == "Pa55-word", what="the password in clear")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Reset Web password"))
        desktop.window("OrvikMessage", p)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Yes"))
        accessible.find(app, pyatspi.ROLE_LABEL, "Completed")
        accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Show password")
        shown = box.queryText().getText(0, -1)
        self.assertEqual(len(shown), len("N3w-pass"))
        self.assertNotIn("N3w", shown)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Copy password"))
        wait_for(lambda: self.clipboard() == "N3w-pass", what="the new password on the clipboard")
        desktop.key(wid, "Escape")
        finish(p)

    def test_dialog_grows_with_the_text_size(self):
        status = os.path.join(desktop.root, "status.json")
        with open(status, "w") as f:
            f.write('{"state": "running", "urls": []}')
        try:
            for factor, height in (("1.0", 600), ("2.5", 937)):
                desktop.settings({"org/gnome/desktop/interface": {"text-scaling-factor": factor}})
                p = desktop.launch([PROBE, "web-access", status, "pw"], self)
                wid = desktop.window("OrvikWebAccess", p)
                self.assertEqual(desktop.geometry(wid)["Height"], height)
                app = accessible.application(p.pid)
                # Without addresses there is nothing to copy or open.
                for name in ("Copy address", "Open in web browser"):
                    button = accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, name)
                    self.assertFalse(button.getState().contains(pyatspi.STATE_SENSITIVE))
                desktop.key(wid, "Escape")
                finish(p)
        finally:
            desktop.settings({})


if __name__ == "__main__":
    unittest.main(verbosity=2)
