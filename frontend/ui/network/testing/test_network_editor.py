"""The network editor opened from the manager window: the machine page's
column headers and buttons read through AT-SPI, and "Add adapter" driven
with xdotool to a saved adapter that a second process lists.
"""
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ.get("ORVIK_GUI_FIXTURE", os.path.join(os.path.dirname(__file__), "../../../../tests/gui")))

import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import Desktop, alive, wait_for  # noqa: E402

EXE = os.environ["ORVIK_EXE"]
ARTEFACTS = os.environ.get("ORVIK_GUI_ARTEFACTS", os.getcwd())


class NetworkEditorWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().start()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()

    def orvik(self, *words):
        out = subprocess.run([EXE, *words], env=self.desktop.env(), capture_output=True, text=True, timeout=120)
        return json.loads(out.stdout)

    def names(self, app, role):
        for _ in range(20):
            try:
                return [n.name for n in accessible.find_all(app, role)]
            except Exception:
                pass
        return []

    def press(self, node):
        """A click at the middle of the widget, through the X server."""
        x, y, w, h = accessible.extents(node)
        self.desktop.click(x + w // 2, y + h // 2)

    def test_add_adapter_from_the_manager(self):
        self.assertTrue(self.orvik("create", "m1", "--preset", "dos", "--disk-mib", "1")["ok"])
        pid = self.orvik("manager")["data"]["pid"]
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGKILL))
        app = accessible.application(pid)
        wait_for(lambda: any(n.startswith("m1\t") for n in self.names(app, pyatspi.ROLE_LIST_ITEM)), what="the row")

        self.press(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "More"))
        self.press(accessible.find(app, pyatspi.ROLE_MENU_ITEM, "Networks"))
        page = self.desktop.window("OrvikNativeList")
        wait_for(lambda: "Network adapters" in self.names(app, pyatspi.ROLE_FRAME) +
                 self.names(app, pyatspi.ROLE_DIALOG), what="the editor's page")
        headers = wait_for(lambda: self.names(app, pyatspi.ROLE_TABLE_COLUMN_HEADER), what="the column headers")
        self.assertEqual(headers, ["Slot", "Network mode", "Networks", "Enabled", "Virtual cable", "Current state"])
        buttons = self.names(app, pyatspi.ROLE_PUSH_BUTTON)
        for label in ("Add adapter", "Edit adapter", "Remove adapter", "Connect cable", "Disconnect cable",
                      "Port forwarding", "Details", "Networks", "Refresh"):
            self.assertIn(label, buttons)

        # Add adapter: the mode chooser (NAT) goes on with Next, the adapter
        # form saves with its defaults.
        self.press(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Add adapter"))
        self.desktop.window("OrvikNativeForm")
        self.press(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Next"))
        self.press(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save"))
        wait_for(lambda: len(self.orvik("network", "show", "m1")["data"]["interfaces"]) == 2, 60,
                 what="the saved adapter")
        added = self.orvik("network", "show", "m1")["data"]["interfaces"][1]
        self.assertEqual(added["mode"], "nat")
        self.assertEqual(added["model"], "rtl8139")
        page = self.desktop.window("OrvikNativeList")
        wait_for(lambda: len(self.names(app, pyatspi.ROLE_TABLE_CELL)) >= 12, what="the second row")
        self.desktop.screenshot("root", os.path.join(ARTEFACTS, "network-editor.png"))
        self.desktop.key(page, "Escape")


if __name__ == "__main__":
    unittest.main()
