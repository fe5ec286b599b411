"""The native viewer against real machines on a private desktop.

A `dos` machine without bootable media runs its firmware's text screen; a
second machine stays stopped. The viewer is started as users start it
(`orvik view`) and read through AT-SPI, xdotool and screenshots compared
pixel for pixel with `orvik screen capture` scaled by the viewer's rule.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ.get("ORVIK_GUI_FIXTURE", os.path.join(os.path.dirname(__file__), "../../../../tests/gui")))

import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import Desktop, wait_for  # noqa: E402
from frame_pump import FramePump, canvas_counters, stand_in_start  # noqa: E402

EXE = os.environ["ORVIK_EXE"]
# The product with a stand-in engine (tests/gui/stand_in.cpp).
STAND_IN = os.environ.get("ORVIK_STAND_IN")


def viewer_application(root, vm_id, pid):
    """The viewer's accessible application; its log and state when it never comes."""
    try:
        return accessible.application(pid, timeout=90)
    except AssertionError as e:
        log = os.path.join(root, "vms", vm_id, "logs", "viewer.log")
        text = open(log).read() if os.path.exists(log) else "(no log)"
        alive = os.path.exists("/proc/%d" % pid)
        if os.environ.get("ORVIK_VIEWER_DEBUG"):
            text += subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 25"],
                                   capture_output=True, text=True).stdout
        raise AssertionError("%s; viewer alive: %s; log: %s" % (e, alive, text[-2000:]))
BACKGROUND = bytes((12, 14, 18))


