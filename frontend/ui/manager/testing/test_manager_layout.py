"""The manager window's layout at different client sizes, its live
relabelling when a second process changes the interface preferences or the
desktop changes the text size, the language form, and rows that follow
machines and roots made by a second process; read through AT-SPI, xdotool
and screenshots.
"""
import hashlib
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("ORVIK_GUI_FIXTURE", os.path.join(os.path.dirname(__file__), "../../../../tests/gui")))

import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import alive, wait_for  # noqa: E402
from manager_case import EXE, ManagerCase  # noqa: E402

SHOTS = os.environ.get("ORVIK_MANAGER_SHOTS")
TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../text/texts")

# The label keys of the action buttons shown with a machine selected (the
# start button stays hidden; "Agent Skill" is a fixed text).
BUTTON_KEYS = ["open_short", "create_short", "refresh", "language", "appearance", "more", "manage_locations",
               "storage_media", "web_access", "settings", "power", "details", "help", "cloud"]


def texts(locale):
    with open(os.path.join(TEXTS, locale + ".txt"), encoding="utf-8") as f:
        return dict(l.rstrip("\n").split(" = ", 1) for l in f if " = " in l and not l.startswith("#"))


class ManagerLayout(ManagerCase):
    def start_manager(self):
        self.assertTrue(self.orvik("create", "vm-1", "--preset", "dos", "--disk-mib", "1")["ok"])
        result = self.orvik("manager")
        self.assertTrue(result["ok"], result)
        pid = result["data"]["pid"]
        self.pids.append(pid)
        klass = "OrvikManager-" + hashlib.sha256(os.path.join(self.local, "orvik").encode()).hexdigest()
        wid = self.desktop.window(klass)
        app = accessible.application(pid)
        wait_for(lambda: self.machine_row(app), what="the machine row")
        return wid, app

    @staticmethod
    def showing(app, role, name=None):
        for _ in range(20):
            try:
                return [n for n in accessible.find_all(app, role) if name is None or n.name == name]
            except Exception:
                time.sleep(0.05)
        return []

    @staticmethod
    def names(app, role):
        """Names of the showing nodes of a role; a list rebuilt meanwhile is read again."""
        for _ in range(20):
            try:
                return [n.name for n in accessible.find_all(app, role)]
            except Exception:
                time.sleep(0.05)
        return []

    @staticmethod
    def quietly(probe):
        """probe(), or None when the node it read went away meanwhile."""
        try:
            return probe()
        except Exception:
            return None

    def machine_row(self, app):
        rows = [n for n in self.showing(app, pyatspi.ROLE_LIST_ITEM)
                if (self.quietly(lambda: n.name) or "").startswith("vm-1\t")]
        return rows[0] if rows else None

    def box(self, app, role, name):
        """The screen rectangle of the one showing node of that role and name."""
        nodes = self.showing(app, role, name)
        self.assertEqual(len(nodes), 1, (role, name, [n.name for n in nodes]))
        return accessible.extents(nodes[0])

    def button(self, app, name):
        return self.box(app, pyatspi.ROLE_PUSH_BUTTON, name)

    def detail(self, app):
        panels = self.showing(app, pyatspi.ROLE_DRAWING_AREA)
        panels = [n for n in panels if (self.quietly(lambda: n.name) or "").startswith("vm-1\n")]
        self.assertEqual(len(panels), 1)
        return accessible.extents(panels[0])

    def resize(self, wid, app, width, height):
        """Resizes the window and waits until the toolkit has taken the new
        size: the X window having it is not enough on a busy host, the
        window's content panel must have been given it too."""
        self.desktop.x("xdotool", "windowsize", "--sync", wid, str(width), str(height))
        wait_for(lambda: (self.desktop.geometry(wid)["Width"], self.desktop.geometry(wid)["Height"]) ==
                 (width, height), what="the window size")

        def content():
            windows = [app.getChildAtIndex(i) for i in range(app.childCount)]
            return [tuple(accessible.extents(w.getChildAtIndex(0))[2:]) for w in windows
                    if w is not None and w.getRole() == pyatspi.ROLE_FRAME]
        wait_for(lambda: (self.quietly(content) or [None])[0] == (width, height),
                 what="the layout at %d x %d" % (width, height))

    def settled(self, probe):
        """The value of probe() once two readings in a row agree (the layout
        runs after the toolkit has taken the new size)."""
        last = [None]

        def same():
            now = probe()
            if now == last[0]:
                return True
            last[0] = now
            time.sleep(0.1)
            return False
        wait_for(same, what="the layout")
        return last[0]

    def shot(self, wid, name):
        path = os.path.join(SHOTS or self.desktop.root, name)
        self.desktop.screenshot(wid, path)
        return path

    def test_wide_narrow_and_short_layouts(self):
        wid, app = self.start_manager()
        machines = (pyatspi.ROLE_LIST_BOX, "All virtual machines")
        sources = (pyatspi.ROLE_LIST_BOX, "Data sources")

        # Wide: the detail panel beside the list, Details labelled at the
        # panel's foot, the rail 240 px wide from 1050 px on.
        self.resize(wid, app, 1050, 760)
        lst, panel = self.settled(lambda: (self.box(app, *machines), self.detail(app)))
        self.assertEqual(self.box(app, *sources)[2], 240 - 24)
        self.assertGreaterEqual(panel[0], lst[0] + lst[2] + 20)
        # The panel starts level with the column header, above the rows.
        self.assertLess(panel[1], lst[1])
        details = self.button(app, "Details")
        self.assertGreater(details[2], details[3])
        self.assertGreater(details[1], panel[1] + panel[3] // 2)
        self.shot(wid, "manager-wide.png")

        # One pixel less: the rail is 200 px wide.
        self.resize(wid, app, 1049, 760)
        self.settled(lambda: self.box(app, *sources))
        self.assertEqual(self.box(app, *sources)[2], 200 - 24)

        # Narrow: the panel below the list and as wide, Details an icon at
        # the panel's top beside More.
        self.resize(wid, app, 900, 760)
        lst, panel = self.settled(lambda: (self.box(app, *machines), self.detail(app)))
        self.assertGreaterEqual(panel[1], lst[1] + lst[3])
        self.assertEqual((panel[0], panel[2]), (lst[0], lst[2]))
        details, more = self.button(app, "Details"), self.button(app, "More")
        self.assertEqual(details[2], details[3])
        self.assertEqual(details[1], more[1])
        self.assertLess(details[0], more[0])
        self.assertLess(details[1], panel[1] + 20)
        self.shot(wid, "manager-narrow.png")
        # The Open button still works in the narrow panel: it stays enabled
        # for the selected machine.
        opened = self.showing(app, pyatspi.ROLE_PUSH_BUTTON, "Open")[0]
        self.assertTrue(opened.getState().contains(pyatspi.STATE_ENABLED))

        # The window cannot be made smaller than 880 x 640 (at 96 dpi).
        self.desktop.x("xdotool", "windowsize", "--sync", wid, "600", "300")
        self.assertEqual(self.settled(lambda: (self.desktop.geometry(wid)["Width"],
                                               self.desktop.geometry(wid)["Height"])), (880, 640))

        # With the desktop's text twice as large, a window too narrow for
        # the title and the header buttons puts the buttons below the title
        # and the content moves down with them.
        self.addCleanup(self.desktop.settings, {})
        row_before = accessible.extents(self.machine_row(app))
        self.desktop.settings({"org/gnome/desktop/interface": {"text-scaling-factor": "2.0"}})
        wait_for(lambda: (self.quietly(lambda: accessible.extents(self.machine_row(app))[3]) or 0) > row_before[3] + 8,
                 what="the larger text")
        self.resize(wid, app, 1550, 900)
        create = self.settled(lambda: self.button(app, "Create"))
        title = self.box(app, pyatspi.ROLE_LABEL, "Virtual machines")
        self.assertLess(create[1], title[1] + title[3])
        search_before = self.box(app, pyatspi.ROLE_TEXT, "Search virtual machines")
        self.resize(wid, app, 1000, 900)
        create = self.settled(lambda: self.button(app, "Create"))
        title = self.box(app, pyatspi.ROLE_LABEL, "Virtual machines")
        self.assertGreaterEqual(create[1], title[1] + title[3])
        self.assertGreater(self.box(app, pyatspi.ROLE_TEXT, "Search virtual machines")[1], search_before[1])
        self.shot(wid, "manager-two-lines.png")

        # Short for that text: the three rail buttons become squares in one
        # row; the data-source list keeps some height.
        self.resize(wid, app, 1100, 640)
        rail = self.settled(lambda: [self.button(app, n) for n in ("Manage locations", "Web access", "Storage media")])
        self.assertEqual(len({r[1] for r in rail}), 1, rail)
        for r in rail:
            self.assertEqual(r[2], r[3])
        self.assertLess(rail[0][0], rail[1][0])
        self.assertGreaterEqual(self.box(app, *sources)[3], 40)
        self.shot(wid, "manager-short.png")

        # Back to a roomy window: the rail buttons carry their labels again.
        self.resize(wid, app, 1100, 1150)
        rail = self.settled(lambda: [self.button(app, n) for n in ("Manage locations", "Web access", "Storage media")])
        self.assertEqual(len({r[0] for r in rail}), 1, rail)
        self.assertGreater(rail[0][2], rail[0][3])

    def test_live_preferences_and_text_size(self):
        wid, app = self.start_manager()
        self.addCleanup(self.desktop.settings, {})
        en, de = texts("en"), texts("de")
        buttons = lambda: sorted(self.names(app, pyatspi.ROLE_PUSH_BUTTON))
        self.assertEqual(buttons(), sorted([en[k] for k in BUTTON_KEYS] + [en["install_skill"]]))
        row_before = accessible.extents(self.machine_row(app))

        # A second process picks German: every button, the title, the
        # filter and the status line follow without a restart.
        self.assertTrue(self.orvik("preferences", "set", "--locale", "de")["ok"])
        want = sorted([de[k] for k in BUTTON_KEYS] + [de["install_skill"]])
        wait_for(lambda: buttons() == want, what="the German buttons")
        frame = accessible.find_all(app, pyatspi.ROLE_FRAME)[0]
        self.assertEqual(frame.name, "orvik \u00b7 " + de["manager"])
        labels = self.names(app, pyatspi.ROLE_LABEL)
        self.assertIn(de["machines_title"], labels)
        self.assertIn(de["data_sources"], labels)
        status = [t for t in labels if t.startswith("orvik ")]
        self.assertEqual(len(status), 1, labels)
        self.assertTrue(status[0].endswith(" \u00b7 " + de["all_vms"] + " \u00b7 " + de["exit_keeps_running"]),
                        status[0])
        wait_for(lambda: [n.split("\t")[2] for n in self.names(app, pyatspi.ROLE_LIST_ITEM) if n.startswith("vm-1\t")]
                 == [de["stopped"]], what="the German row")
        self.assertEqual(self.showing(app, pyatspi.ROLE_COMBO_BOX)[0].name, de["status"])

        # Arabic: the rail moves to the right.
        self.assertTrue(self.orvik("preferences", "set", "--locale", "ar")["ok"])
        ar = texts("ar")
        rail = lambda: [accessible.extents(n) for n in self.showing(app, pyatspi.ROLE_LIST_BOX, ar["data_sources"])]
        wait_for(rail, what="the Arabic rail")
        g = self.desktop.geometry(wid)
        x = self.settled(lambda: rail()[0][0])
        self.assertGreater(x, g["Absolute upper-left X"] + g["Width"] // 2)

        # Dark appearance: the rail is painted #131E29.
        self.assertTrue(self.orvik("preferences", "set", "--locale", "en", "--theme", "dark")["ok"])
        wait_for(lambda: self.showing(app, pyatspi.ROLE_PUSH_BUTTON, en["create_short"]), what="English again")

        def rail_pixel():
            shot = self.shot(wid, "manager-live-dark.png")
            out = subprocess.run(["convert", shot, "-crop", "1x1+20+%d" % (g["Height"] // 2), "-depth", "8", "txt:-"],
                                 capture_output=True, text=True, check=True).stdout
            return "#131E29" in out.upper()
        wait_for(rail_pixel, what="the dark rail")

        # The desktop's text size grows: fonts are made again and the rows
        # grow with them.
        self.desktop.settings({"org/gnome/desktop/interface": {"text-scaling-factor": "1.5"}})
        wait_for(lambda: (self.quietly(lambda: accessible.extents(self.machine_row(app))[3]) or 0) > row_before[3] + 8,
                 what="taller rows")
        self.shot(wid, "manager-live-large.png")

    def test_language_form(self):
        wid, app = self.start_manager()
        de = texts("de")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Language"))
        form = self.desktop.window("OrvikNativeForm")
        combo = wait_for(lambda: [c for c in self.showing(app, pyatspi.ROLE_COMBO_BOX) if c.name != "Status"],
                         what="the language choice")[0]
        # The choices: "system", then the locales in the catalogue's order.
        combo.querySelection().selectChild(6)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save"))
        wait_for(lambda: self.showing(app, pyatspi.ROLE_PUSH_BUTTON, de["create_short"]), what="the German window")
        self.assertEqual(self.orvik("preferences", "show")["data"]["saved"]["locale"], "de")
        self.assertEqual(self.showing(app, pyatspi.ROLE_COMBO_BOX)[0].name, de["status"])

    def test_rows_follow_a_second_process(self):
        wid, app = self.start_manager()
        items = lambda: self.names(app, pyatspi.ROLE_LIST_ITEM)
        machines = lambda: [n.split("\t")[0] for n in items() if "\t" in n]
        # Select vm-1, then machines appear around it: it stays selected.
        lst = self.showing(app, pyatspi.ROLE_LIST_BOX, "All virtual machines")[0]
        lst.querySelection().selectChild(machines().index("vm-1"))
        wait_for(lambda: self.detail(app)[2] > 0, what="the detail panel")
        for name in ("a-first", "0-zero"):
            self.assertTrue(self.orvik("create", name, "--preset", "dos", "--disk-mib", "1")["ok"])
        wait_for(lambda: len(machines()) == 3, what="the new machines")
        self.assertEqual([n for n in self.names(app, pyatspi.ROLE_DRAWING_AREA) if n.startswith("vm-1\n")]
                         [0].split("\n")[0], "vm-1")
        status = [n for n in self.names(app, pyatspi.ROLE_LABEL) if n.startswith("orvik ")][0]
        self.assertRegex(status, r"^orvik \S+ · 3 · All virtual machines · Exiting the manager keeps virtual "
                                 r"machines running$")
        # A data root registered by the other process joins the rail.
        folder = os.path.join(self.local, "lab-root")
        self.assertTrue(self.orvik("root", "register", folder)["ok"])
        wait_for(lambda: any(n.startswith("    lab-root  \u00b7  0") for n in items()), what="the new data source")
        # The state filter: its third entry keeps the stopped machines, its
        # second (running) none of them.
        state = self.showing(app, pyatspi.ROLE_COMBO_BOX, "Status")[0]
        state.querySelection().selectChild(2)
        wait_for(lambda: len(machines()) == 3, what="the stopped machines")
        state.querySelection().selectChild(1)
        wait_for(lambda: machines() == [], what="no running machine")
        state.querySelection().selectChild(0)
        wait_for(lambda: len(machines()) == 3, what="every machine")


if __name__ == "__main__":
    unittest.main()
