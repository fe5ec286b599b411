#!/usr/bin/env python3
"""The native viewer against a running `dos` machine on a private desktop
(the window tests' fixture, tests/gui): the processor time of an idle
viewer and the timed form of the viewer's self-checks.

    bench/viewer_window.py BUILD_DIR [--idle S] [--runs R] [--only idle|checks]

Idle: `orvik view` opens the viewer of a machine showing its firmware's
text screen, and of a stopped machine; after 3 s the viewer process's user
and system time over S seconds (20) is the figure, in percent of one core
(goal: under 1% in both).

Checks: `orvik __viewer --test-ms 3000` with ORVIK_NATIVE_INPUT_TEST, so
that the busy-frame, responsiveness and input checks run with their time
limits (a paint from a channel whose writer is mid-update under 100 ms and
shorter than a blocking read, a UI tick under 100 ms while a state query
is pending, 1201 pushes behind a blocked send under 100 ms); prints the
figures of each run and whether it passed.

Paint: a machine whose engine is the window tests' stand-in
(tests/gui/orvik_stand_in, BUILD_DIR/tests/gui) and whose frame channel a
pump fills with 1920x1080 pictures of full-screen detail, every pixel
changed, 30 a second; after 3 s, over S seconds, the frames the canvas
painted (its accessible "frames-painted") against the frames published
between the first and the last painted one (its "frame-counter"), and the
viewer's processor time (goal: painted/published at least 0.9).

Medians of R runs (3) and the host's load. Runs itself under the test
session (tests/gui/session.sh). ORVIK_EXE names another orvik executable.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GUI = os.path.join(HERE, "..", "tests", "gui")

if "ORVIK_BENCH_SESSION" not in os.environ:
    os.environ["ORVIK_BENCH_SESSION"] = "1"
    os.execvp("sh", ["sh", os.path.join(GUI, "session.sh"), "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])

sys.path.insert(0, GUI)
import accessible  # noqa: E402
import pyatspi  # noqa: E402
import threading  # noqa: E402
from fixture import Desktop, wait_for  # noqa: E402
from frame_pump import FramePump, canvas_counters, stand_in_start  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bench:
    def __init__(self, exe):
        self.exe = exe
        self.desktop = Desktop().start(tray_host=True)
        self.root = os.path.join(self.desktop.root, "machines")

    def orvik(self, *words):
        out = subprocess.run([self.exe, "--root", self.root, *words], env=self.desktop.env(), capture_output=True,
                             text=True)
        result = json.loads(out.stdout.splitlines()[-1])
        if not result["ok"]:
            raise RuntimeError("%s: %s" % (" ".join(words), out.stdout))
        return result["data"]

    def machine(self):
        self.vm_id = self.orvik("create", "vm1", "--preset", "dos", "--disk-mib", "16")["vm_id"]
        self.orvik("create", "off1", "--preset", "dos", "--disk-mib", "16")
        self.orvik("start", "vm1")
        wait_for(lambda: self.orvik("screen", "info", "vm1")["width"] > 0, timeout=120, interval=0.5,
                 what="the machine's first frame")

    def idle(self, seconds, vm="vm1"):
        pid = self.orvik("view", vm)["viewer_pid"]
        try:
            self.desktop.window("OrvikViewer", timeout=120)
            time.sleep(3)
            c0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(seconds)
            c1, t1 = cpu_seconds(pid), time.monotonic()
            return 100 * (c1 - c0) / (t1 - t0)
        finally:
            os.kill(pid, 9)

    def checks(self):
        env = dict(self.desktop.env(), ORVIK_NATIVE_INPUT_TEST="1")
        out = subprocess.run([self.exe, "__viewer", "--root", self.root, "--vm", self.vm_id, "--test-ms", "3000"],
                             env=env, capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            return {"passed": False, "error": out.stderr.strip()}
        with open(os.path.join(self.root, "vms", self.vm_id, "logs", "viewer-test.json")) as f:
            report = json.load(f)
        busy, state, inputs = report["busy_frame"], report["responsiveness"], report["input_checks"]
        return {"passed": True, "blocking_read_ms": busy["blocking_read_ms"],
                "max_nonblocking_paint_ms": busy["max_nonblocking_paint_ms"],
                "max_ui_tick_ms": state["max_ui_tick_ms"],
                "synchronous_refresh_ms": max(state["synchronous_refresh_ms"]),
                "enqueue_ms": inputs["nonblocking_dispatch"]["enqueue_ms"], "burst_ms": inputs["burst_ms"]}

    def paint(self, seconds, stand_in, width=1920, height=1080, rate=30):
        if not hasattr(self, "pumped"):
            engine = os.path.join(self.desktop.root, "engine")
            os.makedirs(engine, exist_ok=True)
            self.orvik("create", "pumped", "--preset", "dos", "--disk-mib", "1")
            stand_in_start(stand_in, self.desktop.env(ORVIK_FAKE_ENGINE_DIR=engine), "--root", self.root, "start",
                           "pumped")
            self.pumped = True
            # Pictures that differ in every pixel from one to the next.
            self.pictures = [os.urandom(width * height * 4) for _ in range(4)]
        pid = self.orvik("view", "pumped")["viewer_pid"]
        pump = FramePump(self.orvik("show", "pumped")["runtime"]["frame_channel"])
        stop = threading.Event()

        def run():
            n, due = 0, time.monotonic()
            while not stop.is_set():
                pump.publish(width, height, self.pictures[n % len(self.pictures)])
                n += 1
                due += 1.0 / rate
                time.sleep(max(0.0, due - time.monotonic()))
        thread = threading.Thread(target=run)
        try:
            self.desktop.window("OrvikViewer", timeout=120)
            canvas = accessible.find(accessible.application(pid), pyatspi.ROLE_DRAWING_AREA, "canvas")
            thread.start()
            time.sleep(3)
            (p0, f0), c0, t0 = canvas_counters(canvas), cpu_seconds(pid), time.monotonic()
            time.sleep(seconds)
            (p1, f1), c1, t1 = canvas_counters(canvas), cpu_seconds(pid), time.monotonic()
            return {"published": (f1 - f0) / (t1 - t0), "painted": (p1 - p0) / (t1 - t0),
                    "ratio": (p1 - p0) / max(1, f1 - f0), "cpu": 100 * (c1 - c0) / (t1 - t0)}
        finally:
            stop.set()
            if thread.is_alive():
                thread.join()
            pump.close()
            os.kill(pid, 9)

    def close(self):
        try:
            self.orvik("poweroff", "pumped")
        except Exception:
            pass
        try:
            self.orvik("poweroff", "vm1")
        except Exception:
            pass
        self.desktop.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--idle", type=float, default=20)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--only", choices=("idle", "checks", "paint"))
    a = p.parse_args()
    bench = Bench(os.environ.get("ORVIK_EXE", os.path.join(a.build, "orvik")))
    failed = False
    try:
        if a.only in (None, "paint"):
            stand_in = os.path.join(a.build, "tests", "gui", "orvik_stand_in")
            runs = [bench.paint(a.idle, stand_in) for _ in range(a.runs)]
            for r in runs:
                print("busy 1920x1080 screen: published %.1f/s, painted %.1f/s, ratio %.3f, viewer %.1f %% of a core"
                      % (r["published"], r["painted"], r["ratio"], r["cpu"]))
            ratio = statistics.median(r["ratio"] for r in runs)
            print("painted/published: median %.3f (goal >= 0.9)" % ratio)
            failed |= ratio < 0.9
        if a.only != "paint":
            bench.machine()
        if a.only in (None, "idle"):
            for label, vm in (("text-mode machine", "vm1"), ("stopped machine", "off1")):
                idle = [bench.idle(a.idle, vm) for _ in range(a.runs)]
                print("idle viewer, %s: %s %% of a core; median %.2f %% (goal < 1)" % (
                    label, " ".join("%.2f" % v for v in idle), statistics.median(idle)))
                failed |= statistics.median(idle) >= 1
        if a.only in (None, "checks"):
            keys = ("blocking_read_ms", "max_nonblocking_paint_ms", "max_ui_tick_ms", "synchronous_refresh_ms",
                    "enqueue_ms", "burst_ms")
            runs = []
            for i in range(a.runs):
                r = bench.checks()
                runs.append(r)
                if not r["passed"]:
                    print("self-check run %d failed: %s" % (i + 1, r["error"]))
                    failed = True
                else:
                    print("self-check run %d: %s" % (i + 1, ", ".join("%s %.2f" % (k, r[k]) for k in keys)))
            good = [r for r in runs if r["passed"]]
            if good:
                print("self-check medians: %s" % ", ".join(
                    "%s %.2f" % (k, statistics.median(r[k] for r in good)) for k in keys))
    finally:
        bench.close()
    print("host load average: %s (%d cores)" % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count()))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
