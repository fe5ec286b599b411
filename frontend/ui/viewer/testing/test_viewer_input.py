"""Keyboard and mouse through the native viewer into a `dos` machine.

The test kernel of the build's test CD reports every byte of its keyboard
controller on the serial log: "ORVIK-MB-KEY xx" for the keyboard (scan code
set 1) and "ORVIK-MB-AUX xx" for the PS/2 mouse. Skipped when the build has
no test CD.
"""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("ORVIK_GUI_FIXTURE", os.path.join(os.path.dirname(__file__), "../../../../tests/gui")))

import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import Desktop, wait_for  # noqa: E402

EXE = os.environ["ORVIK_EXE"]


def viewer_application(root, vm_id, pid):
    """The viewer's accessible application; its log and state when it never comes."""
    try:
        return accessible.application(pid, timeout=90)
    except AssertionError as e:
        log = os.path.join(root, "vms", vm_id, "logs", "viewer.log")
        text = open(log).read() if os.path.exists(log) else "(no log)"
        alive = os.path.exists("/proc/%d" % pid)
        raise AssertionError("%s; viewer alive: %s; log: %s" % (e, alive, text[-2000:]))
CD = os.path.join(os.path.dirname(EXE), "tests", "guest-kit", "iso", "boot.iso")
HUNG = 600


@unittest.skipUnless(os.path.exists(CD), "the build has no test CD (build the guest_iso target)")
class ViewerInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().start(tray_host=True)
        cls.root = os.path.join(cls.desktop.root, "machines")
        config = cls.orvik("create", "vm1", "--preset", "dos", "--disk-mib", "64")
        config["serial"] = True
        path = os.path.join(cls.desktop.root, "vm1.json")
        with open(path, "w") as f:
            json.dump(config, f)
        config = cls.orvik("config", "apply", "vm1", "--file", path, "--revision", str(config["config_revision"]))
        config = cls.orvik("media", "attach", "vm1", "--device", "cd0", "--path", CD, "--format", "raw",
                           "--revision", str(config["config_revision"]))
        cls.serial_log = os.path.join(cls.root, "vms", config["vm_id"], "logs", "serial.log")
        cls.orvik("start", "vm1")
        wait_for(lambda: "ORVIK-MB-AUX fa" in cls.serial(), timeout=HUNG, what="the test kernel")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.orvik("poweroff", "vm1", check=False)
        finally:
            cls.desktop.stop()

    @classmethod
    def orvik(cls, *words, check=True):
        out = subprocess.run([EXE, "--root", cls.root, *words], env=cls.desktop.env(), capture_output=True, text=True)
        result = json.loads(out.stdout.splitlines()[-1])
        if check and not result["ok"]:
            raise AssertionError("%s: %s" % (" ".join(words), out.stdout))
        return result["data"] if check else result

    @classmethod
    def serial(cls):
        try:
            with open(cls.serial_log, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def held(self):
        return self.orvik("show", "vm1")["runtime"]["control"]["held"]

    def lines(self, start):
        return [l.strip() for l in self.serial()[start:].splitlines() if l.startswith("ORVIK-MB-")]

    def test_click_keys_f12_and_the_captured_pointer(self):
        data = self.orvik("view", "vm1")
        pid = data["viewer_pid"]
        self.addCleanup(lambda: os.kill(pid, 9))
        app = viewer_application(self.root, data["vm_id"], pid)
        canvas = accessible.find(app, pyatspi.ROLE_DRAWING_AREA, "canvas")
        wid = self.desktop.window("OrvikViewer")
        wait_for(lambda: "Running" in " ".join(n.name for n in accessible.find_all(app, pyatspi.ROLE_LABEL)),
                 what="the running status")
        x, y, w, h = accessible.extents(canvas)
        cx, cy = x + w // 2, y + h // 2
        self.desktop.x("xdotool", "windowactivate", "--sync", wid)
        self.desktop.x("xdotool", "mousemove", str(cx), str(cy))

        # The click takes control and reaches the machine as nothing.
        start = len(self.serial())
        self.desktop.x("xdotool", "click", "1")
        wait_for(self.held, what="control held")
        self.desktop.x("xdotool", "type", "a")
        wait_for(lambda: "ORVIK-MB-KEY 9e" in self.lines(start), timeout=HUNG, what="the break of a")
        lines = self.lines(start)
        self.assertEqual(lines, ["ORVIK-MB-KEY 1e", "ORVIK-MB-KEY 9e"])

        # A key held down is one make and one break, whatever repeats.
        start = len(self.serial())
        self.desktop.x("xdotool", "keydown", "b")
        time.sleep(1.5)
        self.desktop.x("xdotool", "keyup", "b")
        wait_for(lambda: "ORVIK-MB-KEY b0" in self.lines(start), timeout=HUNG, what="the break of b")
        self.assertEqual(self.lines(start), ["ORVIK-MB-KEY 30", "ORVIK-MB-KEY b0"])

        # The pointer is captured: a move comes as packets, and a move to
        # the canvas edge puts it back in the middle.
        start = len(self.serial())
        self.desktop.x("xdotool", "mousemove_relative", "--", "40", "0")
        wait_for(lambda: len([l for l in self.lines(start) if "AUX" in l]) >= 3, timeout=HUNG, what="a mouse packet")
        self.desktop.x("xdotool", "mousemove", str(x + 2), str(cy))

        def centred():
            out = self.desktop.x("xdotool", "getmouselocation")
            values = dict(part.split(":") for part in out.split())
            return abs(int(values["x"]) - cx) <= 1 and abs(int(values["y"]) - cy) <= 1
        wait_for(centred, what="the pointer back in the middle")

        # F12 gives control back and never reaches the machine.
        start = len(self.serial())
        self.desktop.x("xdotool", "key", "F12")
        wait_for(lambda: not self.held(), what="control released")
        self.orvik("input", "key", "vm1", "--key", "c")
        wait_for(lambda: "ORVIK-MB-KEY ae" in self.lines(start), timeout=HUNG, what="the break of c")
        self.assertEqual([l for l in self.lines(start) if "KEY" in l], ["ORVIK-MB-KEY 2e", "ORVIK-MB-KEY ae"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
