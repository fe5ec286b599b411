#!/usr/bin/env python3
"""TCP throughput through the user-mode NAT, each way, per network card.

    bench/nic_tcp.py BUILD_DIR [--mib N] [--runs R] [--perf FILE]

Boots the test guest (tests/guest-kit, check netbench) on pc-q35-11.1 with
an e1000e, an igb, a vmxnet3, an e1000, a virtio-net-pci and an rtl8139
(8139cp driver), each on its own user-mode NAT
(10.0.N.0/24) with a host forward to guest port 5500+N. Per card the host
sends N MiB (16) into the guest through the forward (to guest: timed from
connecting to the guest closing after the end), then the guest sends N MiB
of a tmpfs file to a counter on the host's loopback through the NAT's host
address (from guest: timed from accepting to the last byte). Host loopback
TCP moves 256 MiB (or N MiB when more) from a child process to the
counter in the same run. Under the translator always; under the hypervisor accelerator
("whpx", /dev/kvm) too, or a line saying why not. --perf FILE records the
engine with `perf record -g` while the transfers run (translator boot
only) and prints the top of `perf report`. ORVIK_EXE names another orvik
executable.
"""
import argparse
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchhost import kvm_runs_guests_natively

CARDS = [("e1000e", "e1000e"), ("igb", "igb"), ("vmxnet3", "vmxnet3"), ("e1000", "e1000"),
         ("virtio-net-pci", "virtio_pci,virtio_net"), ("rtl8139", "8139cp")]
FIRST_NET = 10
LOOPBACK_BYTES = 256 << 20  # enough for the start of a connection not to count


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Counter:
    """Accepts connections on a loopback port (PORT, or a free one); per
    connection the bytes read and the seconds from accepting to SIZE bytes
    read or the end."""

    def __init__(self, size, port=0):
        self.size = size
        self.sock = socket.socket()
        if port:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.results = queue.Queue()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        buf = bytearray(1 << 20)
        while True:
            c, _ = self.sock.accept()
            t0 = time.monotonic()
            got = 0
            while got < self.size:
                n = c.recv_into(buf)
                if n == 0:
                    break
                got += n
            self.results.put((got, time.monotonic() - t0))
            c.close()


def loopback(size):
    """Bytes moved and seconds to move SIZE bytes over host loopback TCP,
    from a child process (no lock shared with the counter's thread)."""
    counter = Counter(size)
    pid = os.fork()
    if pid == 0:
        data = memoryview(bytes(1 << 20))
        s = socket.create_connection(("127.0.0.1", counter.port))
        left = size
        while left > 0:
            s.sendall(data[: min(left, len(data))])
            left -= min(left, len(data))
        s.close()
        os._exit(0)
    got, secs = counter.results.get()
    os.waitpid(pid, 0)
    return got, secs


def to_guest(port, size):
    data = memoryview(bytes(1 << 20))
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.monotonic()
    left = size
    while left > 0:
        left -= s.send(data[: min(left, len(data))])
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536):
        pass
    secs = time.monotonic() - t0
    s.close()
    return secs


