"""The manager window and tray icon on a private desktop, against machines
made by a second `orvik` process; read through AT-SPI, xdotool and xwininfo.
"""
import fcntl
import hashlib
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
from fixture import alive, wait_for  # noqa: E402
from frame_pump import stand_in_start  # noqa: E402
from manager_case import EXE, ManagerCase  # noqa: E402

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../text/texts/en.txt"), encoding="utf-8") as f:
    GUIDE_START = [l.split(" = ", 1)[1].strip() for l in f if l.startswith("gui_help_intro = ")][0][:40]
SHOTS = os.environ.get("ORVIK_MANAGER_SHOTS")
# The product with a stand-in engine (tests/gui/stand_in.cpp).
STAND_IN = os.environ.get("ORVIK_STAND_IN")


class ManagerWindow(ManagerCase):
    def manager(self, word="manager"):
        result = self.orvik(word)
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["data"]["mode"], word)
        pid = result["data"]["pid"]
        self.pids.append(pid)
        return pid

    def window_class(self):
        folder = os.path.join(self.local, "orvik")
        return "OrvikManager-" + hashlib.sha256(folder.encode()).hexdigest()

    @staticmethod
    def names(app, role):
        """Names of the showing nodes of a role; a list rebuilt meanwhile is read again."""
        for _ in range(20):
            try:
                return [n.name for n in accessible.find_all(app, role)]
            except Exception:
                time.sleep(0.05)
        return []

    def items(self, app):
        return self.names(app, pyatspi.ROLE_LIST_ITEM)

    def menu_entries(self, app):
        """Entries of the tray menu's sub-menus, shown or not."""
        for _ in range(20):
            try:
                return [n.name for n in accessible.find_all(app, pyatspi.ROLE_MENU_ITEM, showing=False)
                        if "\u2014" in n.name]
            except Exception:
                time.sleep(0.05)
        return []

    def labels(self, app):
        return self.names(app, pyatspi.ROLE_LABEL)

    def panel_tree(self, trayer):
        """The window tree of the tray host's panel; empty while the host
        is still making its window."""
        try:
            return self.desktop.x("xwininfo", "-tree", "-id", self.desktop.window("panel", trayer))
        except subprocess.CalledProcessError:
            return ""

    def tray_icon(self, trayer):
        """The id of the icon window inside the tray host's panel."""
        panel = self.desktop.window("panel", trayer)
        for line in self.desktop.x("xwininfo", "-tree", "-id", panel).splitlines():
            if '"orvik' in line:
                return line.split()[0]
        raise AssertionError("no tray icon")

    def click_tray_icon(self, trayer, button):
        g = self.desktop.geometry(self.tray_icon(trayer))
        self.desktop.x("xdotool", "mousemove", str(g["Absolute upper-left X"] + g["Width"] // 2),
                       str(g["Absolute upper-left Y"] + g["Height"] // 2), "click", button)

    def show_from_tray(self, trayer):
        """Clicks the tray icon until the window shows. The tray host may
        still be moving the icon it just embedded: a click that missed it is
        made again where the icon is now."""
        def click_shows():
            self.click_tray_icon(trayer, "1")
            return subprocess.run(["xdotool", "search", "--onlyvisible", "--classname",
                                   "^" + self.window_class() + "$"], env=self.desktop.env(), capture_output=True,
                                  text=True).stdout.split() or time.sleep(0.5)
        return wait_for(click_shows, what="the window after a click on the icon")[0]

    def mapped(self, wid):
        return "IsViewable" in self.desktop.x("xwininfo", "-id", wid)

    def test_window_rows_second_instance_and_tray(self):
        created = self.orvik("create", "vm-1", "--preset", "dos", "--disk-mib", "1")
        self.assertTrue(created["ok"], created)
        trayer = self.desktop.launch(["trayer", "--edge", "bottom", "--widthtype", "pixel", "--width", "200"], self)
        wait_for(lambda: "panel" in self.desktop.x("xwininfo", "-root", "-tree").lower(), what="the tray host")

        pid = self.manager()
        wid = self.desktop.window(self.window_class())
        app = accessible.application(pid)
        frame = accessible.find(app, pyatspi.ROLE_FRAME, "orvik · Virtual machine manager")
        self.assertIsNotNone(frame)
        row = wait_for(lambda: [n for n in self.items(app) if n.startswith("vm-1\t")], what="the machine row")[0]
        self.assertEqual(row.split("\t")[1:3], ["On this computer", "Stopped"])
        status = wait_for(lambda: [t for t in self.labels(app) if t.startswith("orvik ")], what="the status line")[0]
        self.assertRegex(status, r"^orvik \S+ · 1 · All virtual machines · Exiting the manager keeps virtual "
                                 r"machines running$")
        # The tray icon sits in the tray host's window.
        wait_for(lambda: "orvik" in self.panel_tree(trayer), what="the tray icon")

        # A right click on the icon lists each machine's viewer and web view.
        icon = self.tray_icon(trayer)
        g = self.desktop.geometry(icon)
        self.desktop.x("xdotool", "mousemove", str(g["Absolute upper-left X"] + g["Width"] // 2),
                       str(g["Absolute upper-left Y"] + g["Height"] // 2), "click", "3")
        # One sub-menu per data source; without a cloud sign-in the node
        # observation lists no node source.
        wait_for(lambda: "Exit" in self.names(app, pyatspi.ROLE_MENU_ITEM), what="the tray menu")
        self.assertEqual(self.names(app, pyatspi.ROLE_MENU_ITEM),
                         ["Virtual machine manager", "User guide", "About orvik", "Install Agent Skill", "Exit"])
        self.assertEqual([n for n in self.names(app, pyatspi.ROLE_MENU) if n], ["On this computer"])
        self.assertEqual(self.menu_entries(app), ["vm-1 [stopped] \u2014 SDL", "vm-1 [stopped] \u2014 Web"])
        self.desktop.x("xdotool", "key", "Escape")
        wait_for(lambda: not self.names(app, pyatspi.ROLE_MENU_ITEM), what="the tray menu to close")

        # A machine made by another process appears at the next timer refresh.
        self.assertTrue(self.orvik("create", "other_vm", "--preset", "dos", "--disk-mib", "1")["ok"])
        wait_for(lambda: any(n.startswith("other_vm\t") for n in self.items(app)), what="the new machine")
        # The search folds case and "_" against "-".
        search = accessible.find(app, pyatspi.ROLE_TEXT)
        search.queryEditableText().setTextContents("VM_1")
        wait_for(lambda: [n.split("\t")[0] for n in self.items(app) if "\t" in n] == ["vm-1"], what="the search")
        search.queryEditableText().setTextContents("")
        wait_for(lambda: len([n for n in self.items(app) if "\t" in n]) == 2, what="both machines")
        if SHOTS:
            self.desktop.screenshot(wid, os.path.join(SHOTS, "manager.png"))

        # A failed command (this profile has no cloud endpoint) answers in
        # the error box over the window; the status line keeps its summary.
        accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Cloud").queryAction().doAction(0)
        accessible.click(accessible.find(app, pyatspi.ROLE_MENU_ITEM, "Cloud overview"))
        alert, message = accessible.error_box(app)
        self.assertEqual(message, "The cloud service endpoint is not configured")
        box = self.desktop.window("OrvikMessage")
        self.assertEqual(self.desktop.x("xdotool", "getwindowname", box).strip(), "orvik")
        if SHOTS:
            self.desktop.screenshot(box, os.path.join(SHOTS, "manager-error.png"))
        accessible.close_error_box(app, alert)
        self.assertNotIn(message, self.labels(app))
        self.assertTrue([t for t in self.labels(app) if t.startswith("orvik ")], self.labels(app))

        # F1 opens the user guide: the product's guide with the command
        # reference.
        self.desktop.key(wid, "F1")
        guide = self.desktop.window("OrvikProductDialog")
        text = wait_for(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_TEXT, showing=False)
                                 if "orvik" in n.queryText().getText(0, -1)], what="the guide's text")[0]
        self.assertTrue(text.queryText().getText(0, -1).startswith(GUIDE_START), text.queryText().getText(0, 80))
        self.desktop.key(guide, "Escape")
        wait_for(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^OrvikProductDialog$"],
                                            env=self.desktop.env(), capture_output=True, text=True).stdout.split(),
                 what="the guide to close")

        # A second `manager` presents the first and ends with 0.
        self.desktop.x("xdotool", "windowminimize", "--sync", wid)
        second = self.manager()
        wait_for(lambda: not alive(second), what="the second manager to end")
        wait_for(lambda: self.desktop.active_window() == str(int(wid)), what="the presented window")
        # Closing hides it while the tray icon is embedded; the process lives.
        self.desktop.x("wmctrl", "-i", "-c", wid)
        wait_for(lambda: "IsUnMapped" in self.desktop.x("xwininfo", "-id", wid), what="the hidden window")
        time.sleep(0.3)
        self.assertTrue(alive(pid))
        # A `tray` start while it runs leaves it alone.
        third = self.manager("tray")
        wait_for(lambda: not alive(third), what="the tray start to end")
        self.assertIn("IsUnMapped", self.desktop.x("xwininfo", "-id", wid))
        # The tray host ends: the window shows again; closing it then ends the manager.
        self.desktop.end(trayer)
        wait_for(lambda: self.mapped(wid), what="the window after the tray host ended")
        self.desktop.x("wmctrl", "-i", "-c", wid)
        wait_for(lambda: not alive(pid), what="the manager to end")

    def test_machine_start_brings_up_the_tray(self):
        self.assertTrue(self.orvik("create", "started", "--preset", "dos", "--disk-mib", "1")["ok"])
        trayer = self.desktop.launch(["trayer", "--edge", "bottom", "--widthtype", "pixel", "--width", "200"], self)
        wait_for(lambda: "panel" in self.desktop.x("xwininfo", "-root", "-tree").lower(), what="the tray host")
        self.addCleanup(self.orvik, "poweroff", "started")
        started = self.orvik("start", "started")
        self.assertTrue(started["ok"], started)
        pid = wait_for(lambda: self.desktop.managers(self.local), what="the tray manager")[0]
        self.pids.append(pid)
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1:3], [b"__manager", b"tray"])
        # Its icon sits in the tray host and its window stays hidden.
        wait_for(lambda: "orvik" in self.panel_tree(trayer), what="the tray icon")
        self.assertEqual(subprocess.run(["xdotool", "search", "--onlyvisible", "--classname",
                                         "^" + self.window_class() + "$"], env=self.desktop.env(),
                                        capture_output=True, text=True).stdout.split(), [])
        # A click on the icon shows the window with the running machine.
        self.show_from_tray(trayer)
        app = accessible.application(pid)
        wait_for(lambda: [n.split("\t")[:3] for n in self.items(app) if n.startswith("started\t")] ==
                 [["started", "On this computer", "Running"]], what="the running machine's row")
        # The tray menu shows the stored state word of a running machine.
        self.click_tray_icon(trayer, "3")
        wait_for(lambda: self.menu_entries(app) == ["started [running] \u2014 SDL", "started [running] \u2014 Web"],
                 what="the running machine's tray entries")
        self.desktop.x("xdotool", "key", "Escape")
        wait_for(lambda: not self.names(app, pyatspi.ROLE_MENU_ITEM), what="the tray menu to close")
        # A second start of the tray (another machine's supervisor) leaves the first alone.
        self.assertTrue(self.orvik("poweroff", "started")["ok"])
        self.assertTrue(self.orvik("start", "started")["ok"])
        self.assertEqual(self.desktop.managers(self.local), [pid])

    @unittest.skipUnless(STAND_IN, "the program with the stand-in engine is not built")
    def test_an_engine_that_stopped_is_not_shown_as_running(self):
        """A machine whose supervisor runs but whose engine stopped on an
        internal error (as one does on a host whose hypervisor cannot run its
        code): every window shows the engine's state, and the manager why."""
        self.assertTrue(self.orvik("create", "broken", "--preset", "dos", "--disk-mib", "1")["ok"])
        engine = os.path.join(self.local, "engine")
        os.makedirs(engine)
        trayer = self.desktop.launch(["trayer", "--edge", "bottom", "--widthtype", "pixel", "--width", "200"], self)
        wait_for(lambda: "panel" in self.desktop.x("xwininfo", "-root", "-tree").lower(), what="the tray host")
        self.addCleanup(self.orvik, "poweroff", "broken")
        started = stand_in_start(STAND_IN, self.env(ORVIK_FAKE_ENGINE_DIR=engine), "start", "broken")
        self.assertEqual(started["execution_state"], "running")
        pid = wait_for(lambda: self.desktop.managers(self.local), what="the tray manager")[0]
        self.pids.append(pid)
        wait_for(lambda: "orvik" in self.panel_tree(trayer), what="the tray icon")
        wid = self.show_from_tray(trayer)
        app = accessible.application(pid)
        row = lambda: [n.split("\t")[:3] for n in self.items(app) if n.startswith("broken\t")]
        wait_for(lambda: row() == [["broken", "On this computer", "Running"]], what="the running machine's row")

        # The engine stops on an internal error and reports it on its
        # standard error, a register dump after the report.
        reason = "KVM: Unexpected VP exit code 6: internal error of the hypervisor: emulation failure (sub-error 1)"
        with open(os.path.join(engine, "behaviour.json"), "w") as f:
            json.dump({"run_state": "internal-error",
                       "report": [os.path.basename(STAND_IN) + ": " + reason, "EAX=00000000 EBX=00807000"]}, f)
        runtime = wait_for(lambda: (lambda r: r if r.get("health") == "attention" else None)(
            self.orvik("show", "broken")["data"]["runtime"]), what="the engine's stop in show")
        self.assertEqual([runtime["state"], runtime["execution_state"], runtime["engine_error"]],
                         ["running", "internal-error", reason])
        listed = [m for m in self.orvik("list")["data"]["machines"] if m["name"] == "broken"][0]
        self.assertEqual([listed["execution_state"], listed["health"], listed["engine_error"]],
                         ["internal-error", "attention", reason])
        # The row, the detail panel and the tray menu.
        wait_for(lambda: row() == [["broken", "On this computer", "Needs attention (internal-error)"]],
                 what="the row of the stopped engine")
        panel = wait_for(lambda: [n for n in self.names(app, None) if "\n\nID:  vm-" in n and "Engine" in n],
                         what="the detail panel")[0]
        self.assertIn("broken\n\nStatus:  Needs attention (internal-error)\n\nEngine error:  " + reason + "\n\n", panel)
        if SHOTS:
            self.desktop.screenshot(wid, os.path.join(SHOTS, "manager-engine-stopped.png"))
        self.click_tray_icon(trayer, "3")
        wait_for(lambda: self.menu_entries(app) == ["broken [internal-error] \u2014 SDL",
                                                    "broken [internal-error] \u2014 Web"],
                 what="the tray entries of the stopped engine")
        self.desktop.x("xdotool", "key", "Escape")
        wait_for(lambda: not self.names(app, pyatspi.ROLE_MENU_ITEM), what="the tray menu to close")
        # The viewer's status line.
        view = self.orvik("view", "broken")
        self.assertTrue(view["ok"], view)
        viewer = view["data"]["viewer_pid"]
        self.pids.append(viewer)
        viewer_app = accessible.application(viewer, timeout=90)
        line = wait_for(lambda: [n for n in self.names(viewer_app, pyatspi.ROLE_LABEL) if n.startswith("orvik ")],
                        what="the viewer's status line")[0]
        self.assertIn(" · broken · Needs attention (internal-error) · View only · ", line)
        if SHOTS:
            self.desktop.screenshot(self.desktop.window("OrvikViewer", timeout=60),
                                    os.path.join(SHOTS, "viewer-engine-stopped.png"))

    def test_tray_without_host_shows_window_and_validation_run(self):
        pid = self.manager("tray")
        self.desktop.window(self.window_class())
        self.assertTrue(alive(pid))
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not alive(pid), what="the manager to end")

        folder = os.path.join(self.local, "orvik")
        # The killed process's other threads may still hold its files for a
        # moment after it shows as ended: wait until its lock is free, or the
        # validation run would find a manager running.
        def lock_free():
            with open(os.path.join(folder, "manager.lock"), "a") as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    return False
                fcntl.flock(f, fcntl.LOCK_UN)
                return True
        wait_for(lock_free, what="the manager's lock")
        run = subprocess.run([EXE, "__manager", "manager", "--test-ms", "1500"], env=self.env(),
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(folder, "logs", "manager-test.json")) as f:
            report = json.load(f)
        self.assertIs(report["ok"], True)
        self.assertEqual(report["native_buttons"], 16)
        self.assertTrue(os.path.exists(os.path.join(folder, "manager.lock")))

        # With the checks, shown, with a machine and a tray host, every check holds.
        self.assertTrue(self.orvik("create", "checked", "--preset", "dos", "--disk-mib", "1")["ok"])
        trayer = self.desktop.launch(["trayer", "--edge", "bottom", "--widthtype", "pixel", "--width", "200"], self)
        wait_for(lambda: "panel" in self.desktop.x("xwininfo", "-root", "-tree").lower(), what="the tray host")
        run = subprocess.run([EXE, "__manager", "manager", "--test-ms", "2500", "--visible"],
                             env=self.env(ORVIK_NATIVE_MANAGER_TEST="1"), capture_output=True, text=True, timeout=60)
        self.desktop.end(trayer)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(folder, "logs", "manager-test.json")) as f:
            checks = json.load(f)["native_manager_checks"]
        for key, value in checks.items():
            if isinstance(value, bool) and key != "no_tray_fallback_exits":
                self.assertTrue(value, key)
        self.assertFalse(checks["no_tray_fallback_exits"])
        self.assertEqual(checks["profile_window_class"], self.window_class())

    def test_language_direction_and_dark_rail(self):
        os.makedirs(os.path.join(self.local, "orvik"), exist_ok=True)
        with open(os.path.join(self.local, "orvik", "ui-preferences.json"), "w") as f:
            f.write('{"locale": "ar", "theme": "dark"}')
        pid = self.manager()
        wid = self.desktop.window(self.window_class())
        app = accessible.application(pid)
        frame = wait_for(lambda: accessible.find_all(app, pyatspi.ROLE_FRAME), what="the window")[0]
        shot = os.path.join(self.desktop.root, "dark.png")

        # The rail stands at the right in a right-to-left language, in the
        # dark sidebar colour. A busy host paints the new window late: the
        # window is read until it has painted that pixel or the bound stops
        # the test.
        def rail_pixel():
            g = self.desktop.geometry(wid)
            self.desktop.screenshot(wid, shot)
            pixel = subprocess.run(["convert", shot, "-crop", "1x1+%d+%d" % (g["Width"] - 20, g["Height"] // 2),
                                    "-depth", "8", "txt:-"], capture_output=True, text=True, check=True).stdout
            return "#131E29" in pixel.upper()
        wait_for(rail_pixel, timeout=60, interval=0.2, what="the dark rail at the right")
        if SHOTS:
            self.desktop.screenshot(wid, os.path.join(SHOTS, "manager-ar-dark.png"))
        self.assertTrue(frame.name.startswith("orvik · "))

    def test_failed_refresh_goes_to_the_status_line_and_a_command_to_the_box(self):
        pid = self.manager()
        wid = self.desktop.window(self.window_class())
        app = accessible.application(pid)
        wait_for(lambda: [t for t in self.labels(app) if t.startswith("orvik ")], what="the status line")
        # Another process leaves a root registry this build cannot read:
        # the timer's refresh reports it in the status line, without a box.
        registry = os.path.join(self.local, "orvik", "roots.json")
        with open(registry) as f:
            good = f.read()
        with open(registry, "w") as f:
            f.write('{"schema_version": 99, "roots": []}')
        wait_for(lambda: "Unsupported host root registry" in self.labels(app), what="the failure in the status line")
        self.assertFalse(accessible.find_all(app, pyatspi.ROLE_ALERT))
        # A command that meets it shows the error box over the window.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Refresh"))
        alert, message = accessible.error_box(app)
        self.assertEqual(message, "Unsupported host root registry")
        if SHOTS:
            self.desktop.screenshot(self.desktop.window("OrvikMessage"), os.path.join(SHOTS, "manager-failed-refresh.png"))
        accessible.close_error_box(app, alert)
        # Repaired, the next tick shows the summary again; the process lived through it.
        with open(registry, "w") as f:
            f.write(good)
        wait_for(lambda: [t for t in self.labels(app) if t.startswith("orvik ")], what="the summary again")
        self.assertTrue(alive(pid))
        self.assertTrue(self.mapped(wid))

    def test_start_failure_shows_a_box_and_its_line(self):
        process = self.desktop.launch([EXE, "__manager", "manager"], self, LOCALAPPDATA="", XDG_DATA_HOME="", HOME="")
        app = accessible.application(process.pid)
        alert, message = accessible.error_box(app)
        self.assertEqual(message, "LOCALAPPDATA unavailable; specify --root")
        box = self.desktop.window("OrvikMessage", process)
        self.assertEqual(self.desktop.x("xdotool", "getwindowname", box).strip(), "orvik")
        if SHOTS:
            self.desktop.screenshot(box, os.path.join(SHOTS, "manager-start-failed.png"))
        self.assertIsNone(process.poll())
        accessible.close_error_box(app, alert)
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 1)
        self.assertEqual(err.strip().splitlines()[-1], "Manager failed: LOCALAPPDATA unavailable; specify --root")

    def test_no_display_fails_with_its_line(self):
        run = subprocess.run([EXE, "__manager", "tray"], env=self.env(DISPLAY=""), capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stderr.startswith("Manager failed: "), run.stderr)


if __name__ == "__main__":
    unittest.main()
