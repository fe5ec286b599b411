#!/usr/bin/env python3
"""The boot road of an installed Debian 12 system under the translator.

    bench/boot_road.py BUILD_DIR [--machine modern|traditional|traditional-nat ...] [--runs N]
                       [--perf DIR [--perf-freq HZ]] [--until PHASE]

Makes the disk once (bench/debian_image.sh, kept in BUILD_DIR/bench-debian),
then for each machine and run: a private data root, a machine created as a
user does (`modern-x64 --execution software`: Q35, OVMF, AHCI;
`traditional --cpu max`: i440FX, SeaBIOS, IDE; `traditional-nat`: the same
with its network card on, in its own NAT), a fresh copy of the disk as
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
run in DIR), its samples stamped with the monotonic clock, and the phase
marks go beside the data (MACHINE-RUN.json, monotonic seconds) for
bench/boot_road_phases.py, which splits the samples by phase and by where
in the engine they fall. --perf-freq sets the sampling rate (default
1000 a second: the data of a boot stays in the tens of megabytes);
--perf-sched records the scheduler's switches and wake-ups instead, with
the user stacks, for bench/boot_road_waits.py (where the vCPU threads
slept or waited, phase by phase).
With --counters the engine runs as the front end would start it, but
with its machine protocol held by this script, which reads the
translator's counters ("x-query-jit") at each phase (no `orvik start`:
the wall times of such a run are not the user's).
Pin the whole run with taskset; the engine inherits it.
ORVIK_EXE runs another build's orvik over the same disk. --serial-dir DIR
keeps each run's serial log there (MACHINE-RUN.log).
"""
import argparse
import json
import os
import queue
import re
import statistics
import subprocess
import sys
import threading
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
    "traditional-nat": ["--preset", "traditional", "--cpu", "max"],
}

# Machines whose network card is switched on, in its own NAT (the preset
# leaves it off).
NAT = {"traditional-nat"}


def watch_phases(serial, begin, limit, until=None):
    """Yields (phase, seconds since BEGIN) as each phase shows in the serial
    log, in order, each looked for after the one before it; ends after the
    phase UNTIL (default: the last) or LIMIT seconds."""
    seen = 0
    pos = 0
    last = [n for n, _ in PHASES].index(until or PHASES[-1][0]) + 1
    while seen < last and time.monotonic() - begin < limit:
        try:
            with open(serial, "rb") as f:
                text = f.read()
        except OSError:
            text = b""
        now = time.monotonic() - begin
        for name, needles in PHASES[seen:last]:
            found = [i for i in (text.find(n, pos) for n in needles) if i >= 0]
            if not found:
                break
            seen += 1
            pos = min(found) + 1
            yield name, now
        time.sleep(0.01)


def make_machine(root, disk, machine):
    """Machine vm1 of MACHINE in ROOT with its serial console on and a
    fresh copy of DISK as its disk0, made as a user does; its directory."""
    config = root.run("create", "vm1", *MACHINES[machine])
    config["serial"] = True
    if machine in NAT:
        config["network"]["mode"] = "nat"
    path = os.path.join(root.home, "vm1.json")
    with open(path, "w") as f:
        json.dump(config, f)
    config = root.run("config", "apply", "vm1", "--file", path, "--revision",
                      str(config["config_revision"]))
    copy = os.path.join(root.home, "disk.raw")
    subprocess.run(["cp", "--sparse=always", disk, copy], check=True)
    root.run("media", "attach", "vm1", "--device", "disk0", "--path", copy, "--format", "raw",
             "--writable", "--revision", str(config["config_revision"]))
    return os.path.join(root.home, "local/orvik/data/vms", config["vm_id"])


