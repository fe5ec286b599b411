#!/usr/bin/env python3
"""Assembles the test guest kit into OUT: the Debian kernel as OUT/vmlinuz
and OUT/initramfs.cpio.gz, a gzip-compressed newc archive of busybox, the
/init script and the check scripts. The kernel and busybox come from
scripts/fetch-guest-kit's cache. When they cannot be had (offline without a
cache), OUT/unavailable holds the reason instead and the build goes on: the
tests that need the kit skip with that reason.

The archive is written here rather than with cpio(1) so that it holds a
/dev/console node and root-owned entries without privileges, and so that
the same inputs give the same bytes."""

import argparse
import gzip
import os
import subprocess
import sys


def newc_entry(ino, name, mode, data=b"", rdev=(0, 0), nlink=1):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    out = b"070701" + b"".join(b"%08X" % f for f in fields) + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(data) % 4)
    return out


def build_archive(busybox, init, checks):
    entries = []
    for d in ("bin", "sbin", "usr", "usr/bin", "usr/sbin", "proc", "sys", "dev", "tmp", "checks"):
        entries.append((d, 0o040755, b"", (0, 0)))
    entries.append(("dev/console", 0o020600, b"", (5, 1)))
    entries.append(("bin/busybox", 0o100755, busybox, (0, 0)))
    entries.append(("bin/sh", 0o120777, b"busybox", (0, 0)))
    entries.append(("init", 0o100755, init, (0, 0)))
    for name, data in checks:
        entries.append(("checks/" + name, 0o100755, data, (0, 0)))
    out = b""
    for ino, (name, mode, data, rdev) in enumerate(entries, start=1):
        out += newc_entry(ino, name, mode, data, rdev, 2 if (mode & 0o170000) == 0o040000 else 1)
    out += newc_entry(0, "TRAILER!!!", 0)
    return gzip.compress(out, compresslevel=9, mtime=0)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--cache", required=True)
    p.add_argument("--fetch", required=True)
    p.add_argument("--init", required=True)
    p.add_argument("--checks", required=True)
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    kernel_out = os.path.join(a.out, "vmlinuz")
    initrd_out = os.path.join(a.out, "initramfs.cpio.gz")
    unavailable = os.path.join(a.out, "unavailable")

    fetch = subprocess.run([a.fetch, a.cache], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if fetch.returncode != 0:
        reason = "the guest kit cannot be built (offline without a cache?): " + " ".join(fetch.stdout.split())
        for f in (kernel_out, initrd_out):
            if os.path.exists(f):
                os.remove(f)
        write_if_changed(unavailable, reason.encode() + b"\n")
        print("guest kit: " + reason, file=sys.stderr)
        return 0

    checks = [(n, read(os.path.join(a.checks, n))) for n in sorted(os.listdir(a.checks))]
    archive = build_archive(read(os.path.join(a.cache, "busybox")), read(a.init), checks)
    write_if_changed(kernel_out, read(os.path.join(a.cache, "vmlinuz")))
    write_if_changed(initrd_out, archive)
    if os.path.exists(unavailable):
        os.remove(unavailable)
    return 0


if __name__ == "__main__":
    sys.exit(main())
