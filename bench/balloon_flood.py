#!/usr/bin/python3
"""How long YMP waits while a guest floods the balloon:
    bench/balloon_flood.py BUILD_DIR [MI [PATTERN [RUNS]]]
Boots the test guest (`ninja guest_kit`) on pc-i440fx-11.1 under the
translator with 512 MiB and a legacy virtio-balloon-pci; the kit's
`orvik-hostile balloon-flood MI PATTERN` hands the inflate queue one request
of MI (16) Mi page numbers of a 2 MiB page of its own, its 512 frames in
order ("runs") or only its 256 even ones, never adjacent ("scattered", the
default). From ORVIK-HOSTILE-GO until
ORVIK-HOSTILE-DONE the script asks query-status again and again and prints
the slowest and the median answer, how many came, and how long the request
took on the guest's clock. ORVIK_EXE names another orvik executable."""

import os
import select
import subprocess
import sys
import tempfile
import time


def one_run(exe, kit, mi, pattern):
    with tempfile.TemporaryDirectory(prefix="balloon-flood-") as tmp:
        serial = os.path.join(tmp, "serial")
        engine = subprocess.Popen(
            [exe, "__engine", "--resource-dir", os.path.join(tmp, "res"), "--",
             "-machine", "pc-i440fx-11.1", "-accel", "tcg", "-m", "512",
             "-kernel", os.path.join(kit, "vmlinuz"), "-initrd", os.path.join(kit, "initramfs.cpio.gz"),
             "-append", "console=ttyS0,115200 panic=-1 orvik.check=hostile "
             f"orvik.hostile=balloon-flood:{mi}:{pattern}",
             "-serial", "file:" + serial, "-display", "none", "-nodefaults", "-no-reboot",
             "-device", "virtio-balloon-pci", "-ymp", "stdio"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out = engine.stdout

        def answer():
            while True:
                line = out.readline()
                if not line or b'"event"' not in line:
                    return line

        def ask(request):
            engine.stdin.write(request + b"\n")
            engine.stdin.flush()
            return answer()

        def shown(text):
            try:
                with open(serial, "rb") as f:
                    return text in f.read()
            except FileNotFoundError:
                return False

        out.readline()
        ask(b'{"execute": "ymp_capabilities"}')
        deadline = time.monotonic() + 600
        while not shown(b"ORVIK-HOSTILE-GO") and time.monotonic() < deadline:
            time.sleep(0.02)
        waits = []
        while not shown(b"ORVIK-HOSTILE-DONE") and time.monotonic() < deadline:
            start = time.monotonic()
            ask(b'{"execute": "query-status"}')
            waits.append((time.monotonic() - start) * 1000)
            time.sleep(0.01)
        with open(serial, "rb") as f:
            text = f.read().decode(errors="replace")
        flood = [l.split("=", 1)[1].strip() for l in text.splitlines() if "ORVIK-FACT balloon-flood-ms=" in l]
        ask(b'{"execute": "quit"}')
        engine.wait()
        return waits, flood[0] if flood else "?"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    mi = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    pattern = sys.argv[3] if len(sys.argv) > 3 else "scattered"
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    exe = os.environ.get("ORVIK_EXE", os.path.join(build, "orvik"))
    kit = os.path.join(build, "tests", "guest-kit", "kit")
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    for _ in range(runs):
        waits, flood = one_run(exe, kit, mi, pattern)
        waits.sort()
        median = waits[len(waits) // 2] if waits else float("nan")
        slowest = waits[-1] if waits else float("nan")
        print(f"{mi} Mi page numbers, {pattern}: request {flood} ms on the guest's clock, "
              f"{len(waits)} answers, slowest {slowest:.1f} ms, median {median:.2f} ms (load {' '.join(load)})")


if __name__ == "__main__":
    main()
