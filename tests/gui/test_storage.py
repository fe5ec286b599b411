"""The storage page of a stopped machine, driven through its windows: the
rows read over AT-SPI, a medium inserted through the file dialog and the
insert form, and the change read back by another process."""
import json
import os
import subprocess
import sys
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


class StoragePage(unittest.TestCase):
    def orvik(self, *words):
        out = subprocess.run([ORVIK, "--root", self.root] + list(words), env=desktop.env(), capture_output=True,
                             text=True, timeout=120)
        return json.loads(out.stdout)

    def setUp(self):
        self.root = os.path.join(desktop.root, "root-" + self.id().rsplit(".", 1)[-1])
        created = self.orvik("create", "dos", "--preset", "dos", "--disk-mib", "0")
        self.assertTrue(created["ok"], created)
        self.vm = created["data"]["vm_id"]
        self.iso = os.path.join(desktop.root, "test.iso")
        with open(self.iso, "wb") as f:
            f.write(b"\0" * 65536)

    def rows(self, app):
        """The page's table as lists of cell texts, top to bottom."""
        table = accessible.find(app, pyatspi.ROLE_TABLE)
        t = table.queryTable()
        return [[t.getAccessibleAt(r, c).name for c in range(t.nColumns)] for r in range(t.nRows)]

    def test_rows_and_an_inserted_medium(self):
        p = desktop.launch([PROBE, "storage", self.root, self.vm], self, ORVIK_EXE=ORVIK)
        wid = desktop.window("OrvikNativeList", p)
        app = accessible.application(p.pid)
        accessible.find(app, pyatspi.ROLE_LABEL, "dos \u00b7 " + self.root)
        accessible.find(app, pyatspi.ROLE_LABEL, "Removing a device or ejecting media keeps its files.")
        rows = wait_for(lambda: self.rows(app), what="the device rows")
        self.assertEqual([r[:4] for r in rows],
                         [["disk0", "disk", "ide", "0"], ["cd0", "cdrom", "ide", "2"],
                          ["floppy0", "floppy", "floppy", "0"]])
        self.assertEqual([r[4] for r in rows], ["Empty drive"] * 3)
        desktop.screenshot(wid, os.path.join(desktop.root, "storage.png"))

        x, y, w, h = accessible.extents(accessible.find(app, pyatspi.ROLE_TABLE_CELL, "cd0"))
        desktop.click(x + w // 2, y + h // 2)
        insert = accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Insert media")
        wait_for(lambda: insert.getState().contains(pyatspi.STATE_SENSITIVE), what="Insert enabled on cd0")
        accessible.click(insert)

        dialog = desktop.window("OrvikFileDialog", p)
        desktop.key(dialog, "ctrl+l")
        desktop.type(dialog, self.iso)
        # Return only once the location box holds the whole path.
        wait_for(lambda: [e for e in accessible.find_all(app, pyatspi.ROLE_TEXT)
                          if e.queryText().getText(0, -1) == self.iso], what="the typed path")
        opener = accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Open file")
        wait_for(lambda: opener.getState().contains(pyatspi.STATE_SENSITIVE), what="Open file enabled")
        accessible.click(opener)

        form = desktop.window("OrvikNativeForm", p)
        accessible.find(app, pyatspi.ROLE_TEXT, "File")
        desktop.screenshot(form, os.path.join(desktop.root, "insert.png"))
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save"))

        # The page shows again with the medium in cd0.
        wait_for(lambda: [r for r in self.rows(app) if r[0] == "cd0" and r[4] == self.iso],
                 timeout=60, what="the medium in the cd0 row")
        shown = self.orvik("show", self.vm)["data"]["config"]
        self.assertEqual(shown["media"]["cd0"]["path"], self.iso)
        self.assertTrue(shown["media"]["cd0"]["readonly"])
        self.assertEqual(shown["media"]["cd0"]["format"], "raw")
        desktop.key(desktop.window("OrvikNativeList", p), "Escape")
        self.assertEqual(finish(p), {})
        forms = os.path.join(self.root, "vms", self.vm, "forms")
        pending = os.path.join(forms, "gui-pending-" + self.vm + ".json")
        if os.path.exists(pending):
            with open(pending) as f:
                self.assertTrue(json.load(f)["resolved"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
