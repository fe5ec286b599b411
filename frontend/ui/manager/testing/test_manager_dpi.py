"""The manager's text size in a validation run and its window when the
display's resolution changes while it runs: the resolution comes from an
XSETTINGS manager (xsettingsd) on the private display, as a desktop's
settings daemon would send it; read through the validation report, AT-SPI,
the window manager's size hints and screenshots.
"""
import hashlib
import json
import os
import re
import signal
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
CREATE = 302


class ManagerDpi(ManagerCase):
    def shot(self, wid, name):
        path = os.path.join(SHOTS or self.desktop.root, name)
        self.desktop.screenshot(wid, path)
        return path

    # ---- the validation run's text size ----

    def validation_metrics(self, scale):
        """The action metrics of a hidden validation run, by button id."""
        run = subprocess.run([EXE, "__manager", "manager", "--test-ms", "800"],
                             env=self.env(ORVIK_NATIVE_PRESENTATION_TEXT_SCALE=scale), capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.local, "orvik", "logs", "manager-test.json")) as f:
            report = json.load(f)
        return {m["id"]: m for m in report["native_manager_checks"]["action_metrics"]}

    def test_validation_text_scale(self):
        plain = self.validation_metrics(None)
        create = plain[CREATE]
        self.assertGreater(create["text_height"], 0)
        self.assertGreater(create["text_width"], 0)
        self.assertFalse(create["icon_only"])
        self.assertEqual(create["text_inset"], 52)
        # Out of range: nothing changes.
        for scale in ("99", "226", "abc"):
            metrics = self.validation_metrics(scale)
            self.assertEqual({i: (m["text_width"], m["text_height"]) for i, m in metrics.items()},
                             {i: (m["text_width"], m["text_height"]) for i, m in plain.items()}, scale)
        # 150: every button's text is built for 150 %.
        large = self.validation_metrics("150")
        self.assertEqual(set(large), set(plain))
        for i, m in large.items():
            ratio = m["text_height"] / plain[i]["text_height"]
            self.assertTrue(1.35 <= ratio <= 1.65, (i, m, plain[i]))
        ratio = large[CREATE]["text_width"] / create["text_width"]
        self.assertTrue(1.3 <= ratio <= 1.7, (large[CREATE], create))
        # The buttons grow with their text.
        self.assertGreater(large[CREATE]["height"], create["height"])
        self.assertGreater(large[CREATE]["width"], create["width"])

    # ---- a resolution change while the window is shown ----

    def xsettings(self, dpi):
        """Starts the XSETTINGS manager with Xft/DPI `dpi`, or sends it a new one."""
        conf = os.path.join(self.desktop.root, "xsettingsd.conf")
        with open(conf, "w") as f:
            f.write("Xft/DPI %d\n" % (dpi * 1024))
        if getattr(self, "settings_daemon", None) is None:
            self.settings_daemon = self.desktop.launch(["xsettingsd", "-c", conf], self)
            self.addCleanup(setattr, self, "settings_daemon", None)
        else:
            os.kill(self.settings_daemon.pid, signal.SIGHUP)

    def minimum(self, wid):
        out = self.desktop.x("xprop", "-id", wid, "WM_NORMAL_HINTS")
        match = re.search(r"program specified minimum size: (\d+) by (\d+)", out)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def size(self, wid):
        g = self.desktop.geometry(wid)
        return g["Width"], g["Height"]

    def button_height(self, app, name):
        for _ in range(20):
            try:
                nodes = [n for n in accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON) if n.name == name]
                return accessible.extents(nodes[0])[3] if nodes else 0
            except Exception:
                time.sleep(0.05)
        return 0

    def settled(self, probe):
        """probe() once two readings 0.2 s apart agree."""
        last = [None]

        def same():
            now = probe()
            if now == last[0]:
                return True
            last[0] = now
            time.sleep(0.2)
            return False
        wait_for(same, what="a settled window")
        return last[0]

    def test_resolution_change_rebuilds_fonts_and_limits(self):
        self.assertTrue(self.orvik("create", "vm-1", "--preset", "dos", "--disk-mib", "1")["ok"])
        wid, app = self.manager_at_96()
        self.assertEqual(self.minimum(wid), (880, 640))
        before = self.settled(lambda: (self.size(wid), self.button_height(app, "Create")))
        self.assertEqual(before[0], (1180, 760))
        self.shot(wid, "manager-96dpi.png")

        # 144 dpi: the limits, the window and the fonts grow by half; the
        # window stays inside the 1600 x 1200 screen.
        self.xsettings(144)
        wait_for(lambda: self.minimum(wid) == (1320, 960), what="the 144 dpi minimum size")
        after = self.settled(lambda: (self.size(wid), self.button_height(app, "Create")))
        # As wide as the screen leaves room for with the window's frame.
        frame = self.frame(wid)
        self.assertEqual(after[0], (1600 - (frame[2] - after[0][0]), 1140))
        self.assertLessEqual(frame[0] + frame[2], 1600, frame)
        ratio = after[1] / before[1]
        self.assertTrue(1.35 <= ratio <= 1.65, (before, after))
        self.shot(wid, "manager-144dpi.png")
        # The window cannot be made smaller than the new minimum.
        self.desktop.x("xdotool", "windowsize", "--sync", wid, "900", "700")
        self.assertEqual(self.settled(lambda: self.size(wid)), (1320, 960))

        # A form open over it follows the next change too: its font, its
        # size and its minimum size (560 x 400 at 96 dpi, at most its own
        # size, as when it opened).
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Language"))
        form = self.desktop.window("OrvikNativeForm")
        save = lambda: self.button_height(app, "Save")
        form_before = self.settled(lambda: (self.size(form), save()))
        # (The toolkit keeps the minimum at least as wide as the laid-out
        # controls.)
        limit = self.minimum(form)
        self.assertEqual(limit[1], min(600, form_before[0][1]))
        self.assertTrue(840 <= limit[0] <= form_before[0][0], (limit, form_before))
        self.xsettings(96)
        wait_for(lambda: (self.minimum(form) or (0, 0))[1] == min(400, (form_before[0][1] * 2 + 1) // 3),
                 what="the form's 96 dpi minimum size")
        form_after = self.settled(lambda: (self.size(form), save()))
        limit = self.minimum(form)
        self.assertTrue(560 <= limit[0] <= form_after[0][0], (limit, form_after))
        ratio = form_before[1] / form_after[1]
        self.assertTrue(1.35 <= ratio <= 1.65, (form_before, form_after))
        for a, b in zip(form_before[0], form_after[0]):
            self.assertTrue(1.4 <= a / b <= 1.6, (form_before, form_after))
        self.shot(form, "manager-form-96dpi.png")
        wait_for(lambda: self.minimum(wid) == (880, 640), what="the manager's 96 dpi minimum size")
        self.assertEqual(self.settled(lambda: self.size(wid)), (880, 640))
        self.desktop.key(form, "Escape")
        wait_for(lambda: not self.visible("OrvikNativeForm"), what="the form to close")
        back = self.settled(lambda: self.button_height(app, "Create"))
        self.assertEqual(back, before[1])
        self.shot(wid, "manager-back-96dpi.png")

    def frame(self, wid):
        """x, y, width and height of the window with the frame the window
        manager draws around it (_NET_FRAME_EXTENTS)."""
        g = self.desktop.geometry(wid)
        out = self.desktop.x("xprop", "-id", wid, "_NET_FRAME_EXTENTS")
        match = re.search(r"= (\d+), (\d+), (\d+), (\d+)", out)
        left, right, top, bottom = (int(v) for v in match.groups()) if match else (0, 0, 0, 0)
        return (g["Absolute upper-left X"] - left, g["Absolute upper-left Y"] - top, g["Width"] + left + right,
                g["Height"] + top + bottom)

    def manager_at_96(self):
        """A manager started at 96 dpi, once its Create button is laid out."""
        self.xsettings(96)
        result = self.orvik("manager")
        self.assertTrue(result["ok"], result)
        self.pids.append(result["data"]["pid"])
        klass = "OrvikManager-" + hashlib.sha256(os.path.join(self.local, "orvik").encode()).hexdigest()
        wid = self.desktop.window(klass)
        app = accessible.application(result["data"]["pid"])
        wait_for(lambda: self.button_height(app, "Create"), what="the Create button")
        return wid, app

    def test_resolution_changes_keep_the_window_on_screen_and_return_to_its_size(self):
        wid, app = self.manager_at_96()
        self.assertEqual(self.settled(lambda: self.size(wid)), (1180, 760))
        # 144 dpi would make it 1770 wide: it is cut to the 1600-pixel
        # screen with its frame inside the screen.
        self.xsettings(144)
        wait_for(lambda: self.minimum(wid) == (1320, 960), what="the 144 dpi minimum size")
        big = self.settled(lambda: self.frame(wid))
        self.shot(wid, "manager-144dpi-cut.png")
        self.assertGreaterEqual(big[0], 0)
        self.assertGreaterEqual(big[1], 0)
        self.assertLessEqual(big[0] + big[2], 1600, big)
        self.assertLessEqual(big[1] + big[3], 1200, big)
        # Back at 96 dpi it has the size it opened with.
        self.xsettings(96)
        wait_for(lambda: self.minimum(wid) == (880, 640), what="the 96 dpi minimum size")
        self.assertEqual(self.settled(lambda: self.size(wid)), (1180, 760))

    # ---- the dialogs over it ----

    def follows(self, app, klass, wid, button, name, minimum_height):
        """Changes the resolution from 96 to 120 dpi with the dialog `wid`
        open: its font, its size and (when given) its minimum size follow
        the change by a quarter; back at 96 dpi it is as it was. (The
        toolkit keeps the minimum at least as large as the laid-out
        controls, so it is compared with the dialog's own minimum, scaled.)"""
        height = lambda: self.button_height(app, button)
        wait_for(height, what="the %s button" % button)
        before = self.settled(lambda: (self.size(wid), height()))
        low = self.minimum(wid)
        self.shot(wid, name + "-96dpi.png")

        # Each step waits for the state the dialog must reach (its size and
        # its font follow the change apart, each when the toolkit gets to
        # it); the wait's limit only stops a dialog that never gets there.
        def state(size_ok, height_ok):
            def probe():
                size, h = self.size(wid), height()
                if size and h and size_ok(size) and height_ok(h):
                    return size, h
                return None
            return probe

        self.xsettings(120)
        after = wait_for(state(lambda size: all(1.2 <= a / b <= 1.3 for a, b in zip(size, before[0])),
                               lambda h: 1.15 <= h / before[1] <= 1.35),
                         timeout=60, what="%s at 120 dpi: a quarter larger, its font too (from %s)" % (name, before))
        if minimum_height is not None:
            self.assertGreaterEqual(low[1], min(minimum_height, before[0][1]), (name, low))
            def grown_minimum():
                high = self.minimum(wid) or (0, 0)
                return (high[1] >= min(minimum_height * 5 // 4, after[0][1]) and
                        all(1.2 <= a / b <= 1.3 for a, b in zip(high, low)))
            wait_for(grown_minimum, timeout=60, what="%s's 120 dpi minimum size (from %s)" % (name, low))
        self.shot(wid, name + "-120dpi.png")
        self.xsettings(96)
        wait_for(state(lambda size: all(abs(a - b) <= 2 for a, b in zip(size, before[0])),
                       lambda h: h == before[1]),
                 timeout=60, what="%s back at 96 dpi: %s" % (name, before))
        if minimum_height is not None:
            wait_for(lambda: all(abs(a - b) <= 2 for a, b in zip(self.minimum(wid) or (0, 0), low)),
                     timeout=60, what="the dialog's 96 dpi minimum size")
        self.desktop.key(wid, "Escape")
        wait_for(lambda: wid not in self.visible(klass), what="the dialog to close")

    def test_dialogs_follow_resolution_change(self):
        wid, app = self.manager_at_96()

        # The user guide (F1): 520 x 460 at least.
        self.desktop.key(wid, "F1")
        guide = self.desktop.window("OrvikProductDialog")
        self.follows(app, "OrvikProductDialog", guide, "Close", "product-dialog", 460)

        # A list page (the Agent Skill setup, a compact one): 360 high at least.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Install Agent Skill"))
        page = self.desktop.window("OrvikNativeList")
        self.follows(app, "OrvikNativeList", page, "Close", "list-dialog", 360)

        # The web access dialog, of a fixed size.
        probe = os.environ.get("ORVIK_GUI_PROBE")
        if not probe:
            self.skipTest("no window probe given")
        status = os.path.join(self.local, "status.json")
        with open(status, "w") as f:
            f.write('{"state": "running", "urls": ["https://127.0.0.1:8443/"]}')
        p = self.desktop.launch([probe, "web-access", status, "pw"], self)
        web = self.desktop.window("OrvikWebAccess", p)
        self.follows(accessible.application(p.pid), "OrvikWebAccess", web, "Close", "web-access", None)

    def visible(self, classname):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^%s$" % classname],
                             env=self.desktop.env(), capture_output=True, text=True)
        return out.stdout.split()


if __name__ == "__main__":
    unittest.main()
