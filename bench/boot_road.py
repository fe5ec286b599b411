#!/usr/bin/env python3
"""The boot road of an installed Debian 12 system under the translator.

    bench/boot_road.py BUILD_DIR [--machine modern|traditional ...] [--runs N]
                       [--perf DIR]

Makes the disk once (bench/debian_image.sh, kept in BUILD_DIR/bench-debian),
then for each machine and run: a private data root, a machine created as a
user does (`modern-x64 --execution software`: Q35, OVMF, AHCI;
`traditional --cpu max`: i440FX, SeaBIOS, IDE), a fresh copy of the disk as
its disk0, the serial console on, and `orvik start`. The serial log is
stamped with the wall time from `orvik start` at which each phase shows:

- firmware: grub's first line (the firmware has found and started it);
- menu: grub's menu entry runs (its configuration read from the root);
- loaded: grub has read the kernel and the initrd from the disk;
- kernel: the kernel's first line;
- init: "Run /init" (the initramfs);
- systemd: systemd's first line;
- login: the login prompt on the serial console.

and `cpu_s`, the engine's processor time at the login prompt. With --perf
the engine runs under `perf record` from start to login (one report per
run in DIR). Pin the whole run with taskset; the engine inherits it.
ORVIK_EXE runs another build's orvik over the same disk.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

from preset_start import Root, cpu_seconds

PHASES = [
    ("firmware", [b"ORVIK-BENCH-GRUB"]),
    ("menu", [b"ORVIK-BENCH-MENU"]),
    ("loaded", [b"ORVIK-BENCH-LOADED"]),
    ("kernel", [b"Decompressing Linux", b"EFI stub: ", b"] Linux version"]),
    ("init", [b"Run /init"]),
    ("systemd", [b"systemd[1]", b"Welcome to Debian"]),
    ("login", [b"login: "]),
]

MACHINES = {
    "modern": ["--preset", "modern-x64", "--execution", "software"],
    "traditional": ["--preset", "traditional", "--cpu", "max"],
}


def one_boot(exe, disk, machine, perf_dir, run, limit):
    root = Root(exe)
    perf = None
    try:
        config = root.run("create", "vm1", *MACHINES[machine])
        config["serial"] = True
        path = os.path.join(root.home, "vm1.json")
        with open(path, "w") as f:
            json.dump(config, f)
        config = root.run("config", "apply", "vm1", "--file", path, "--revision",
                          str(config["config_revision"]))
        copy = os.path.join(root.home, "disk.raw")
        subprocess.run(["cp", "--sparse=always", disk, copy], check=True)
        root.run("media", "attach", "vm1", "--device", "disk0", "--path", copy, "--format", "raw",
                 "--writable", "--revision", str(config["config_revision"]))
        vm_dir = os.path.join(root.home, "local/orvik/data/vms", config["vm_id"])
        serial = os.path.join(vm_dir, "logs/serial.log")
        begin = time.monotonic()
        root.run("start", "vm1")
        with open(os.path.join(vm_dir, "runtime.json")) as f:
            pid = json.load(f)["engine_pid"]
        if perf_dir:
            os.makedirs(perf_dir, exist_ok=True)
            data = os.path.join(perf_dir, "%s-%d.data" % (machine, run))
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(pid), "-o", data],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        marks = {}
        pos = 0
        while len(marks) < len(PHASES) and time.monotonic() - begin < limit:
            try:
                with open(serial, "rb") as f:
                    text = f.read()
            except OSError:
                text = b""
            now = time.monotonic() - begin
            # Each phase is looked for after the one before it, in order.
            for name, needles in PHASES:
                if name in marks:
                    continue
                found = [i for i in (text.find(n, pos) for n in needles) if i >= 0]
                if not found:
                    break
                marks[name] = now
                pos = min(found) + 1
            time.sleep(0.01)
        if "login" in marks:
            marks["cpu_s"] = cpu_seconds(pid)
        if perf:
            perf.send_signal(2)
            perf.wait()
            with open(os.path.join(perf_dir, "%s-%d.txt" % (machine, run)), "w") as out:
                subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym",
                                "--stdio", "-g", "none", "--percent-limit", "0.5"],
                               stdout=out, stderr=subprocess.DEVNULL)
        if "login" not in marks:
            with open(serial, "rb") as f:
                tail = f.read()[-2000:]
            sys.stderr.write("%s run %d: no login prompt; serial log ends:\n%s\n" %
                             (machine, run, tail.decode(errors="replace")))
        return marks
    finally:
        try:
            root.run("poweroff", "vm1")
            while root.run("show", "vm1")["runtime"]["state"] not in ("stopped", "failed"):
                time.sleep(0.1)
        except (RuntimeError, ValueError, IndexError, KeyError):
            pass
        root.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--machine", action="append", choices=sorted(MACHINES))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--perf")
    p.add_argument("--limit", type=float, default=400)
    a = p.parse_args()
    exe = os.environ.get("ORVIK_EXE", os.path.join(a.build, "orvik"))
    here = os.path.dirname(os.path.abspath(__file__))
    disk = subprocess.run([os.path.join(here, "debian_image.sh"), os.path.join(a.build, "bench-debian")],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    names = [n for n, _ in PHASES] + ["cpu_s"]
    print("%-12s %-4s " % ("machine", "run") + " ".join("%8s" % n for n in names), flush=True)
    for machine in a.machine or ["modern", "traditional"]:
        rows = []
        for run in range(a.runs):
            m = one_boot(exe, disk, machine, a.perf, run + 1, a.limit)
            rows.append(m)
            print("%-12s %-4d " % (machine, run + 1) +
                  " ".join("%8s" % ("%.2f" % m[n] if n in m else "-") for n in names), flush=True)
        med = {n: statistics.median([r[n] for r in rows if n in r]) for n in names
               if any(n in r for r in rows)}
        print("%-12s %-4s " % (machine, "med") +
              " ".join("%8s" % ("%.2f" % med[n] if n in med else "-") for n in names), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