def boot(build, accel, size, perf_file):
    exe = os.environ.get("ORVIK_EXE", os.path.join(build, "orvik"))
    kit = os.path.join(build, "tests/guest-kit/kit")
    tmp = tempfile.mkdtemp(prefix="nic-tcp-")
    serial = os.path.join(tmp, "serial.txt")
    counter = Counter(size)
    args = [exe, "__engine", "--resource-dir", os.path.join(tmp, "res"), "--",
            "-machine", "pc-q35-11.1", "-accel", accel, "-m", "512",
            "-kernel", os.path.join(kit, "vmlinuz"), "-initrd", os.path.join(kit, "initramfs.cpio.gz"),
            "-serial", "file:" + serial, "-display", "none", "-nodefaults", "-no-reboot", "-ymp", "stdio"]
    forwards = {}
    for i, (device, _) in enumerate(CARDS):
        net = FIRST_NET + i
        hp = free_port()
        forwards[5500 + net] = hp
        args += ["-netdev", "user,id=n%d,net=10.0.%d.0/24,hostfwd=tcp:127.0.0.1:%d-:%d" % (i, net, hp, 5500 + net),
                 "-device", "%s,netdev=n%d,romfile=" % (device, i)]
    modules = ",".join(m for _, m in CARDS)
    args += ["-append", "console=ttyS0,115200 panic=-1 orvik.check=netbench orvik.modules=%s "
             "orvik.netbench-port=%d orvik.netbench-size=%d" % (modules, counter.port, size)]
    engine = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    perf = None
    results = []
    seen = 0
    start = time.monotonic()
    try:
        while True:
            # The serial file is read once more after the engine ends, so
            # that the lines it wrote last are not lost.
            alive = engine.poll() is None and time.monotonic() - start < 1800
            try:
                with open(serial, "rb") as f:
                    text = f.read().decode("latin-1").replace("\r", "")
            except FileNotFoundError:
                text = ""
            lines = text[:text.rfind("\n") + 1].split("\n")
            for line in lines[seen:-1]:
                if "ORVIK-KIT-ERROR" in line:
                    print("%s: %s" % (accel, line.strip()))
                if "ORVIK-NETBENCH-TO-GUEST? " in line:
                    if perf_file and perf is None:
                        perf = subprocess.Popen(["perf", "record", "-g", "-o", perf_file, "-p", str(engine.pid)],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        time.sleep(1)
                    words = line.split("ORVIK-NETBENCH-TO-GUEST? ")[1].split()
                    secs = to_guest(forwards[int(words[1])], size)
                    results.append((words[0], "to guest", size / secs / 1e6))
                elif "ORVIK-NETBENCH-GOT " in line:
                    words = line.split("ORVIK-NETBENCH-GOT ")[1].split()
                    if int(words[1]) != size:
                        print("%s: %s received %s of %d bytes" % (accel, words[0], words[1], size))
                elif "ORVIK-NETBENCH-FROM-GUEST? " in line:
                    driver = line.split("ORVIK-NETBENCH-FROM-GUEST? ")[1].split()[0]
                    got, secs = counter.results.get(timeout=1800)
                    if got < size:
                        print("%s: %s sent %d of %d bytes" % (accel, driver, got, size))
                    results.append((driver, "from guest", got / secs / 1e6))
            seen = max(seen, len(lines) - 1)
            if "ORVIK-KIT-DONE" in text:
                break
            if not alive:
                print("%s: no ORVIK-KIT-DONE; serial output ends:\n%s" % (accel, text[-2000:]))
                break
            time.sleep(0.1)
    finally:
        if perf:
            perf.send_signal(2)
            perf.wait()
        engine.kill()
        engine.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return results


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--mib", type=int, default=16)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--perf")
    a = p.parse_args()
    kit = os.path.join(a.build, "tests/guest-kit/kit/vmlinuz")
    if not os.path.exists(kit):
        sys.exit("no guest kit in %s (ninja guest_kit)" % os.path.dirname(kit))
    size = a.mib << 20
    rows = []
    for run in range(a.runs):
        got, secs = loopback(max(size, LOOPBACK_BYTES))
        rows.append(("host", "loopback", "host", got / secs / 1e6))
        for accel in ("tcg", "whpx"):
            if accel == "whpx" and not kvm_runs_guests_natively():
                if run == 0:
                    print("whpx: skipped (no writable /dev/kvm with hardware virtualization on this host)")
                continue
            for driver, way, mbs in boot(a.build, accel, size, a.perf if accel == "tcg" and run == 0 else None):
                rows.append((accel, driver, way, mbs))
    print("host load average at the end: %s (%d cores)" % (" ".join(open("/proc/loadavg").read().split()[:3]),
                                                            os.cpu_count()))
    print("%-6s %-10s %-11s %10s" % ("accel", "card", "direction", "MB/s"))
    for accel, card, way, mbs in rows:
        print("%-6s %-10s %-11s %10.2f" % (accel, card, way, mbs))
    if a.perf and os.path.exists(a.perf):
        report = subprocess.run(["perf", "report", "-i", a.perf, "--stdio", "--no-children", "--sort", "dso,symbol",
                                 "-g", "none", "--percent-limit", "0.7"], capture_output=True, text=True).stdout
        print("\nperf report (engine, during the transfers):")
        print("\n".join(l for l in report.splitlines() if l and not l.startswith("#")))


if __name__ == "__main__":
    main()
