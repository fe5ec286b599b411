"""The USB tablet of a `modern-x64` machine driven through the native viewer.

The build's test CD boots the kit's Linux under UEFI (software execution);
its check desktop-input prints the tablet's absolute events in the block
`tablet-events` (up to the release of the left button) and the keyboard's
in `kbd-events` (up to the release of "a") on the serial log. The machine
has no network card, so the network checks before it end at once, and a
disk that carries the mark the first check writes before it waits for a
reset, so that check goes on at once.

A click on the picture's bottom-right pixel must reach the guest as the
frame's width - 1, height - 1, the tablet's 32767, 32767, and nothing
outside the frame may be sent. Skipped when the build has no test CD.
"""
import json
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ.get("ORVIK_GUI_FIXTURE", os.path.join(os.path.dirname(__file__), "../../../../tests/gui")))

import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import Desktop, wait_for  # noqa: E402

EXE = os.environ["ORVIK_EXE"]
CD = os.path.join(os.path.dirname(EXE), "tests", "guest-kit", "iso", "boot.iso")
# Only a guard against a hang: the boot is through firmware and a kernel
# under the translator on a shared host.
HUNG = 1500
OUTSIDE = "Coordinates outside original framebuffer"
BACKGROUND = bytes((12, 14, 18))


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def fit(frame_w, frame_h, w, h):
    """Where the viewer draws a frame_w x frame_h frame in a w x h canvas
    (single precision, as the viewer computes it): x, y, width, height."""
    s = min(f32(f32(h) / f32(frame_h)), f32(f32(w) / f32(frame_w)))
    dw = min(max(int(f32(frame_w * s)), 1), w)
    dh = min(max(int(f32(frame_h * s)), 1), h)
    return (w - dw) // 2, (h - dh) // 2, dw, dh


def block(text, name):
    """The lines of the serial block NAME."""
    begin = text.find("ORVIK-BEGIN " + name)
    end = text.find("ORVIK-END " + name, begin)
    if begin < 0 or end < 0:
        return []
    return [l.strip() for l in text[begin:end].splitlines()[1:] if l.strip()]