def ended(pid):
    """Whether the process is gone or only a zombie waits for its reaper."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def rgb_of(path_or_spec, env):
    """(width, height, RGB bytes) of an image file through ImageMagick."""
    size = subprocess.run(["identify", "-format", "%w %h", path_or_spec], env=env, capture_output=True, text=True,
                          check=True).stdout.split()
    data = subprocess.run(["convert", path_or_spec, "-depth", "8", "rgb:-"], env=env, capture_output=True,
                          check=True).stdout
    return int(size[0]), int(size[1]), data


def scaled(frame_w, frame_h, frame, w, h):
    """The canvas the viewer must show: the frame scaled to fit with its
    aspect kept, the nearest pixel at or before the exact position, centred
    on the background."""
    import struct
    s = min(struct.unpack("f", struct.pack("f", h / frame_h))[0], struct.unpack("f", struct.pack("f", w / frame_w))[0])
    dw = max(int(frame_w * s), 1)
    dh = max(int(frame_h * s), 1)
    dw, dh = min(dw, w), min(dh, h)
    x0, y0 = (w - dw) // 2, (h - dh) // 2
    out = bytearray(BACKGROUND * (w * h))
    columns = [(i * frame_w // dw) * 3 for i in range(dw)]
    for j in range(dh):
        r = j * frame_h // dh
        src = frame[r * frame_w * 3:(r + 1) * frame_w * 3]
        row = bytearray()
        for c in columns:
            row += src[c:c + 3]
        at = ((y0 + j) * w + x0) * 3
        out[at:at + dw * 3] = row
    return bytes(out)


class ViewerWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().start(tray_host=True)
        cls.root = os.path.join(cls.desktop.root, "machines")
        cls.tmp = tempfile.mkdtemp(dir=cls.desktop.root)
        cls.orvik("create", "vm1", "--preset", "dos", "--disk-mib", "64")
        cls.orvik("create", "idle", "--preset", "dos", "--disk-mib", "64")
        cls.orvik("start", "vm1")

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

    def open_viewer(self, name):
        data = self.orvik("view", name)
        self.assertEqual(data["viewer"], "sdl")
        self.assertEqual(data["mode"], "read_only")
        pid = data["viewer_pid"]
        self.addCleanup(self.end_pid, pid)
        return pid, viewer_application(self.root, data["vm_id"], pid)

    @staticmethod
    def end_pid(pid):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass

    def canvas(self, app):
        return accessible.find(app, pyatspi.ROLE_DRAWING_AREA, "canvas")

    def status_text(self, app):
        return "\n".join(node.name for node in accessible.find_all(app, pyatspi.ROLE_LABEL))

    def grab(self, app):
        x, y, w, h = accessible.extents(self.canvas(app))
        path = os.path.join(self.tmp, "screen-%d.png" % time.monotonic_ns())
        self.desktop.x("import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", path)
        return w, h, rgb_of(path, self.desktop.env())[2], path

    def capture(self):
        path = os.path.join(self.tmp, "capture-%d.png" % time.monotonic_ns())
        self.orvik("screen", "capture", "vm1", "--output", path)
        return rgb_of(path, self.desktop.env())

    def names(self, app):
        return {n.name for n in accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON)}

    def test_running_machine_canvas_equals_the_scaled_capture(self):
        pid, app = self.open_viewer("vm1")
        wid = self.desktop.window("OrvikViewer")
        self.assertEqual(self.desktop.x("xdotool", "getwindowname", wid).strip(), "vm1 — orvik")
        buttons = wait_for(lambda: (lambda n: n if "Power" in n else None)(self.names(app)), what="the running toolbar")
        for name in ("Power", "Control keyboard & mouse", "Start recording"):
            self.assertIn(name, buttons)
        self.assertNotIn("Start", buttons)

        # The guest's text cursor blinks, so the screen has two pictures and
        # a screenshot may fall on either, whatever the captures around it
        # saw: the canvas must be one of the pictures the captures have seen,
        # scaled exactly.
        seen = set()

        def matches():
            # The screen is read where the canvas is: nothing may cover it.
            self.desktop.x("xdotool", "windowactivate", "--sync", wid)
            seen.add(self.capture())
            w, h, shown, path = self.grab(app)
            seen.add(self.capture())
            self.last = path
            return any(shown == scaled(fw, fh, frame, w, h) for fw, fh, frame in seen)
        wait_for(matches, timeout=60, what="the canvas to equal the scaled capture")

    def test_stopped_machine_shows_background_and_start(self):
        pid, app = self.open_viewer("idle")
        buttons = wait_for(lambda: (lambda n: n if "Start" in n else None)(self.names(app)), what="the start action")
        self.assertNotIn("Power", buttons)
        self.assertNotIn("Control keyboard & mouse", buttons)
        w, h, shown, _ = self.grab(app)
        self.assertGreater(w * h, 0)
        self.assertEqual(shown, BACKGROUND * (w * h))
        wait_for(lambda: "Stopped" in self.status_text(app) and "View only" in self.status_text(app),
                 what="the stopped status line")

    def test_a_window_closed_from_outside_ends_the_viewer(self):
        # `xdotool windowclose` destroys the X window without asking the
        # program: the viewer must not go on without a window.
        pid, app = self.open_viewer("idle")
        wid = self.desktop.window("OrvikViewer")
        wait_for(lambda: "Start" in self.names(app), what="the viewer's actions")
        self.desktop.x("xdotool", "windowclose", wid)
        wait_for(lambda: ended(pid), timeout=30, what="the viewer to end")

    @unittest.skipUnless(STAND_IN, "the program with the stand-in engine is not built")
    def test_canvas_counts_each_new_frame_it_paints_once(self):
        """The canvas's accessible attributes count the new frames it has
        painted; the screen is published by a pump in the engine's place."""
        self.orvik("create", "pumped", "--preset", "dos", "--disk-mib", "1")
        engine = tempfile.mkdtemp(dir=self.tmp)
        stand_in_start(STAND_IN, self.desktop.env(ORVIK_FAKE_ENGINE_DIR=engine), "--root", self.root, "start", "pumped")
        self.addCleanup(self.orvik, "poweroff", "pumped", check=False)
        pid, app = self.open_viewer("pumped")
        wid = self.desktop.window("OrvikViewer")
        canvas = self.canvas(app)
        # The stand-in's one picture (its counter is 7), painted once.
        self.assertEqual(wait_for(lambda: (lambda c: c if c[0] else None)(canvas_counters(canvas)),
                                  what="the first painted frame"), (1, 7))
        pump = FramePump(self.orvik("show", "pumped")["runtime"]["frame_channel"])
        self.addCleanup(pump.close)
        for n in range(1, 6):
            pump.publish(320, 200, bytes((n * 40, 255 - n * 40, n * 20, 0)) * (320 * 200))
            wait_for(lambda: canvas_counters(canvas)[1] == pump.counter, what="frame %d painted" % n)
            self.assertEqual(canvas_counters(canvas), (1 + n, pump.counter))
        # Drawing the same frame again (the window is covered and shown) is no
        # new frame.
        self.desktop.x("xdotool", "windowminimize", "--sync", wid)
        self.desktop.x("xdotool", "windowactivate", "--sync", wid)
        self.assertEqual(canvas_counters(canvas), (6, pump.counter))

    def click_canvas(self, app, wid):
        x, y, w, h = accessible.extents(self.canvas(app))
        self.desktop.x("xdotool", "windowactivate", "--sync", wid)
        self.desktop.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")

    def held(self):
        return self.orvik("show", "vm1")["runtime"]["control"]["held"]

    def test_click_takes_control_and_f12_releases_it(self):
        pid, app = self.open_viewer("vm1")
        wid = self.desktop.window("OrvikViewer")
        self.click_canvas(app, wid)
        wait_for(self.held, what="control held")
        wait_for(lambda: "Control keyboard & mouse · F12" in self.status_text(app), what="the controlling status")
        self.assertIn("Release control", self.names(app))
        # F12 goes to the window whichever control has the focus.
        self.desktop.x("xdotool", "key", "F12")
        wait_for(lambda: not self.held(), what="control released")
        wait_for(lambda: "View only" in self.status_text(app), what="the view-only status")
        self.assertIn("Control keyboard & mouse", self.names(app))

    def test_click_while_another_viewer_holds_control_shows_busy(self):
        pid, app = self.open_viewer("vm1")
        wid = self.desktop.window("OrvikViewer")
        wait_for(lambda: self.names(app), what="the toolbar")
        # Another viewer's lease, opened the way a viewer opens it.
        lease = self.orvik("control", "open", "vm1", "--owner-kind", "sdl")
        try:
            self.click_canvas(app, wid)
            wait_for(lambda: "Another controller owns this VM" in self.status_text(app), what="CONTROL_BUSY")
            self.assertIn("Control keyboard & mouse", self.names(app))
        finally:
            self.orvik("control", "close", "vm1", "--session-id", lease["session_id"], "--epoch",
                       str(lease["epoch"]), check=False)

    def no_window(self, classname):
        return not subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^" + classname + "$"],
                                  env=self.desktop.env(), capture_output=True, text=True).stdout.split()

    def close_window(self, classname):
        self.desktop.key(self.desktop.window(classname), "Escape")
        wait_for(lambda: self.no_window(classname), what=classname + " to close")

    def close_titled(self, title):
        """Closes the visible window of that title (a form shown after another
        of the same class closed)."""
        def search():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                                 env=self.desktop.env(), capture_output=True, text=True)
            return out.stdout.split()
        wid = wait_for(search, what="the window " + title)[-1]
        self.desktop.key(wid, "Escape")
        wait_for(lambda: not search(), what=title + " to close")

    def test_toolbar_opens_the_editors_and_records(self):
        pid, app = self.open_viewer("vm1")
        wait_for(lambda: "Start recording" in self.names(app), what="the running toolbar")
        # Send keys, the keyboard and mouse tools and the settings open their
        # windows; closed, nothing is sent or changed.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Send keys"))
        self.close_window("OrvikNativeForm")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Keyboard and mouse"))
        self.close_window("OrvikNativeList")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Settings"))
        self.close_window("OrvikNativeList")
        revision = self.orvik("show", "vm1")["config"]["config_revision"]

        # In control, Start recording: its form, submitted with the defaults,
        # records (the status read goes without the lease, which "record
        # status" does not take); Stop recording ends it "completed".
        self.click_canvas(app, self.desktop.window("OrvikViewer"))
        wait_for(self.held, what="control held")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Start recording"))
        self.desktop.window("OrvikNativeForm")
        accessible.find(app, pyatspi.ROLE_TEXT, "Canvas width")
        # The form's submit button is the second of that name (the toolbar's first).
        submit = wait_for(lambda: accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON, "Start recording")[1:],
                          what="the form's submit button")[-1]
        accessible.click(submit)
        wait_for(lambda: self.orvik("record", "status", "vm1")["state"] == "recording", 60, what="the recording")
        # The start's record shows in a read-only form of its own.
        self.close_titled("Recording status")
        stop = wait_for(lambda: accessible.find_all(app, pyatspi.ROLE_PUSH_BUTTON, "Stop recording"),
                        what="the stop action")[0]
        accessible.click(stop)
        wait_for(lambda: self.orvik("record", "status", "vm1")["state"] == "completed", 60, what="the completed record")
        self.close_titled("Recording status")
        status = self.orvik("record", "status", "vm1")
        self.assertTrue(status["complete"])
        self.assertGreater(os.path.getsize(status["path"]), 0)
        self.assertEqual(self.orvik("show", "vm1")["config"]["config_revision"], revision)

    def form_label(self, app, text):
        return wait_for(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_LABEL) if n.name == text],
                        what="the label " + text)

    def field(self, app, label):
        return wait_for(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_TEXT, showing=False)
                                 if n.name.startswith(label)], what="the field " + label)[0]

    def test_device_panel(self):
        pid, app = self.open_viewer("idle")
        wid = self.desktop.window("OrvikViewer")
        wait_for(lambda: "Start" in self.names(app), what="the stopped toolbar")
        self.assertNotIn("Add device", self.names(app))
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Devices"))
        rows = wait_for(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_LIST_ITEM)], what="the device rows")
        self.assertEqual([r.name.split("\t")[0] for r in rows], ["disk0  disk  ide:0", "cd0  cdrom  ide:2",
                                                                 "floppy0  floppy  floppy:0"])
        self.assertEqual([r.name.split("\t")[1] for r in rows], ["disk0.qcow2", "\u2014", "\u2014"])
        for name in ("Add device", "Insert media", "More", "Network cable"):
            self.assertIn(name, self.names(app))
        if os.environ.get("ORVIK_VIEWER_SHOTS"):
            self.desktop.screenshot(wid, os.path.join(os.environ["ORVIK_VIEWER_SHOTS"], "viewer-devices.png"))

        # Edit a device: a slot past the number range is refused in the form.
        x, y, w, h = accessible.extents(rows[1])
        self.desktop.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        wait_for(lambda: "Insert media" in self.names(app) and
                 accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "More").getState().contains(pyatspi.STATE_SENSITIVE),
                 what="the selected row's actions")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "More"))
        accessible.click(accessible.find(app, pyatspi.ROLE_MENU_ITEM, "Edit device"))
        self.desktop.window("OrvikNativeForm")
        slot = self.field(app, "Slot")
        self.assertEqual(slot.queryText().getText(0, -1), "2")
        slot.queryEditableText().setTextContents("2000000")
        submit = accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save")
        accessible.click(submit)
        self.form_label(app, "Enter a valid non-negative integer.")
        self.close_window("OrvikNativeForm")

        # Add a device with the form's defaults.
        before = self.orvik("show", "idle")["config"]["config_revision"]
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Add device"))
        self.desktop.window("OrvikNativeForm")
        self.assertEqual(self.field(app, "Device ID").queryText().getText(0, -1), "disk1")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save"))
        wait_for(lambda: any(d["id"] == "disk1" for d in self.orvik("show", "idle")["config"]["devices"]),
                 what="the added device")
        self.assertGreater(self.orvik("show", "idle")["config"]["config_revision"], before)
        wait_for(lambda: any(r.name.startswith("disk1  disk") for r in accessible.find_all(app, pyatspi.ROLE_LIST_ITEM)),
                 what="its row")
        forms = os.path.join(self.root, "vms", self.orvik("show", "idle")["config"]["vm_id"], "forms")
        self.assertEqual(os.listdir(forms) if os.path.isdir(forms) else [], [])

        # Closed again, the panel's actions go.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Devices"))
        wait_for(lambda: "Add device" not in self.names(app), what="the closed panel")

    def test_web_view_opens_the_browser(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.assertTrue(self.orvik("web", "enable", "--port", str(port), check=False)["ok"])
        self.addCleanup(self.orvik, "web", "disable", check=False)
        status = self.orvik("web", "status")
        shown = self.orvik("show", "vm1")
        data = self.orvik("view", "vm1", "--viewer", "web")
        url = status["urls"][0] + "#" + shown["root_id"] + "/" + shown["config"]["vm_id"]
        self.assertEqual(data, {"vm_id": shown["config"]["vm_id"], "viewer": "web", "url": url, "mode": "read_only",
                                "password_command": "orvik web password show"})
        self.assertNotIn(self.orvik("web", "password", "show")["password"], json.dumps(data))
        wait_for(lambda: os.path.exists(self.desktop.browser_log) and
                 url in open(self.desktop.browser_log).read().split(), what="the browser to get the address")
        # A data root that is not registered is refused before anything opens.
        other = os.path.join(self.tmp, "portable")
        made = subprocess.run([EXE, "--root", other, "create", "p", "--preset", "dos", "--disk-mib", "1"],
                              env=self.desktop.env(), capture_output=True, text=True)
        self.assertTrue(json.loads(made.stdout)["ok"], made.stdout)
        out = subprocess.run([EXE, "root", "unregister", other], env=self.desktop.env(), capture_output=True, text=True)
        self.assertTrue(json.loads(out.stdout)["ok"], out.stdout)
        out = subprocess.run([EXE, "--root", other, "view", "p", "--viewer", "web"], env=self.desktop.env(),
                             capture_output=True, text=True)
        self.assertEqual(json.loads(out.stdout)["error"]["code"], "ROOT_NOT_REGISTERED")

    def test_role_command_lines(self):
        env = self.desktop.env()
        bad = [["--test-ms", "60001"], ["extra"], ["--test-ms", "10", "--visible", "more"]]
        for tail in bad:
            out = subprocess.run([EXE, "__viewer", "--root", self.root, "--vm", "vm1", *tail], env=env,
                                 capture_output=True, text=True)
            self.assertEqual((out.returncode, out.stdout, out.stderr), (2, "", ""), tail)
        out = subprocess.run([EXE, "__viewer", "--root", self.root, "--vm", "vm1", "--test-ms", "100"],
                             env=dict(env, SDL3_DYNAMIC_API=""), capture_output=True, text=True)
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr, "Viewer failed: External SDL runtime overrides are not supported\n")
        refused = self.orvik("view", "vm1", "--viewer", "SDL", check=False)
        self.assertEqual(refused["error"]["message"], "Viewer must be sdl or web")

    def test_self_check_report_and_render(self):
        vm_id = self.orvik("show", "vm1")["config"]["vm_id"]
        out = subprocess.run([EXE, "__viewer", "--root", self.root, "--vm", vm_id, "--test-ms", "3000"],
                             env=self.desktop.env(), capture_output=True, text=True, timeout=120)
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "", ""))
        logs = os.path.join(self.root, "vms", vm_id, "logs")
        with open(os.path.join(logs, "viewer-test.json")) as f:
            report = json.load(f)
        self.assertTrue(report["ok"])
        self.assertEqual(report["native_controls"], ["Button"] * 21)
        self.assertTrue(report["sdl_embedded"])
        self.assertGreater(report["frames_rendered"], 0)
        self.assertEqual((report["source_width"], report["source_height"]), (720, 400))
        cases = [c["case"] for c in report["static_repaint_checks"]]
        self.assertEqual(cases, ["resize_without_guest_change"] * 4 + ["exposure_without_guest_change",
                                                                       "unchanged_frame_does_not_repaint"])
        self.assertTrue(all(c.get("pixels_match", c.get("ok")) for c in report["static_repaint_checks"]))
        self.assertEqual(report["image"], os.path.join(logs, "viewer-render.png"))
        # The picture of the last case: the frame scaled into the canvas,
        # the background in the side bars.
        last = report["static_repaint_checks"][3]
        w, h, rgb = rgb_of(report["image"], self.desktop.env())
        self.assertEqual((w, h), (last["width"], last["height"]))
        rect_w = min(w, int(720 * min(h / 400, w / 720)))
        bar = (w - rect_w) // 2
        self.assertGreater(bar, 0)
        for y in (0, h // 2, h - 1):
            self.assertEqual(rgb[(y * w) * 3:(y * w + bar) * 3], BACKGROUND * bar)

    def test_input_self_checks(self):
        """The input, state and busy-frame checks of a timed run, without
        their clocks (bench/viewer_self_check.py holds them to their limits)."""
        vm_id = self.orvik("show", "vm1")["config"]["vm_id"]
        env = dict(self.desktop.env(), ORVIK_NATIVE_INPUT_TEST="1", ORVIK_NATIVE_INPUT_TEST_UNTIMED="1")
        before = set(os.listdir("/dev/shm"))
        out = subprocess.run([EXE, "__viewer", "--root", self.root, "--vm", vm_id, "--test-ms", "3000"],
                             env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "", ""))
        # The private busy channel is gone.
        self.assertEqual([n for n in set(os.listdir("/dev/shm")) - before if "viewer-busy-test" in n], [])
        with open(os.path.join(self.root, "vms", vm_id, "logs", "viewer-test.json")) as f:
            report = json.load(f)
        busy = report["busy_frame"]
        self.assertTrue(busy["complete_frame_preserved"])
        self.assertEqual(busy["frames_presented"], 8)
        self.assertGreaterEqual(busy["blocking_read_ms"], 0)
        self.assertGreaterEqual(busy["max_nonblocking_paint_ms"], 0)
        state = report["responsiveness"]
        self.assertEqual(len(state["synchronous_refresh_ms"]), 3)
        for key in ("query_pending_during_ui_work", "f12_while_query_pending", "stale_result_discarded",
                    "unchanged_devices_keep_selection"):
            self.assertIs(state[key], True, key)
        self.assertGreaterEqual(state["frames_while_query_pending"], 8)
        checks = report["input_checks"]
        # A dos machine's mouse is relative ("ps2"): every check holds.
        for key in ("readonly_until_click", "first_click_captured_without_guest_click", "embedded_native_mouse_motion",
                    "f12_releases_control", "other_viewer_not_stolen", "focus_loss_releases_control",
                    "continuous_input_past_lease"):
            self.assertIs(checks[key], True, key)
        self.assertEqual(checks["motion_events"], 1200)
        self.assertEqual(checks["nonblocking_dispatch"]["events_submitted"], 3)
        self.assertIs(checks["nonblocking_dispatch"]["rpc_blocked_while_ui_queued"], True)
        self.assertIs(checks["nonblocking_dispatch"]["relative_distance_preserved"], True)
        # The burst: moves adding up to (300, -300), then the click and B
        # in their order.
        submitted = checks["submitted"]
        moves = [op for op in submitted if op["op"] == "input.move"]
        self.assertTrue(all(op["mode"] == "relative" for op in moves), submitted)
        self.assertEqual((sum(op["x"] for op in moves), sum(op["y"] for op in moves)), (300, -300))
        rest = [op for op in submitted if op["op"] != "input.move"]
        self.assertEqual(rest, [{"op": "input.button", "button": "left", "state": "down"},
                                {"op": "input.button", "button": "left", "state": "up"},
                                {"op": "input.key-down", "key": "b"}, {"op": "input.key-up", "key": "b"}])
        self.assertEqual(submitted[-4:], rest)
        # The checks end view-only.
        self.assertFalse(self.orvik("show", "vm1")["runtime"]["control"]["held"])

    def test_self_check_without_a_frame_fails(self):
        vm_id = self.orvik("show", "idle")["config"]["vm_id"]
        out = subprocess.run([EXE, "__viewer", "--root", self.root, "--vm", vm_id, "--test-ms", "200"],
                             env=self.desktop.env(), capture_output=True, text=True, timeout=120)
        self.assertEqual((out.returncode, out.stdout, out.stderr), (1, "", "Viewer failed: No guest frame rendered\n"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "vms", vm_id, "logs", "viewer-test.json")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
