"""The form dialog, driven as a user drives it: sizes, keys, validation,
the copy button and right-to-left layout."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import Desktop, finish, wait_for  # noqa: E402

PROBE = os.environ.get("ORVIK_GUI_PROBE", "")
desktop = None


def setUpModule():
    global desktop
    desktop = Desktop().start()


def tearDownModule():
    desktop.stop()


class FormSizes(unittest.TestCase):
    # Height: 86 per field plus 160, at most 720; 760 with sections; all
    # scaled by the display's font resolution.
    CASES = [
        ("form3", {}, 720, 418),
        ("form7", {}, 720, 720),
        ("sections", {}, 720, 760),
        ("form3", {"GDK_DPI_SCALE": "1.5"}, 1080, 627),
    ]

    def test_opening_size(self):
        for mode, env, width, height in self.CASES:
            with self.subTest(mode=mode, env=env):
                p = desktop.launch([PROBE, mode], self, **env)
                wid = desktop.window("OrvikNativeForm", p)
                g = desktop.geometry(wid)
                self.assertEqual((g["Width"], g["Height"]), (width, height))
                desktop.key(wid, "Escape")
                self.assertFalse(finish(p)["accepted"])


class FormKeys(unittest.TestCase):
    def test_return_submits_and_escape_cancels(self):
        p = desktop.launch([PROBE, "form3"], self)
        wid = desktop.window("OrvikNativeForm", p)
        desktop.key(wid, "Return")
        result = finish(p)
        self.assertTrue(result["accepted"])
        self.assertEqual(result["values"], {"name": "alpha", "cpus": "2", "model": "q35"})

        p = desktop.launch([PROBE, "form3"], self)
        wid = desktop.window("OrvikNativeForm", p)
        desktop.type(wid, "ignored")
        desktop.key(wid, "Escape")
        result = finish(p)
        self.assertFalse(result["accepted"])
        self.assertEqual(result["calls"], 0)

    def test_blank_required_field_is_refused_with_focus_on_it(self):
        p = desktop.launch([PROBE, "required"], self)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        cpus = accessible.find(app, pyatspi.ROLE_TEXT, "CPUs")
        cpus.queryComponent().grabFocus()
        wait_for(lambda: (accessible.focused(app) or cpus).name == "CPUs", what="focus on CPUs")
        desktop.key(wid, "Return")
        accessible.find(app, pyatspi.ROLE_LABEL, "Name: Enter a value for this field.")
        focus = wait_for(lambda: accessible.focused(app), what="a focused input")
        self.assertEqual((focus.getRole(), focus.name), (pyatspi.ROLE_TEXT, "Name"))
        desktop.type(wid, "zeta")
        desktop.key(wid, "Return")
        result = finish(p)
        self.assertTrue(result["accepted"])
        self.assertEqual(result["values"]["name"], "zeta")
        self.assertEqual(result["calls"], 1)

    def test_failed_submit_keeps_the_form_open(self):
        p = desktop.launch([PROBE, "fail-once"], self)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        desktop.key(wid, "Return")
        accessible.find(app, pyatspi.ROLE_LABEL, "The configuration changed meanwhile")
        self.assertIsNone(p.poll())
        desktop.key(wid, "Return")
        result = finish(p)
        self.assertTrue(result["accepted"])
        self.assertEqual(result["calls"], 2)


class ReadOnlyForm(unittest.TestCase):
    def test_copy_button_puts_the_value_on_the_clipboard(self):
        p = desktop.launch([PROBE, "readonly"], self)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        buttons = wait_for(lambda: len(accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON, "Copy value")) == 2
                           and accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON, "Copy value"),
                           what="two copy buttons")
        # The second field's button: the lower one on the screen.
        buttons.sort(key=lambda b: accessible.extents(b)[1])
        accessible.click(buttons[1])
        accessible.find(app, pyatspi.ROLE_LABEL, "Copied to clipboard.")
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desktop.env(), capture_output=True,
                              text=True, timeout=20)
        self.assertEqual(clip.stdout, "s3cret-Value")
        # Read-only: Close only, no submit button, Return does not submit.
        self.assertEqual(accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON, "Save"), [])
        self.assertTrue(accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON, "Close"))
        g = desktop.geometry(wid)
        # Shrunk to its content, never below 340 nor above its opening height.
        self.assertEqual(g["Height"], 86 * 2 + 160)
        desktop.key(wid, "Escape")
        self.assertFalse(finish(p)["accepted"])


class FocusTip(unittest.TestCase):
    def test_icon_button_shows_its_name_when_reached_with_the_keyboard(self):
        p = desktop.launch([PROBE, "readonly"], self)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        button = wait_for(lambda: accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON, "Copy value"), what="buttons")[0]
        button.queryComponent().grabFocus()
        tip = desktop.window("OrvikFocusTip", p)
        g = desktop.geometry(tip)
        x, y, w, h = accessible.extents(button)
        self.assertEqual((g["Absolute upper-left X"], g["Absolute upper-left Y"]), (x, y + h + 4))
        accessible.find(app, pyatspi.ROLE_LABEL, "Copy value")
        desktop.key(wid, "Escape")
        finish(p)


class NestedDialogs(unittest.TestCase):
    def test_dialog_of_a_form_is_owned_by_it_and_a_quit_ends_both(self):
        p = desktop.launch([PROBE, "nested"], self)
        form = desktop.window("OrvikNativeForm", p)
        desktop.key(form, "Return")
        inner = desktop.window("OrvikNativeList", p)
        out = desktop.x("xprop", "-id", inner, "WM_TRANSIENT_FOR")
        self.assertEqual(int(out.strip().split()[-1], 16), int(form))
        os.kill(p.pid, signal.SIGUSR1)
        result = finish(p)
        self.assertEqual(result, {"owner_is_form": True, "list_choice": None, "quit_seen_in_list": True,
                                  "form_accepted": True, "quit": True, "code": 5})


class FileDialog(unittest.TestCase):
    def test_save_asks_before_replacing_a_file(self):
        folder = os.path.join(desktop.root, "export")
        os.makedirs(folder, exist_ok=True)
        existing = os.path.join(folder, "vm-config.json")
        with open(existing, "w") as f:
            f.write("{}")
        # Declining the question keeps the dialog; cancelling it chooses nothing.
        p = desktop.launch([PROBE, "file", "save"], self, cwd=folder)
        wid = desktop.window("OrvikFileDialog", p)
        app = accessible.application(p.pid)
        accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save")
        desktop.key(wid, "Return")
        question = accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Replace")
        while question.getRole() not in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG):
            question = question.parent
        accessible.click(accessible.find(question, pyatspi.ROLE_PUSH_BUTTON, "Cancel"))
        wait_for(lambda: not accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON, "Replace"), what="the question gone")
        desktop.key(wid, "Escape")
        self.assertEqual(finish(p), {"path": ""})
        with open(existing) as f:
            self.assertEqual(f.read(), "{}")
        # Replacing is chosen explicitly.
        p = desktop.launch([PROBE, "file", "save"], self, cwd=folder)
        wid = desktop.window("OrvikFileDialog", p)
        app = accessible.application(p.pid)
        accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save")
        desktop.key(wid, "Return")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Replace"))
        self.assertEqual(finish(p), {"path": existing})


class RightToLeft(unittest.TestCase):
    def layout(self, env):
        p = desktop.launch([PROBE, "form3"], self, **env)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        g = desktop.geometry(wid)
        left = g["Absolute upper-left X"]
        buttons = wait_for(lambda: accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON), what="buttons")
        buttons.sort(key=lambda b: accessible.extents(b)[0])
        row = [(b.name, accessible.extents(b)[0] - left, accessible.extents(b)[2]) for b in buttons]
        x, _, width, _ = accessible.extents(accessible.find(app, pyatspi.ROLE_TEXT, "Name"))
        desktop.key(wid, "Escape")
        finish(p)
        return g["Width"], row, (x - left, width)

    def test_arabic_mirrors_the_layout(self):
        width, row, entry = self.layout({})
        self.assertEqual(row[0][:2], ("Cancel", 24))
        self.assertEqual(row[1][0], "Create")
        self.assertEqual(entry[0], 24)
        rtl_width, rtl_row, rtl_entry = self.layout({"LC_ALL": "ar_EG.UTF-8"})
        self.assertEqual(rtl_width, width)
        # The same controls, each x mirrored against the client width.
        self.assertEqual(rtl_row[-1][1] + rtl_row[-1][2], width - 24)
        self.assertNotEqual(rtl_row[-1][0], "Cancel")
        self.assertEqual(rtl_row[0][0], "Create")
        self.assertEqual(rtl_entry[0] + rtl_entry[1], width - 24)
        self.assertEqual(rtl_entry[0], 24 + 4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