@unittest.skipUnless(os.path.exists(CD), "the build has no test CD (build the guest_iso target)")
class ViewerTablet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().start(tray_host=True)
        cls.root = os.path.join(cls.desktop.root, "machines")
        config = cls.orvik("create", "vm1", "--preset", "modern-x64", "--execution", "software", "--disk-mib", "64")
        config["serial"] = True
        config["network"]["mode"] = "off"
        path = os.path.join(cls.desktop.root, "vm1.json")
        with open(path, "w") as f:
            json.dump(config, f)
        config = cls.orvik("config", "apply", "vm1", "--file", path, "--revision", str(config["config_revision"]))
        config = cls.orvik("media", "attach", "vm1", "--device", "cd0", "--path", CD, "--format", "raw",
                           "--revision", str(config["config_revision"]))
        # A disk that carries the CD's reset mark already: the first check
        # finds it and goes on, no reset needed.
        disk = os.path.join(cls.desktop.root, "disk.raw")
        with open(disk, "wb") as f:
            f.truncate(64 << 20)
            f.seek(1 << 20)
            f.write(b"ORVIK-RESET-MARK")
        config = cls.orvik("media", "attach", "vm1", "--device", "disk0", "--path", disk, "--format", "raw",
                           "--writable", "--revision", str(config["config_revision"]))
        cls.vm_dir = os.path.join(cls.root, "vms", config["vm_id"])
        cls.serial_log = os.path.join(cls.vm_dir, "logs", "serial.log")
        started = cls.orvik("start", "vm1", check=False)
        if not started["ok"]:
            log = cls.log("engine.log")
            cls.desktop.stop()
            if "not available in this build" in log or "is not a valid device model name" in log:
                raise unittest.SkipTest("the engine lacks what modern-x64 needs: " + log.splitlines()[0])
            raise AssertionError("start: %s\n%s" % (json.dumps(started), log[-3000:]))
        try:
            wait_for(lambda: "ORVIK-DESKTOP-INPUT-READY" in cls.serial() or "RESET-WAITING" in cls.serial(),
                     timeout=HUNG, interval=0.5, what="the desktop-input check")
            if "ORVIK-DESKTOP-INPUT-READY" not in cls.serial():
                raise AssertionError("the guest did not find the reset mark:\n" + cls.serial()[-3000:])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            # A viewer that ended holding control leaves its lease until it
            # lapses: power off until the machine has stopped.
            def stopped():
                cls.orvik("poweroff", "vm1", check=False)
                return cls.orvik("show", "vm1")["runtime"]["state"] in ("stopped", "failed")
            wait_for(stopped, timeout=120, interval=1, what="the machine stopped")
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
                return f.read().replace("\r", "")
        except FileNotFoundError:
            return ""

    @classmethod
    def log(cls, name):
        try:
            with open(os.path.join(cls.vm_dir, "logs", name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def shows_picture(self, x, y, w, h):
        """Whether the canvas at (x, y, w, h) holds a pixel other than its background."""
        rgb = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                              "-depth", "8", "rgb:-"], env=self.desktop.env(), capture_output=True, check=True).stdout
        return len(rgb) == w * h * 3 and rgb != BACKGROUND * (w * h)

    def test_bottom_right_pixel_reaches_the_tablet_as_the_last_frame_pixel(self):
        info = self.orvik("screen", "info", "vm1")
        fw, fh = info["width"], info["height"]
        self.assertTrue(info["absolute_input"], info)
        data = self.orvik("view", "vm1")
        pid = data["viewer_pid"]
        self.addCleanup(lambda: os.kill(pid, 9))
        try:
            app = accessible.application(pid, timeout=90)
        except AssertionError as e:
            raise AssertionError("%s; log: %s" % (e, self.log("viewer.log")[-2000:]))
        canvas = accessible.find(app, pyatspi.ROLE_DRAWING_AREA, "canvas", timeout=120)
        wid = self.desktop.window("OrvikViewer", timeout=120)
        wait_for(lambda: "Running" in " ".join(n.name for n in accessible.find_all(app, pyatspi.ROLE_LABEL)),
                 timeout=120, what="the running status")

        # A canvas at least as large as the frame: the picture is drawn one
        # to one or enlarged, so its last pixel column and row show the
        # frame's last ones.
        x, y, w, h = accessible.extents(canvas)
        if w < fw or h < fh:
            g = self.desktop.geometry(wid)
            self.desktop.x("xdotool", "windowsize", "--sync", wid, str(g["Width"] + max(fw - w, 0) + 8),
                           str(g["Height"] + max(fh - h, 0) + 8))
            wait_for(lambda: min(accessible.extents(canvas)[2] - fw, accessible.extents(canvas)[3] - fh) >= 0,
                     timeout=120, what="the canvas grown to the frame's size")
            x, y, w, h = accessible.extents(canvas)
        rx, ry, rw, rh = fit(fw, fh, w, h)
        self.desktop.x("xdotool", "windowactivate", "--sync", wid)
        self.desktop.x("xdotool", "mousemove", str(x + rx + rw // 2), str(y + ry + rh // 2))
        # A click before the viewer shows its first picture takes nothing:
        # wait until the canvas shows more than its background.
        wait_for(lambda: self.shows_picture(x, y, w, h), timeout=120, interval=0.5, what="the guest's picture")
        self.desktop.x("xdotool", "click", "1")
        wait_for(lambda: self.orvik("show", "vm1")["runtime"]["control"]["held"], timeout=120, interval=0.2,
                 what="control held")

        # Just outside the picture (when it has bars) nothing is sent; then
        # the bottom-right pixel, a click there and "a".
        if rx + rw < w:
            self.desktop.x("xdotool", "mousemove", str(x + rx + rw), str(y + ry + rh - 1))
        if ry + rh < h:
            self.desktop.x("xdotool", "mousemove", str(x + rx + rw - 1), str(y + ry + rh))
        self.desktop.x("xdotool", "mousemove", str(x + rx + rw - 1), str(y + ry + rh - 1))
        self.desktop.x("xdotool", "click", "1")
        self.desktop.x("xdotool", "type", "a")
        wait_for(lambda: "ORVIK-END tablet-events" in self.serial(), timeout=HUNG, interval=0.5,
                 what="the tablet's events in the guest")
        events = block(self.serial(), "tablet-events")
        self.assertIn("3 0 32767", events)
        self.assertIn("3 1 32767", events)
        # Nothing beyond the tablet's range, and the position the click
        # happens at is the corner (the guest's input core reports an axis
        # only when it changes).
        for line in events:
            kind, code, value = (int(v) for v in line.split())
            if kind == 3:
                self.assertLessEqual(value, 32767, events)
        press = events.index("1 272 1")
        self.assertLess(press, events.index("1 272 0"), events)
        last = {}
        for line in events[:press]:
            kind, code, value = (int(v) for v in line.split())
            if kind == 3:
                last[code] = value
        self.assertEqual(last, {0: 32767, 1: 32767}, events)
        keys = block(self.serial(), "kbd-events")
        self.assertLess(keys.index("1 30 1"), keys.index("1 30 0"), keys)
        # F12 gives control back.
        self.desktop.x("xdotool", "key", "F12")
        wait_for(lambda: not self.orvik("show", "vm1")["runtime"]["control"]["held"], timeout=120,
                 what="control released")
        for name in ("viewer.log", "runtime.log", "engine.log"):
            self.assertNotIn(OUTSIDE, self.log(name), name)
        status = " ".join(n.name for n in accessible.find_all(app, pyatspi.ROLE_LABEL))
        self.assertNotIn(OUTSIDE, status)


if __name__ == "__main__":
    unittest.main(verbosity=2)
