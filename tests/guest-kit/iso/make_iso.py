#!/usr/bin/env python3
"""Makes the test CD, OUT/boot.iso: grub (BIOS and UEFI, by grub-mkrescue)
with grub.cfg, the multiboot kernel assembled from orvik-mb.asm and the
guest kit's kernel and initramfs. When a tool or the kit is missing,
OUT/unavailable holds the reason instead and the build goes on: the tests
that need the CD skip with that reason."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def unavailable(out, reason):
    iso = os.path.join(out, "boot.iso")
    if os.path.exists(iso):
        os.remove(iso)
    with open(os.path.join(out, "unavailable"), "w") as f:
        f.write(reason + "\n")
    print("test CD: " + reason, file=sys.stderr)
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--asm", required=True)
    p.add_argument("--grub-cfg", required=True)
    p.add_argument("--kit", required=True)
    p.add_argument("--stamp", required=True)
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    try:
        for tool in ("nasm", "grub-mkrescue", "xorriso", "mformat"):
            if shutil.which(tool) is None:
                return unavailable(a.out, tool + " is not installed (scripts/install-deps)")
        for platform in ("i386-pc", "x86_64-efi"):
            if not os.path.isdir("/usr/lib/grub/" + platform):
                return unavailable(a.out, "grub's " + platform + " modules are not installed (scripts/install-deps)")
        if os.path.exists(os.path.join(a.kit, "unavailable")):
            with open(os.path.join(a.kit, "unavailable")) as f:
                return unavailable(a.out, f.read().strip())
        with tempfile.TemporaryDirectory(dir=a.out) as tmp:
            stage = os.path.join(tmp, "cd")
            for d in ("boot/grub", "kit"):
                os.makedirs(os.path.join(stage, d))
            shutil.copy(a.grub_cfg, os.path.join(stage, "boot/grub/grub.cfg"))
            subprocess.run(["nasm", "-f", "bin", "-o", os.path.join(stage, "boot/orvik-mb.bin"), a.asm], check=True)
            for f in ("vmlinuz", "initramfs.cpio.gz"):
                shutil.copy(os.path.join(a.kit, f), os.path.join(stage, "kit", f))
            iso = os.path.join(tmp, "boot.iso")
            r = subprocess.run(["grub-mkrescue", "-o", iso, stage, "--", "-volid", "ORVIK-TEST"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if r.returncode != 0:
                return unavailable(a.out, "grub-mkrescue failed: " + " ".join(r.stdout.split())[-400:])
            os.replace(iso, os.path.join(a.out, "boot.iso"))
        if os.path.exists(os.path.join(a.out, "unavailable")):
            os.remove(os.path.join(a.out, "unavailable"))
    finally:
        with open(a.stamp, "w") as f:
            f.write("")
    return 0


if __name__ == "__main__":
    sys.exit(main())
