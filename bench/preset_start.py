#!/usr/bin/env python3
"""Starts each x86 preset as a user does (create, serial on, the test CD
in cd0, `orvik start`) under the translator and prints:

- start_s: wall time from `orvik start` to the guest's first marker on
  its serial log (ORVIK-MB-READY for dos, win9x and traditional, our
  multiboot kernel; ORVIK-KIT-READY for modern-x64, the kit's Linux
  through OVMF);
- capture_ms: median wall time of `orvik screen capture` (RUNS captures);
- idle_cpu: the engine's processor use (share of one core) over IDLE
  seconds with the guest idle: for modern-x64 the kit waiting in its
  first check (a shell loop of `sleep 1`), for the others our kernel
  halted until a keyboard, mouse or COM1 interrupt.

  bench/preset_start.py BUILD_DIR [PRESET...] [--runs N] [--idle S]

Each preset runs in a private data root under /tmp, removed at the end."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MARKERS = {"dos": "ORVIK-MB-READY", "win9x": "ORVIK-MB-READY", "traditional": "ORVIK-MB-READY",
           "modern-x64": "ORVIK-KIT-READY"}


class Root:
    def __init__(self, exe):
        self.exe = exe
        self.home = tempfile.mkdtemp(prefix="orvik-bench-")
        self.env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}
        for var, d in (("HOME", "home"), ("LOCALAPPDATA", "local"), ("XDG_DATA_HOME", "data"),
                       ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                       ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
            os.makedirs(os.path.join(self.home, d), mode=0o700)
            self.env[var] = os.path.join(self.home, d)

    def run(self, *words):
        r = subprocess.run([self.exe, *words], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        try:
            envelope = json.loads(r.stdout.strip().splitlines()[-1])
        except (IndexError, ValueError):
            raise RuntimeError(" ".join(words) + ": " + r.stdout + r.stderr)
        if not envelope.get("ok"):
            raise RuntimeError(" ".join(words) + ": " + r.stdout + r.stderr)
        return envelope["data"]

    def close(self):
        shutil.rmtree(self.home, ignore_errors=True)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bench(exe, cd, preset, runs, idle):
    root = Root(exe)
    try:
        extra = ["--execution", "software"] if preset == "modern-x64" else []
        config = root.run("create", "vm1", "--preset", preset, "--disk-mib", "64", *extra)
        config["serial"] = True
        path = os.path.join(root.home, "vm1.json")
        with open(path, "w") as f:
            json.dump(config, f)
        config = root.run("config", "apply", "vm1", "--file", path, "--revision", str(config["config_revision"]))
        root.run("media", "attach", "vm1", "--device", "cd0", "--path", cd, "--format", "raw", "--revision",
                 str(config["config_revision"]))
        vm_dir = os.path.join(root.home, "local/orvik/data/vms", config["vm_id"])
        serial = os.path.join(vm_dir, "logs/serial.log")
        begin = time.monotonic()
        root.run("start", "vm1")
        marker = MARKERS[preset].encode()
        while True:
            try:
                with open(serial, "rb") as f:
                    if marker in f.read():
                        break
            except OSError:
                pass
            if time.monotonic() - begin > 900:
                raise RuntimeError(preset + ": no " + MARKERS[preset])
            time.sleep(0.02)
        start_s = time.monotonic() - begin
        with open(os.path.join(vm_dir, "runtime.json")) as f:
            pid = json.load(f)["engine_pid"]
        times = []
        for n in range(runs):
            out = os.path.join(root.home, "shot-%d.png" % n)
            t = time.monotonic()
            root.run("screen", "capture", "vm1", "--output", out)
            times.append((time.monotonic() - t) * 1000)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(idle)
        idle_cpu = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
    finally:
        try:
            root.run("poweroff", "vm1")
            # The runtime writes its last record as it ends: wait for it
            # before the data root goes.
            while root.run("show", "vm1")["runtime"]["state"] not in ("stopped", "failed"):
                time.sleep(0.1)
        except (RuntimeError, ValueError, IndexError):
            pass
        root.close()
    print("%-12s start_s=%.2f capture_ms=%.1f idle_cpu=%.1f%%" %
          (preset, start_s, statistics.median(times), idle_cpu * 100), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("presets", nargs="*", default=list(MARKERS))
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--idle", type=float, default=10)
    a = p.parse_args()
    exe = os.environ.get("ORVIK_EXE", os.path.join(a.build, "orvik"))
    cd = os.path.join(a.build, "tests/guest-kit/iso/boot.iso")
    if not os.path.exists(cd):
        print("no test CD in " + cd + " (ninja guest_iso)", file=sys.stderr)
        return 2
    for preset in a.presets:
        bench(exe, cd, preset, a.runs, a.idle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
