"""The list dialog: sizes, Escape, double click and the action rule."""
import os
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


class CompactPage(unittest.TestCase):
    def test_opens_360_high_and_escape_gives_no_choice(self):
        p = desktop.launch([PROBE, "list-compact"], self)
        wid = desktop.window("OrvikNativeList", p)
        g = desktop.geometry(wid)
        self.assertEqual((g["Width"], g["Height"]), (900, 360))
        app = accessible.application(p.pid)
        # No rows: the empty text shows and the actions that need a row are off.
        accessible.find(app, pyatspi.ROLE_LABEL, "There is nothing here yet.")
        buttons = {b.name: b for b in accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON)}
        self.assertEqual(set(buttons), {"Add", "Edit", "Remove", "Close"})
        self.assertTrue(buttons["Add"].getState().contains(pyatspi.STATE_SENSITIVE))
        self.assertFalse(buttons["Edit"].getState().contains(pyatspi.STATE_SENSITIVE))
        desktop.key(wid, "Escape")
        self.assertIsNone(finish(p)["choice"])


class RowsPage(unittest.TestCase):
    def cell(self, app, text):
        return accessible.find(app, pyatspi.ROLE_TABLE_CELL, text)

    def test_double_click_runs_the_primary_action(self):
        p = desktop.launch([PROBE, "list-rows"], self)
        wid = desktop.window("OrvikNativeList", p)
        g = desktop.geometry(wid)
        self.assertEqual((g["Width"], g["Height"]), (1060, 680))
        app = accessible.application(p.pid)
        x, y, w, h = accessible.extents(self.cell(app, "gamma"))
        desktop.click(x + w // 2, y + h // 2, 2)
        self.assertEqual(finish(p)["choice"], {"action": "open", "row": "vm-c"})

    def test_buttons_follow_the_selection_and_close_gives_nothing(self):
        p = desktop.launch([PROBE, "list-rows"], self)
        wid = desktop.window("OrvikNativeList", p)
        app = accessible.application(p.pid)

        def sensitive(name):
            return accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, name).getState().contains(pyatspi.STATE_SENSITIVE)

        # "beta" starts selected: Start applies to beta and gamma only.
        wait_for(lambda: sensitive("Start"), what="Start enabled on beta")
        x, y, w, h = accessible.extents(self.cell(app, "alpha"))
        desktop.click(x + w // 2, y + h // 2)
        wait_for(lambda: not sensitive("Start"), what="Start disabled on alpha")
        self.assertTrue(sensitive("Open"))
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Close"))
        self.assertIsNone(finish(p)["choice"])

    def test_action_button_returns_its_choice(self):
        p = desktop.launch([PROBE, "list-rows"], self)
        desktop.window("OrvikNativeList", p)
        app = accessible.application(p.pid)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Start"))
        self.assertEqual(finish(p)["choice"], {"action": "start", "row": "vm-b"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
