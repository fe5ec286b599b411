#!/usr/bin/python3
"""How long YMP waits while a hostile guest attacks a device of its own:
    bench/hostile_ymp.py BUILD_DIR ATTACK [RUNS]
Boots the test guest (`ninja guest_kit`) under the translator with 512 MiB
and runs the kit's `orvik-hostile` with ATTACK (its words joined by ':'):
  balloon-flood:MI:PATTERN  pc-i440fx-11.1 with a legacy virtio-balloon-pci;
      one inflate request of MI Mi page numbers of a 2 MiB page of the
      guest's, its 512 frames in order ("runs") or only its 256 even ones,
      never adjacent ("scattered")
  sdhci-dma-write:BLOCKS  pc-q35-11.1 with an sdhci-pci and a 64 MiB
      sd-card; CMD25 of BLOCKS blocks by SDMA off every boundary
From ORVIK-HOSTILE-GO until ORVIK-HOSTILE-DONE the script asks query-status
again and again and prints the slowest and the median answer, how many
came, and how long the operation took on the guest's clock (the facts
balloon-flood-ms, sdhci-dma-write-ms). ORVIK_EXE names another orvik
executable."""

import os
import select
import subprocess
import sys
import tempfile
import time


# The board and devices of each attack; @DISK@ is a 64 MiB raw image.
MACHINES = {
    "balloon-flood": ("pc-i440fx-11.1", ["-device", "virtio-balloon-pci"]),
    "sdhci-dma-write": ("pc-q35-11.1", ["-device", "sdhci-pci,id=sdhc", "-drive",
                                        "if=none,id=d0,format=raw,file=@DISK@", "-device",
                                        "sd-card,drive=d0,bus=sdhc.0"]),
}


def one_run(exe, kit, attack):
    with tempfile.TemporaryDirectory(prefix="hostile-ymp-") as tmp:
        serial = os.path.join(tmp, "serial")
        disk = os.path.join(tmp, "disk.raw")
        with open(disk, "wb") as f:
            f.truncate(64 << 20)
        machine, devices = MACHINES[attack.split(":")[0]]
        engine = subprocess.Popen(
            [exe, "__engine", "--resource-dir", os.path.join(tmp, "res"), "--",
             "-machine", machine, "-accel", "tcg", "-m", "512",
             "-kernel", os.path.join(kit, "vmlinuz"), "-initrd", os.path.join(kit, "initramfs.cpio.gz"),
             "-append", "console=ttyS0,115200 panic=-1 orvik.check=hostile orvik.hostile=" + attack,
             "-serial", "file:" + serial, "-display", "none", "-nodefaults", "-no-reboot", "-ymp", "stdio"]
            + [d.replace("@DISK@", disk) for d in devices],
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
        took = [l.split("=", 1)[1].strip() for l in text.splitlines()
                if "ORVIK-FACT balloon-flood-ms=" in l or "ORVIK-FACT sdhci-dma-write-ms=" in l]
        ask(b'{"execute": "quit"}')
        engine.wait()
        return waits, took[0] if took else "?"


def main():
    if len(sys.argv) < 3 or sys.argv[2].split(":")[0] not in MACHINES:
        sys.exit(__doc__)
    build = sys.argv[1]
    attack = sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    exe = os.environ.get("ORVIK_EXE", os.path.join(build, "orvik"))
    kit = os.path.join(build, "tests", "guest-kit", "kit")
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    for _ in range(runs):
        waits, took = one_run(exe, kit, attack)
        waits.sort()
        median = waits[len(waits) // 2] if waits else float("nan")
        slowest = waits[-1] if waits else float("nan")
        print(f"{attack}: {took} ms on the guest's clock, "
              f"{len(waits)} answers, slowest {slowest:.1f} ms, median {median:.2f} ms (load {' '.join(load)})")


if __name__ == "__main__":
    main()
