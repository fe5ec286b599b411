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
from fixture import Desktop, wait_for  # noqa: E402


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

    def close(self):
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
    p.add_argument("--only", choices=("idle", "checks"))
    a = p.parse_args()
    bench = Bench(os.environ.get("ORVIK_EXE", os.path.join(a.build, "orvik")))
    failed = False
    try:
        bench.machine()
        if a.only != "checks":
            for label, vm in (("text-mode machine", "vm1"), ("stopped machine", "off1")):
                idle = [bench.idle(a.idle, vm) for _ in range(a.runs)]
                print("idle viewer, %s: %s %% of a core; median %.2f %% (goal < 1)" % (
                    label, " ".join("%.2f" % v for v in idle), statistics.median(idle)))
                failed |= statistics.median(idle) >= 1
        if a.only != "idle":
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