def one_boot(exe, disk, machine, perf_dir, run, limit, freq=1000, until=None, serial_dir=None,
             sched=False):
    root = Root(exe)
    # The engine's own switches (ORVIK_TCG_PERFMAP and the like) reach it.
    root.env.update({k: v for k, v in os.environ.items() if k.startswith("ORVIK_")})
    perf = None
    try:
        vm_dir = make_machine(root, disk, machine)
        serial = os.path.join(vm_dir, "logs/serial.log")
        begin = time.monotonic()
        root.run("start", "vm1")
        with open(os.path.join(vm_dir, "runtime.json")) as f:
            pid = json.load(f)["engine_pid"]
        if perf_dir:
            os.makedirs(perf_dir, exist_ok=True)
            data = os.path.join(perf_dir, "%s-%d.data" % (machine, run))
            # Samples at FREQ, or (SCHED) every switch and wake-up with the
            # user stack, for bench/boot_road_waits.py.
            what = (["-e", "sched:sched_switch", "-e", "sched:sched_wakeup",
                     "--call-graph", "dwarf,4096"] if sched else ["-g", "-F", str(freq)])
            perf = subprocess.Popen(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", *what,
                                     "-p", str(pid), "-o", data],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        marks = {}
        for name, seconds in watch_phases(serial, begin, limit, until):
            marks[name] = seconds
        if until or "login" in marks:
            marks["cpu_s"] = cpu_seconds(pid)
        if perf:
            with open(os.path.join(perf_dir, "%s-%d.json" % (machine, run)), "w") as f:
                json.dump({"begin": begin, "marks": marks, "engine_pid": pid}, f)
            perf.send_signal(2)
            perf.wait()
        if perf and not sched:
            with open(os.path.join(perf_dir, "%s-%d.txt" % (machine, run)), "w") as out:
                subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym",
                                "--stdio", "-g", "none", "--percent-limit", "0.5"],
                               stdout=out, stderr=subprocess.DEVNULL)
        if serial_dir and os.path.exists(serial):
            os.makedirs(serial_dir, exist_ok=True)
            subprocess.run(["cp", serial, os.path.join(serial_dir, "%s-%d.log" % (machine, run))],
                           check=True)
        if (until or "login") not in marks:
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


COUNTERS = [("tbs", "TB count"), ("code", "gen code size"), ("tb_flush", "TB flush count"),
            ("tb_inval", "TB invalidate count"), ("tlb_alloc", "TLB table allocs"),
            ("tlb_full", "TLB full flushes"), ("tlb_part", "TLB partial flushes"),
            ("tlb_elide", "TLB elided flushes"), ("tlb_ng", "TLB nonglobal flushes"),
            ("tlb_page", "TLB page flushes"), ("tlb_fill", "TLB fills"),
            ("tlb_rsz", "TLB resizes"), ("tlb_gdrop", "TLB global drops"),
            ("jc_miss", "TB jump cache misses"), ("jc_empty", "TB jump cache misses on empty"),
            ("jc_rev", "TB jump cache revivals"), ("jc_srej", "TB jump cache stale rejects"),
            ("sc_hit", "TB second cache hits"), ("ht_hit", "TB hash table hits"),
            ("ret_try", "TB return predictions"), ("ret_hit", "TB return prediction hits"),
            ("xp_link", "TB cross-page links"), ("xp_shared", "TB cross-page lookup links"),
            ("xp_miss", "TB cross-page guard misses"), ("xp_entry", "TB cross-page entries"),
            ("xp_fail", "TB cross-page TLB test fails"), ("ctlb_fill", "TLB code page fills"),
            ("ctlb_repl", "TLB code page replacements"),
            ("xp_second", "TB two-page second-test links")]


def jit_counters(text):
    out = {}
    for key, label in COUNTERS:
        m = re.search(r"^%s\s+(\d+)" % re.escape(label), text, re.M)
        if m:
            out[key] = int(m.group(1))
    return out


