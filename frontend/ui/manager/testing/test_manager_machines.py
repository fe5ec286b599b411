"""A person's way through the machine list: one click selects a machine and
fills the detail panel, a double click opens its viewer; Details opens the
machine's details page from the panel and from More.
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("ORVIK_GUI_FIXTURE", os.path.join(os.path.dirname(__file__), "../../../../tests/gui")))

import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import alive, role_processes, wait_for  # noqa: E402
from manager_case import EXE, ManagerCase  # noqa: E402

SHOTS = os.environ.get("ORVIK_MANAGER_SHOTS")


def app_class(local):
    import hashlib
    return "OrvikManager-" + hashlib.sha256(os.path.join(local, "orvik").encode()).hexdigest()


class ManagerMachines(ManagerCase):
    def names(self, app, role, showing=True):
        for _ in range(20):
            try:
                return [n.name for n in accessible.find_all(app, role, showing=showing)]
            except Exception:
                time.sleep(0.05)
        return []

    def viewers(self, vm):
        """PIDs of the viewer processes of that machine."""
        return role_processes(b"__viewer", lambda argv, environ: vm.encode() in argv)

    def end_viewers(self, vm):
        for pid in self.viewers(vm):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def manager(self):
        pid = self.orvik("manager")["data"]["pid"]
        self.pids.append(pid)
        return pid, accessible.application(pid)

    def row(self, app, name):
        return wait_for(lambda: self.read(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_LIST_ITEM)
                                                   if n.name.startswith(name + "\t")], []),
                        what="the row of " + name)[0]

    @staticmethod
    def read(probe, empty=""):
        """probe(), read again while the window rebuilds the nodes it walks."""
        for _ in range(20):
            try:
                return probe()
            except Exception:
                time.sleep(0.05)
        return empty

    def click_row(self, app, name, clicks=1):
        x, y, w, h = accessible.extents(self.row(app, name))
        self.desktop.click(x + w // 2, y + h // 2, clicks)

    def panel(self, app):
        """The detail panel's text (its accessible name)."""
        def probe():
            for node in accessible.find_all(app):
                if "\n\nID:  vm-" in node.name or node.name.startswith("Select a virtual machine"):
                    return node.name
            return ""
        return self.read(probe)

    def test_one_click_selects_and_a_double_click_opens(self):
        first = self.orvik("create", "first", "--preset", "dos", "--disk-mib", "1")["data"]["vm_id"]
        second = self.orvik("create", "second", "--preset", "dos", "--disk-mib", "1")["data"]["vm_id"]
        self.addCleanup(self.end_viewers, first)
        self.addCleanup(self.end_viewers, second)
        pid, app = self.manager()
        wid = self.desktop.window(app_class(self.local))
        self.click_row(app, "second")
        wait_for(lambda: self.panel(app).startswith("second\n"), what="the panel of the clicked machine")
        # Whatever the click asked of the window has run once a later
        # request of the user's is answered: the More menu is open.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "More"))
        wait_for(lambda: "Details" in self.names(app, pyatspi.ROLE_MENU_ITEM), what="the More menu")
        self.desktop.x("xdotool", "key", "Escape")
        wait_for(lambda: not self.names(app, pyatspi.ROLE_MENU_ITEM), what="the menu to close")
        self.assertEqual(self.viewers(second), [])
        self.assertEqual(subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^OrvikViewer$"],
                                        env=self.desktop.env(), capture_output=True, text=True).stdout.split(), [])
        # The keyboard moves the selection without opening anything either.
        self.desktop.key(wid, "Up")
        wait_for(lambda: self.panel(app).startswith("first\n"), what="the panel after Up")
        self.assertEqual(self.viewers(first), [])
        # A double click opens the machine's viewer.
        self.click_row(app, "second", clicks=2)
        wait_for(lambda: self.viewers(second), 60, what="the viewer of the double-clicked machine")
        self.desktop.window("OrvikViewer", timeout=60)
        self.assertEqual(self.viewers(first), [])
        self.assertTrue(alive(pid))

    def details_page(self, app):
        page = self.desktop.window("OrvikNativeList")
        cells = wait_for(lambda: [n for n in self.names(app, pyatspi.ROLE_TABLE_CELL) if n],
                         what="the details page's cells")
        return page, cells

    def test_details_opens_the_machine_page(self):
        vm = self.orvik("create", "shown", "--preset", "dos", "--disk-mib", "1")["data"]["vm_id"]
        revision = self.orvik("show", "shown")["data"]["config"]["config_revision"]
        pid, app = self.manager()
        wid = self.desktop.window(app_class(self.local))
        self.click_row(app, "shown")
        wait_for(lambda: self.panel(app).startswith("shown\n"), what="the panel")
        # The panel's Details button.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Details"))
        page, cells = self.details_page(app)
        self.assertEqual(self.desktop.x("xdotool", "getwindowname", page).strip(), "Details")
        self.assertEqual(cells, ["Name", "shown", "ID", vm, "Status", "Stopped", "Configuration revision",
                                 str(revision)])
        # The page's button for the whole record is not a second Details.
        self.assertIn("All details", self.names(app, pyatspi.ROLE_PUSH_BUTTON))
        if SHOTS:
            self.desktop.screenshot(page, os.path.join(SHOTS, "manager-details.png"))
        # Its Saved configuration view shows the stored record.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Saved configuration"))
        view = wait_for(lambda: self.read(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_TEXT, showing=False)
                                                   if '"vm_id"' in n.queryText().getText(0, -1)], []),
                        what="the configuration view")[0]
        self.assertIn(vm, view.queryText().getText(0, -1))
        self.desktop.x("xdotool", "key", "Escape")
        wait_for(lambda: not self.read(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_TEXT, showing=False)
                                                if '"vm_id"' in n.queryText().getText(0, -1)], [None]),
                 what="the view to close")
        # The page is shown afresh after each of its views.
        page, cells = self.details_page(app)
        self.assertEqual(cells[:2], ["Name", "shown"])
        self.desktop.key(page, "Escape")
        wait_for(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^OrvikNativeList$"],
                                            env=self.desktop.env(), capture_output=True, text=True).stdout.split(),
                 what="the page to close")
        # More -> Details opens the same page.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "More"))
        accessible.click(accessible.find(app, pyatspi.ROLE_MENU_ITEM, "Details"))
        page, cells = self.details_page(app)
        self.assertEqual(cells[:2], ["Name", "shown"])
        self.desktop.key(page, "Escape")
        self.assertTrue(alive(pid))
        self.assertTrue(wid)

    def test_web_access_on_a_taken_port_says_why_and_where_its_log_is(self):
        import socket
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        self.addCleanup(self.orvik, "web", "disable")
        pid, app = self.manager()
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Web access"))
        accessible.click(accessible.find(app, pyatspi.ROLE_MENU_ITEM, "Turn on web access"))
        form = self.desktop.window("OrvikNativeForm")
        field = accessible.find(app, pyatspi.ROLE_TEXT, "Port")
        accessible.set_text(field, str(port))
        field.queryComponent().grabFocus()
        self.desktop.key(form, "Return")
        log = os.path.join(self.local, "orvik", "web", "service.log")
        message = wait_for(lambda: [n for n in self.names(app, pyatspi.ROLE_LABEL)
                                    if n.startswith("Web service exited; inspect its log")], 60,
                           what="the failure in the form")[0]
        self.assertEqual(message.split("\n"), ["Web service exited; inspect its log",
                                               "bind 127.0.0.1:%d: Address already in use" % port, log])
        # The whole message stands above the form's buttons.
        line = [n for n in accessible.find_all(app, pyatspi.ROLE_LABEL) if n.name == message][0]
        _, top, _, height = accessible.extents(line)
        self.assertLessEqual(top + height, accessible.extents(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save"))[1])
        if SHOTS:
            self.desktop.screenshot(form, os.path.join(SHOTS, "manager-web-port-taken.png"))
        self.desktop.key(form, "Escape")
        self.assertTrue(alive(pid))

    def list_line(self, app):
        """The machine list's line while it is empty (its description); a
        tree rebuilt while it is read is read again."""
        def probe():
            for node in accessible.find_all(app, pyatspi.ROLE_LIST_BOX):
                if node.description:
                    return node.description
            return ""
        return self.read(probe)

    def test_a_search_without_a_match_says_so(self):
        self.orvik("create", "alpha", "--preset", "dos", "--disk-mib", "1")
        pid, app = self.manager()
        wid = self.desktop.window(app_class(self.local))
        self.row(app, "alpha")
        self.assertEqual(self.list_line(app), "")
        search = accessible.find(app, pyatspi.ROLE_TEXT)
        accessible.set_text(search, "zzz")
        line = "No virtual machine matches the search or the state filter."
        wait_for(lambda: self.list_line(app) == line, what="the no-match line")
        # A screen reader finds the line itself, as a label shown over the list.
        wait_for(lambda: line in self.names(app, pyatspi.ROLE_LABEL), what="the no-match label")
        self.assertFalse([n for n in self.names(app, pyatspi.ROLE_LIST_ITEM) if "\t" in n])
        if SHOTS:
            self.desktop.screenshot(wid, os.path.join(SHOTS, "manager-no-match.png"))
        # In the language the user chose.
        with open(os.path.join(self.local, "orvik", "ui-preferences.json"), "w") as f:
            f.write('{"locale": "de"}')
        wait_for(lambda: self.list_line(app) == "Keine virtuelle Maschine entspricht der Suche oder dem Statusfilter.",
                 what="the German line")
        # A search that matches again shows the machine and no line.
        accessible.set_text(search, "alp")
        self.row(app, "alpha")
        wait_for(lambda: self.list_line(app) == "", what="the line to go")
        self.assertNotIn(line, self.names(app, pyatspi.ROLE_LABEL))
        self.assertTrue(alive(pid))

    def read_states(self, app):
        def probe():
            for node in accessible.walk(app):
                node.getState().getStates()
            return True
        self.read(probe)

    def windows_of(self, pid):
        out = subprocess.run(["xdotool", "search", "--pid", str(pid)], env=self.desktop.env(),
                             capture_output=True, text=True).stdout
        return len(out.split())

    def test_closed_menus_leave_no_window_and_readers_meet_valid_states(self):
        self.orvik("create", "menus", "--preset", "dos", "--disk-mib", "1")
        pid, app = self.manager()
        self.desktop.window(app_class(self.local))
        self.row(app, "menus")
        before = self.windows_of(pid)
        for button in ["More", "Power", "Web access", "More", "Storage media", "Manage locations"]:
            accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, button))
            wait_for(lambda: self.names(app, pyatspi.ROLE_MENU_ITEM), what="the %s menu" % button)
            # An accessibility client reads the whole tree, states included.
            self.read_states(app)
            self.desktop.x("xdotool", "key", "Escape")
            wait_for(lambda: not self.names(app, pyatspi.ROLE_MENU_ITEM), what="the menu to close")
        wait_for(lambda: self.windows_of(pid) <= before, what="the closed menus' windows to go")
        self.read_states(app)
        # The row list refreshes after that (the timer's refresh shows a
        # machine another process made); the reader met no invalid state set.
        self.assertTrue(self.orvik("create", "menus-after", "--preset", "dos", "--disk-mib", "1")["ok"])
        self.row(app, "menus-after")
        with open(os.path.join(self.local, "orvik", "logs", "manager.log"), errors="replace") as f:
            log = f.read()
        self.assertNotIn("CRITICAL", log)
        self.assertTrue(alive(pid))

    def test_large_text_keeps_every_row_of_the_detail_panel(self):
        """At 150 % text in the window's default size, the panel shows all
        four facts (CPU, memory, execution mode, data source) above its
        Details button: the validation run reports the rows it painted."""
        self.orvik("create", "large", "--preset", "dos", "--disk-mib", "1")
        self.addCleanup(self.desktop.settings, {})
        self.desktop.settings({"org/gnome/desktop/interface": {"text-scaling-factor": "1.5"}})
        run = subprocess.run([EXE, "__manager", "manager", "--test-ms", "2500", "--visible"],
                             env=self.env(ORVIK_NATIVE_MANAGER_TEST="1"), capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.local, "orvik", "logs", "manager-test.json")) as f:
            checks = json.load(f)["native_manager_checks"]
        self.assertEqual(checks["detail_rows_drawn"], 4)


if __name__ == "__main__":
    unittest.main()
