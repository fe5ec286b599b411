#!/usr/bin/env python3
"""Makes the test CD, OUT/boot.iso: grub (BIOS and UEFI, by grub-mkrescue)
with grub.cfg, the multiboot kernel assembled from orvik-mb.asm and the
guest kit's kernel and initramfs. When a tool or the kit is missing,
OUT/unavailable holds the reason instead and the build goes on: the tests
that need the CD skip with that reason.

Beside it: OUT/swap.iso, a CD that does not boot, holding orvik-swap.txt
(the line ORVIK-SWAP-MARKER); OUT/flood.iso, grub (BIOS) starting the
multiboot kernel with "flood" on its command line; and OUT/memtest.iso,
grub (BIOS) starting Debian's 32-bit memtest86+ with its console on COM1
(when the package is not installed, OUT/memtest-unavailable says so);
OUT/named.iso, the test CD whose Linux runs the named-net check alone
(orvik.namedpool=10.231.7.10, orvik.natport=28716); OUT/nettcp.iso, the
same with the netbench check alone (orvik.netbench-port=47817); and
OUT/churn.iso, with the fb-churn check alone at video=1920x1080; and
OUT/nocloud.iso, grub (BIOS) starting the kit's Linux with the nocloud
check alone (the guest prints the files of its first-boot seed disc)."""

import argparse
import re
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


MEMTEST = "/boot/memtest86+ia32.bin"

BIOS_CFG = """serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
set timeout=0
echo ORVIK-GRUB-READY
%s
boot
"""


def rescue(stage, iso, volid):
    """grub-mkrescue of STAGE into ISO; None, or why it failed."""
    r = subprocess.run(["grub-mkrescue", "-o", iso, stage, "--", "-volid", volid],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        return "grub-mkrescue failed: " + " ".join(r.stdout.split())[-400:]
    return None


def bios_cd(tmp, name, files, boot_lines):
    """A grub CD for BIOS with FILES (name in /boot: source) and BOOT_LINES."""
    stage = os.path.join(tmp, name)
    os.makedirs(os.path.join(stage, "boot/grub"))
    with open(os.path.join(stage, "boot/grub/grub.cfg"), "w") as f:
        f.write(BIOS_CFG % boot_lines)
    for target, source in files.items():
        shutil.copy(source, os.path.join(stage, "boot", target))
    iso = os.path.join(tmp, name + ".iso")
    failed = rescue(stage, iso, "ORVIK-" + name.upper())
    if failed:
        raise RuntimeError(failed)
    return iso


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
            failed = rescue(stage, iso, "ORVIK-TEST")
            if failed:
                return unavailable(a.out, failed)
            # The same CD for machines on a named network: the kit's Linux
            # runs the named-net check alone.
            with open(a.grub_cfg) as f:
                cfg = f.read()
            cfg = re.sub(r"orvik\.check=\S+", "orvik.check=named-net", cfg)
            cfg = re.sub(r"orvik\.natport=\S+", "orvik.natport=28716 orvik.namedpool=10.231.7.10", cfg)
            with open(os.path.join(stage, "boot/grub/grub.cfg"), "w") as f:
                f.write(cfg)
            named = os.path.join(tmp, "named.iso")
            failed = rescue(stage, named, "ORVIK-NAMED")
            if failed:
                return unavailable(a.out, failed)
            # And for the TCP benchmark of named networks: the netbench
            # check alone, its host counter on loopback port 47817.
            cfg = re.sub(r"orvik\.check=\S+", "orvik.check=netbench", cfg)
            cfg = re.sub(r"orvik\.natport=\S+ orvik\.namedpool=\S+", "orvik.netbench-port=47817", cfg)
            with open(os.path.join(stage, "boot/grub/grub.cfg"), "w") as f:
                f.write(cfg)
            nettcp = os.path.join(tmp, "nettcp.iso")
            failed = rescue(stage, nettcp, "ORVIK-NETTCP")
            if failed:
                return unavailable(a.out, failed)
            # And for the browser's frame stream benchmark: the fb-churn
            # check alone at 1920x1080.
            cfg = re.sub(r"orvik\.check=\S+", "orvik.check=fb-churn", cfg)
            cfg = re.sub(r"orvik\.netbench-port=\S+", "video=1920x1080", cfg)
            with open(os.path.join(stage, "boot/grub/grub.cfg"), "w") as f:
                f.write(cfg)
            churn = os.path.join(tmp, "churn.iso")
            failed = rescue(stage, churn, "ORVIK-CHURN")
            if failed:
                return unavailable(a.out, failed)

            swap = os.path.join(tmp, "swap")
            os.makedirs(swap)
            with open(os.path.join(swap, "orvik-swap.txt"), "w") as f:
                f.write("ORVIK-SWAP-MARKER\n")
            subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", "ORVIK-SWAP", "-o",
                            os.path.join(tmp, "swap.iso"), swap], check=True)
            mb = os.path.join(stage, "boot/orvik-mb.bin")
            try:
                flood = bios_cd(tmp, "flood", {"orvik-mb.bin": mb}, "multiboot /boot/orvik-mb.bin flood")
            except RuntimeError as e:
                return unavailable(a.out, str(e))
            try:
                nocloud = bios_cd(tmp, "nocloud",
                                  {"vmlinuz": os.path.join(a.kit, "vmlinuz"),
                                   "initramfs.cpio.gz": os.path.join(a.kit, "initramfs.cpio.gz")},
                                  "linux /boot/vmlinuz console=ttyS0,115200 panic=-1 orvik.check=nocloud\n"
                                  "initrd /boot/initramfs.cpio.gz")
            except RuntimeError as e:
                return unavailable(a.out, str(e))
            memtest = None
            if os.path.exists(MEMTEST):
                try:
                    memtest = bios_cd(tmp, "memtest", {"memtest.bin": MEMTEST},
                                      "linux16 /boot/memtest.bin console=ttyS0,115200")
                except RuntimeError as e:
                    return unavailable(a.out, str(e))
            os.replace(iso, os.path.join(a.out, "boot.iso"))
            os.replace(named, os.path.join(a.out, "named.iso"))
            os.replace(nettcp, os.path.join(a.out, "nettcp.iso"))
            os.replace(churn, os.path.join(a.out, "churn.iso"))
            os.replace(os.path.join(tmp, "swap.iso"), os.path.join(a.out, "swap.iso"))
            os.replace(flood, os.path.join(a.out, "flood.iso"))
            os.replace(nocloud, os.path.join(a.out, "nocloud.iso"))
            note = os.path.join(a.out, "memtest-unavailable")
            if memtest:
                os.replace(memtest, os.path.join(a.out, "memtest.iso"))
                if os.path.exists(note):
                    os.remove(note)
            else:
                with open(note, "w") as f:
                    f.write(MEMTEST + " is missing: install memtest86+ (scripts/install-deps)\n")
        if os.path.exists(os.path.join(a.out, "unavailable")):
            os.remove(os.path.join(a.out, "unavailable"))
    finally:
        with open(a.stamp, "w") as f:
            f.write("")
    return 0


if __name__ == "__main__":
    sys.exit(main())