def counted_boot(exe, disk, machine, limit, until=None):
    """One boot with the engine's machine protocol in this script's hands:
    the engine's command line is the one the front end gives it (read from
    a start that is stopped at once), the frame channel left out."""
    root = Root(exe)
    proc = None
    try:
        vm_dir = make_machine(root, disk, machine)
        serial = os.path.join(vm_dir, "logs/serial.log")
        root.run("start", "vm1")
        with open(os.path.join(vm_dir, "runtime.json")) as f:
            pid = json.load(f)["engine_pid"]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = [a.decode() for a in f.read().split(b"\0") if a]
        root.run("poweroff", "vm1")
        while root.run("show", "vm1")["runtime"]["state"] not in ("stopped", "failed"):
            time.sleep(0.1)
        if "--frame-channel" in argv:
            i = argv.index("--frame-channel")
            del argv[i:i + 2]
        argv = [a for a in argv if a != "-S"]
        # A fresh disk again: the short start above may have written to it.
        subprocess.run(["cp", "--sparse=always", disk, os.path.join(root.home, "disk.raw")], check=True)
        if os.path.exists(serial):
            os.remove(serial)
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True,
                                env=dict(root.env, **dict({"ORVIK_TCG_COUNTERS": "1"},
                                                          **{k: v for k, v in os.environ.items()
                                                             if k.startswith("ORVIK_")})))
        replies = queue.Queue()

        def reader():
            for line in proc.stdout:
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                if "id" in msg:
                    replies.put(msg)
        threading.Thread(target=reader, daemon=True).start()
        proc.stdin.write('{"execute":"ymp_capabilities"}\n')
        proc.stdin.flush()
        ask = [0]

        def query():
            ask[0] += 1
            proc.stdin.write('{"execute":"x-query-jit","id":%d}\n' % ask[0])
            proc.stdin.flush()
            while True:
                msg = replies.get(timeout=30)
                if msg.get("id") == ask[0]:
                    ret = msg.get("return", {})
                    return jit_counters(" ".join(ret.values()) if isinstance(ret, dict) else str(ret))
        begin = time.monotonic()
        rows = [("start", 0.0, query())]
        for name, seconds in watch_phases(serial, begin, limit, until):
            rows.append((name, seconds, query()))
        return rows
    finally:
        if proc:
            proc.kill()
            proc.wait()
        root.close()


def print_counted(machine, rows):
    print("%-12s %-9s %7s " % ("machine", "phase", "wall_s") + " ".join("%9s" % k for k, _ in COUNTERS))
    for name, t, c in rows:
        print("%-12s %-9s %7.2f " % (machine, name, t) +
              " ".join("%9s" % c.get(k, "-") for k, _ in COUNTERS), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--machine", action="append", choices=sorted(MACHINES))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--perf")
    p.add_argument("--perf-freq", type=int, default=1000)
    p.add_argument("--perf-sched", action="store_true",
                   help="with --perf: record the scheduler's switches instead of samples")
    p.add_argument("--limit", type=float, default=400)
    p.add_argument("--counters", action="store_true")
    p.add_argument("--until", choices=[n for n, _ in PHASES],
                   help="stop each boot at this phase (cpu_s is then taken there)")
    p.add_argument("--serial-dir")
    a = p.parse_args()
    exe = os.environ.get("ORVIK_EXE", os.path.join(a.build, "orvik"))
    here = os.path.dirname(os.path.abspath(__file__))
    disk = subprocess.run([os.path.join(here, "debian_image.sh"), os.path.join(a.build, "bench-debian")],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    if a.counters:
        for machine in a.machine or ["modern", "traditional"]:
            for run in range(a.runs):
                print_counted(machine, counted_boot(exe, disk, machine, a.limit, a.until))
        return 0
    names = [n for n, _ in PHASES][:[n for n, _ in PHASES].index(a.until or "login") + 1] + ["cpu_s"]
    print("%-12s %-4s " % ("machine", "run") + " ".join("%8s" % n for n in names), flush=True)
    for machine in a.machine or ["modern", "traditional"]:
        rows = []
        for run in range(a.runs):
            m = one_boot(exe, disk, machine, a.perf, run + 1, a.limit, a.perf_freq, a.until,
                         a.serial_dir, a.perf_sched)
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
