#!/usr/bin/env python3
"""What a loaded host does to a boot, beside what it does to a native
program of fixed work.

    bench/boot_load.py BUILD_DIR [--road probe|modern|traditional-nat] [--runs N]
                       [--stress K] [--anchor-ops OPS] [--settle S]

Each round boots the road once and runs the anchor once at the host's own
load, then again while `stress-ng --cpu K` (default 20) runs in a session
of its own, as another user's work does (the host's scheduler shares a
core between sessions first, then between the threads of a session). The
roads: `probe` is the test guest from the engine's start to user space
(bench/guest_kit_phases.py's boot, the engine in this script's session),
`modern` and `traditional-nat` the installed Debian from `orvik start` to
the login prompt (bench/boot_road.py's boot; `orvik start` gives the
engine a session of its own). The anchor is a native program of fixed
work (`stress-ng --cpu 1 --cpu-method int64 --cpu-ops OPS`, about 3 s on
a quiet core at the default 8000) under the same `taskset` as the boot,
the engine's share of a core set against a native program's. Prints per
round the seconds of both and the 1-minute load at the end of each, and
the medians' ratios, loaded against quiet: a boot that degrades no more
than the anchor has a ratio no larger than the anchor's. Pin the whole
run with taskset (the stress-ng workers are not pinned). ORVIK_EXE runs
another build's orvik; the engine's ORVIK_* switches reach it.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def anchor(ops):
    begin = time.monotonic()
    subprocess.run(["stress-ng", "--cpu", "1", "--cpu-method", "int64", "--cpu-ops", str(ops),
                    "--quiet"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - begin


def road_boot(build, road):
    """Seconds of one boot of ROAD, or None when it did not get there."""
    exe = os.environ.get("ORVIK_EXE", os.path.join(build, "orvik"))
    if road == "probe":
        import guest_kit_phases
        m = guest_kit_phases.one_boot(exe, os.path.join(build, "tests/guest-kit/kit"),
                                      "pc-i440fx-11.1")
        return m.get("ready")
    import boot_road
    disk = subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "debian_image.sh"), os.path.join(build, "bench-debian")],
                          check=True, capture_output=True, text=True).stdout.strip()
    m = boot_road.one_boot(exe, disk, road, None, 1, 300.0)
    return m.get("login")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--road", default="probe", choices=["probe", "modern", "traditional-nat"])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--stress", type=int, default=20)
    p.add_argument("--anchor-ops", type=int, default=8000)
    p.add_argument("--settle", type=float, default=20.0,
                   help="seconds the stress runs before the loaded boot starts")
    a = p.parse_args()
    rows = {"quiet": [], "loaded": []}
    print("%-6s %-7s %8s %8s %6s" % ("round", "host", "boot_s", "anchor_s", "load"))
    for run in range(a.runs):
        for cond in ("quiet", "loaded"):
            stress = None
            if cond == "loaded":
                stress = subprocess.Popen(["stress-ng", "--cpu", str(a.stress), "--quiet"],
                                          start_new_session=True, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          preexec_fn=lambda: os.sched_setaffinity(
                                              0, range(os.cpu_count())))
                time.sleep(a.settle)
            try:
                boot = road_boot(a.build, a.road)
                anc = anchor(a.anchor_ops)
                load = load1()
            finally:
                if stress:
                    os.killpg(stress.pid, signal.SIGTERM)
                    stress.wait()
            print("%-6d %-7s %8s %8.2f %6.1f" % (run + 1, cond, "%.2f" % boot if boot else "-",
                                                 anc, load), flush=True)
            if boot:
                rows[cond].append((boot, anc))
            if cond == "loaded":
                time.sleep(a.settle)  # the load average falls back before the next quiet run
    if rows["quiet"] and rows["loaded"]:
        qb = statistics.median(b for b, _ in rows["quiet"])
        qa = statistics.median(x for _, x in rows["quiet"])
        lb = statistics.median(b for b, _ in rows["loaded"])
        la = statistics.median(x for _, x in rows["loaded"])
        print("medians: boot %.2f -> %.2f s (%.2fx), anchor %.2f -> %.2f s (%.2fx)"
              % (qb, lb, lb / qb, qa, la, la / qa))


if __name__ == "__main__":
    main()
