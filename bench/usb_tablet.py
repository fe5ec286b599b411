#!/usr/bin/env python3
"""The engine's processor time with an idle guest with and without the
front end's USB tablet, and the tablet reports per second that reach the
guest while the pointer moves all the time.

    bench/usb_tablet.py BUILD_DIR [--idle S] [--move S] [--rate N] [--runs R] [--perf PREFIX]

Boots the test guest (tests/guest-kit, check usb-bench) on pc-q35-11.1
twice per run: once with no USB at all ("none") and once with the front
end's "-device yavo-xhci,id=usb -device usb-tablet,bus=usb.0" ("tablet").
When the guest waits (blocked in a read of its second serial port, after
the modules are loaded and the tablet is found) the engine's processor
time over S seconds (20) is the idle figure, in percent of one core (user
and system time of all its threads, from /proc/PID/stat). In the tablet
boot the guest then copies the tablet's event device to a file while the
host sends absolute moves with input-send-event over the machine protocol
for S seconds (10), each to a new position, as fast as the engine answers
(eight requests in flight) or N a second (--rate); the guest counts the reports (SYN_REPORT
events) it read, and the rate is set against the 1000 ms / bInterval the
guest's USB core shows for the tablet's interrupt endpoint. Under the
translator always; under the hypervisor accelerator ("whpx", /dev/kvm)
too, or a line saying why not. --perf PREFIX records the engine with
`perf record -g` over the idle window of the tablet boot (PREFIX-idle.data)
and over the movement (PREFIX-move.data) of the first translator run and
prints the top of each report. ORVIK_EXE names another orvik executable.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from benchhost import kvm_runs_guests_natively

TABLET = ["-device", "yavo-xhci,id=usb", "-device", "usb-tablet,bus=usb.0"]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Guest:
    def __init__(self, build, accel, tablet):
        exe = os.environ.get("ORVIK_EXE", os.path.join(build, "orvik"))
        kit = os.path.join(build, "tests/guest-kit/kit")
        self.tmp = tempfile.mkdtemp(prefix="usb-tablet-")
        self.serial = os.path.join(self.tmp, "serial.txt")
        ctl = os.path.join(self.tmp, "ctl.sock")
        append = "console=ttyS0,115200 panic=-1 orvik.check=usb-bench usbcore.autosuspend=-1"
        if tablet:
            append += " orvik.modules=evdev,xhci-pci,usbhid,hid-generic orvik.usbbench-tablet=1"
        args = [exe, "__engine", "--resource-dir", os.path.join(self.tmp, "res"), "--",
                "-machine", "pc-q35-11.1", "-accel", accel, "-m", "256",
                "-kernel", os.path.join(kit, "vmlinuz"), "-initrd", os.path.join(kit, "initramfs.cpio.gz"),
                "-append", append, "-serial", "file:" + self.serial,
                "-serial", "unix:%s,server=on,wait=off" % ctl,
                "-display", "none", "-nodefaults", "-no-reboot", "-ymp", "stdio"] + (TABLET if tablet else [])
        self.engine = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, bufsize=0)
        self.out = self.engine.stdout
        self.pending = b""
        self.reply()  # the greeting
        self.request({"execute": "ymp_capabilities"})
        self.reply()
        self.ctl = socket.socket(socket.AF_UNIX)
        for _ in range(100):
            try:
                self.ctl.connect(ctl)
                break
            except OSError:
                time.sleep(0.1)
        self.seen = 0

    def request(self, obj):
        self.engine.stdin.write((json.dumps(obj) + "\n").encode())

    def reply(self):
        """The next reply of the machine protocol (events skipped)."""
        while True:
            while b"\n" not in self.pending:
                chunk = os.read(self.out.fileno(), 65536)
                if not chunk:
                    raise RuntimeError("the engine ended")
                self.pending += chunk
            line, self.pending = self.pending.split(b"\n", 1)
            if b'"event"' not in line:
                return line

    def wait_line(self, marker, limit=1800):
        """The first serial line after those seen that holds MARKER."""
        start = time.monotonic()
        while self.engine.poll() is None and time.monotonic() - start < limit:
            try:
                with open(self.serial, "rb") as f:
                    text = f.read().decode("latin-1").replace("\r", "")
            except FileNotFoundError:
                text = ""
            lines = text[:text.rfind("\n") + 1].split("\n")[:-1]
            for i in range(self.seen, len(lines)):
                if "ORVIK-KIT-ERROR" in lines[i]:
                    print("  " + lines[i].strip())
                if marker in lines[i]:
                    self.seen = i + 1
                    return lines[i]
            time.sleep(0.1)
        print("no %s; serial output ends:\n%s" % (marker, text[-1500:]))
        return None

    def facts(self):
        with open(self.serial, "rb") as f:
            text = f.read().decode("latin-1").replace("\r", "")
        return dict(l.split("ORVIK-FACT ", 1)[1].split("=", 1) for l in text.split("\n") if "ORVIK-FACT " in l)

    def next_phase(self):
        self.ctl.sendall(b"go\n")

    def close(self):
        self.engine.kill()
        self.engine.wait()
        self.ctl.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def perf_start(pid, path):
    p = subprocess.Popen(["perf", "record", "-g", "-o", path, "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return p


def perf_stop(p):
    if p:
        p.send_signal(2)
        p.wait()


def idle_cpu(g, seconds, perf_path):
    time.sleep(3)  # the guest settles into its wait
    perf = perf_start(g.engine.pid, perf_path) if perf_path else None
    c0, t0 = cpu_seconds(g.engine.pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(g.engine.pid), time.monotonic()
    perf_stop(perf)
    return 100 * (c1 - c0) / (t1 - t0)


def move(g, seconds, perf_path, rate):
    """Sends moves for SECONDS (RATE a second, 0: as fast as answered);
    returns (moves sent, seconds, cpu %)."""
    perf = perf_start(g.engine.pid, perf_path) if perf_path else None
    sent = answered = 0
    c0, t0 = cpu_seconds(g.engine.pid), time.monotonic()
    while True:
        now = time.monotonic()
        if now - t0 >= seconds:
            break
        while sent - answered < 8 and (not rate or sent < (now - t0) * rate):
            x, y = sent * 37 % 32768, sent * 101 % 32768
            g.request({"execute": "input-send-event", "arguments": {"events": [
                {"type": "abs", "data": {"axis": "x", "value": x}},
                {"type": "abs", "data": {"axis": "y", "value": y}}]}})
            sent += 1
        if sent == answered:
            time.sleep(0.0002)
            continue
        r = g.reply()
        if b'"return"' not in r:
            raise RuntimeError("input-send-event: %s" % r.decode())
        answered += 1
    while answered < sent:
        g.reply()
        answered += 1
    t1, c1 = time.monotonic(), cpu_seconds(g.engine.pid)
    perf_stop(perf)
    return sent, t1 - t0, 100 * (c1 - c0) / (t1 - t0)


def perf_top(path, title):
    if not os.path.exists(path):
        return
    report = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children", "--sort", "dso,symbol",
                             "-g", "none", "--percent-limit", "1"], capture_output=True, text=True).stdout
    print("\nperf report (%s):" % title)
    print("\n".join(l for l in report.splitlines() if l and not l.startswith("#")))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--idle", type=float, default=20)
    p.add_argument("--move", type=float, default=10)
    p.add_argument("--rate", type=float, default=0)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--perf")
    a = p.parse_args()
    if not os.path.exists(os.path.join(a.build, "tests/guest-kit/kit/vmlinuz")):
        sys.exit("no guest kit in %s/tests/guest-kit/kit (ninja guest_kit)" % a.build)
    rows = []
    for run in range(a.runs):
        for accel in ("tcg", "whpx"):
            if accel == "whpx" and not kvm_runs_guests_natively():
                if run == 0:
                    print("whpx: skipped (no writable /dev/kvm with hardware virtualization on this host)")
                continue
            profile = a.perf if accel == "tcg" and run == 0 else None
            for tablet in (False, True):
                g = Guest(a.build, accel, tablet)
                try:
                    if not g.wait_line("ORVIK-USBBENCH-IDLE"):
                        continue
                    idle = idle_cpu(g, a.idle, profile + "-idle.data" if profile and tablet else None)
                    row = {"accel": accel, "run": run + 1, "usb": "tablet" if tablet else "none", "idle": idle}
                    if tablet:
                        facts = g.facts()
                        g.next_phase()
                        if g.wait_line("ORVIK-USBBENCH-MOVE"):
                            sent, secs, cpu = move(g, a.move, profile + "-move.data" if profile else None, a.rate)
                            time.sleep(1)  # reports still queued reach the guest
                            g.next_phase()
                            line = g.wait_line("ORVIK-USBBENCH-REPORTS")
                            if line:
                                reports = int(line.split("ORVIK-USBBENCH-REPORTS ")[1].split()[0])
                                interval = facts.get("tablet-interval", "?")
                                ms = float(interval[:-2]) if interval.endswith("ms") else None
                                row.update(moves=sent / secs, reports=reports / secs, move_cpu=cpu,
                                           speed=facts.get("tablet-speed", "?"), interval=interval,
                                           allowed=1000 / ms if ms else None)
                    rows.append(row)
                finally:
                    g.close()
    print("host load average at the end: %s (%d cores)" % (" ".join(open("/proc/loadavg").read().split()[:3]),
                                                            os.cpu_count()))
    print("%-5s %3s %-7s %9s %9s %10s %10s %9s %6s %9s" % ("accel", "run", "usb", "idle_cpu%", "moves/s",
                                                          "reports/s", "allowed/s", "move_cpu%", "speed",
                                                          "interval"))
    for r in rows:
        f = lambda k, fmt: (fmt % r[k]) if r.get(k) is not None else "-"
        print("%-5s %3d %-7s %9.2f %9s %10s %10s %9s %6s %9s" % (
            r["accel"], r["run"], r["usb"], r["idle"], f("moves", "%.0f"), f("reports", "%.1f"),
            f("allowed", "%.0f"), f("move_cpu", "%.1f"), r.get("speed", "-"), r.get("interval", "-")))
    if a.perf:
        perf_top(a.perf + "-idle.data", "engine, idle guest with the tablet")
        perf_top(a.perf + "-move.data", "engine, while the pointer moves")


if __name__ == "__main__":
    main()
