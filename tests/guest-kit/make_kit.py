#!/usr/bin/env python3
"""Assembles the test guest kit into OUT: the Debian kernel as OUT/vmlinuz
and OUT/initramfs.cpio.gz, a gzip-compressed newc archive of busybox, the
/init script, the check scripts and the kernel modules named by the lists in
the modules directory (with the modules they depend on, and a modules.dep
for busybox's modprobe), and the programs named by the lists in the tools
directory with the shared libraries `ldd` finds for them; the programs of
each list in tools/addon/ go into an archive of their own appended to a
copy of the main one (OUT/initramfs-NAME.cpio.gz). The kernel, its
modules, busybox and the tools' packages come from scripts/fetch-guest-kit's
cache (a program missing there is left out: its checks skip it). When they cannot be had (offline without a
cache), OUT/unavailable holds the reason instead and the build goes on: the
tests that need the kit skip with that reason.

The archive is written here rather than with cpio(1) so that it holds a
/dev/console node and root-owned entries without privileges, and so that
the same inputs give the same bytes."""

import argparse
import gzip
import hashlib
import os
import struct
import subprocess
import tempfile
import sys


def newc_entry(ino, name, mode, data=b"", rdev=(0, 0), nlink=1):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    out = b"070701" + b"".join(b"%08X" % f for f in fields) + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(data) % 4)
    return out


def elf_section(data, wanted):
    """The bytes of section WANTED of a 64-bit little-endian ELF file."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return b""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def header(i):
        return struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
    names_off = header(shstrndx)[4]
    for i in range(shnum):
        h = header(i)
        name_end = data.index(b"\0", names_off + h[0])
        if data[names_off + h[0]:name_end] == wanted:
            return data[h[4]:h[4] + h[5]]
    return b""


def module_depends(data):
    for field in elf_section(data, b".modinfo").split(b"\0"):
        if field.startswith(b"depends="):
            return [d for d in field[8:].decode().split(",") if d]
    return []


def read_module_lists(directory):
    """The module names of every *.list file in DIRECTORY: one a line,
    '#' starts a comment."""
    names = []
    if not os.path.isdir(directory):
        return names
    for list_name in sorted(os.listdir(directory)):
        if not list_name.endswith(".list"):
            continue
        for line in read(os.path.join(directory, list_name)).decode().splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def collect_modules(tree, wanted):
    """(path relative to TREE, bytes) of the modules WANTED and of those they
    depend on, dependencies first, and the text of their modules.dep. A name
    the tree lacks is built into the kernel, or a mistake: reported."""
    by_name = {}
    for root, _dirs, files in os.walk(os.path.join(tree, "kernel")):
        for f in files:
            if f.endswith(".ko"):
                by_name[f[:-3].replace("-", "_")] = os.path.relpath(os.path.join(root, f), tree)
    builtin = set()
    try:
        for line in read(os.path.join(tree, "modules.builtin")).decode().splitlines():
            builtin.add(os.path.basename(line)[:-3].replace("-", "_"))
    except FileNotFoundError:
        pass
    order, deps, data = [], {}, {}
    def visit(name, chain):
        name = name.replace("-", "_")
        if name in deps or name in builtin:
            return
        if name not in by_name:
            raise SystemExit("guest kit: no module named %s (wanted by %s)" % (name, " <- ".join(chain) or "a list"))
        data[name] = read(os.path.join(tree, by_name[name]))
        deps[name] = [d.replace("-", "_") for d in module_depends(data[name])]
        for d in deps[name]:
            visit(d, chain + [name])
        order.append(name)
    for name in wanted:
        visit(name, [])
    def closure(name, out, seen):
        # Every module NAME needs, each after what it needs itself; the
        # list is written the other way round, as modprobe loads it from
        # its end.
        for d in deps.get(name, []):
            if d in deps and d not in seen:
                seen.add(d)
                closure(d, out, seen)
                out.append(d)
        return out
    dep_lines = []
    for name in order:
        dep_lines.append(by_name[name] + ":" + "".join(" " + by_name[d] for d in reversed(closure(name, [], set()))))
    return [(by_name[n], data[n]) for n in order], ("\n".join(dep_lines) + "\n").encode()


def collect_tools(root, names):
    """(path in the guest, bytes) of each program in NAMES found under
    ROOT/usr/bin, ROOT/usr/sbin or ROOT/sbin, and of the shared libraries ldd lists
    for them: those of ROOT (searched first) at their place below ROOT,
    the host's (the C library and the loader) at their own path."""
    root = os.path.abspath(root)
    # The multiarch directories and the private ones below them that hold
    # shared objects (librados finds libceph-common in ceph/ by its RUNPATH).
    libdirs = []
    for top in ("usr/lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu"):
        for d, _subdirs, files in os.walk(os.path.join(root, top)):
            if d == os.path.join(root, top) or any(".so" in f for f in files):
                libdirs.append(d)
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(libdirs))
    files = {}
    for name in names:
        prog = None
        for d in ("sbin", "usr/bin", "usr/sbin"):
            if os.path.isfile(os.path.join(root, d, name)):
                prog = d + "/" + name
        if prog is None:
            continue
        files[prog] = read(os.path.join(root, prog))
        out = subprocess.run(["ldd", os.path.join(root, prog)], stdout=subprocess.PIPE, env=env, text=True).stdout
        for line in out.splitlines():
            words = line.split()
            path = words[2] if len(words) >= 3 and words[1] == "=>" else words[0] if words else ""
            if not path.startswith("/"):
                continue
            # Kept under the name the loader asks for (not the versioned
            # file a link points to).
            guest = os.path.relpath(path, root) if path.startswith(root + "/") else path.lstrip("/")
            files[guest] = read(os.path.realpath(path))
    return sorted(files.items())


def build_archive(busybox, init, checks, modules=(), release="", modules_dep=b"", tools=()):
    entries = []
    dirs = ["bin", "sbin", "usr", "usr/bin", "usr/sbin", "proc", "sys", "dev", "tmp", "checks"]
    base = "lib/modules/" + release
    for path in [base + "/" + p for p, _data in modules] + [p for p, _data in tools]:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in dirs:
                dirs.append(d)
    for d in dirs:
        entries.append((d, 0o040755, b"", (0, 0)))
    entries.append(("dev/console", 0o020600, b"", (5, 1)))
    entries.append(("bin/busybox", 0o100755, busybox, (0, 0)))
    entries.append(("bin/sh", 0o120777, b"busybox", (0, 0)))
    entries.append(("init", 0o100755, init, (0, 0)))
    for name, data in checks:
        entries.append(("checks/" + name, 0o100755, data, (0, 0)))
    if modules:
        for path, data in modules:
            entries.append((base + "/" + path, 0o100644, data, (0, 0)))
        entries.append((base + "/modules.dep", 0o100644, modules_dep, (0, 0)))
    for path, data in tools:
        entries.append((path, 0o100755, data, (0, 0)))
    out = [newc_entry(ino, name, mode, data, rdev, 2 if (mode & 0o170000) == 0o040000 else 1)
           for ino, (name, mode, data, rdev) in enumerate(entries, start=1)]
    out.append(newc_entry(0, "TRAILER!!!", 0))
    return gzip.compress(b"".join(out), compresslevel=9, mtime=0)


def compile_helpers(tools_dir):
    """(path in the guest, bytes) of the kit's own programs: each
    TOOLS_DIR/NAME.c built statically as usr/bin/orvik-NAME (left out when
    the host's compiler cannot build it)."""
    out = []
    for name in sorted(os.listdir(tools_dir)):
        if not name.endswith(".c"):
            continue
        with tempfile.TemporaryDirectory() as tmp:
            binary = os.path.join(tmp, "prog")
            run = subprocess.run(["cc", "-static", "-Os", "-s", "-o", binary, os.path.join(tools_dir, name)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if run.returncode == 0:
                out.append(("usr/bin/orvik-" + name[:-2], read(binary)))
    return out


def build_addon(tools, skip):
    """A newc archive (not compressed) of TOOLS, (path, bytes) pairs, less
    the paths in SKIP (already in the main archive), with the directories
    they lie in; b"" when no program is left."""
    tools = [(p, d) for p, d in tools if p not in skip]
    if not any(p.startswith(("usr/bin/", "usr/sbin/", "sbin/")) for p, _d in tools):
        return b""
    dirs = []
    for path, _data in tools:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in dirs:
                dirs.append(d)
    entries = [(d, 0o040755, b"") for d in dirs] + [(p, 0o100755, d) for p, d in tools]
    # Numbers apart from the main archive's, so that no two entries of the
    # concatenated archives look like links of one file.
    out = [newc_entry(ino, name, mode, data, (0, 0), 2 if (mode & 0o170000) == 0o040000 else 1)
           for ino, (name, mode, data) in enumerate(entries, start=1 << 20)]
    return b"".join(out) + newc_entry(0, "TRAILER!!!", 0)


def write_addons(out, archive, main_tools, tools_root, directory):
    """OUT/initramfs-NAME.cpio.gz for each list NAME.list in DIRECTORY
    (programs too large for every boot to carry): the main ARCHIVE followed
    by a second compressed archive of the programs and their libraries; the
    kernel unpacks the two in turn. Compressed again only when the bytes
    change (OUT/initramfs-NAME.key holds their hash); removed when none of
    the programs can be had."""
    names = sorted(f[:-5] for f in os.listdir(directory) if f.endswith(".list")) if os.path.isdir(directory) else []
    for name in names:
        target = os.path.join(out, "initramfs-%s.cpio.gz" % name)
        key_path = os.path.join(out, "initramfs-%s.key" % name)
        wanted = [w.split("#", 1)[0].strip() for w in read(os.path.join(directory, name + ".list")).decode().splitlines()]
        addon = build_addon(collect_tools(tools_root, [w for w in wanted if w]), {p for p, _d in main_tools})
        if not addon:
            for f in (target, key_path):
                if os.path.exists(f):
                    os.remove(f)
            continue
        key = hashlib.sha256(archive + addon).hexdigest().encode()
        if os.path.exists(target) and os.path.exists(key_path) and read(key_path) == key:
            continue
        data = archive + b"\0" * (-len(archive) % 4) + gzip.compress(addon, compresslevel=6, mtime=0)
        write_if_changed(target, data)
        write_if_changed(key_path, key)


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
    p.add_argument("--modules", required=True)
    p.add_argument("--tools", required=True)
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    kernel_out = os.path.join(a.out, "vmlinuz")
    initrd_out = os.path.join(a.out, "initramfs.cpio.gz")
    unavailable = os.path.join(a.out, "unavailable")

    fetch = subprocess.run([a.fetch, a.cache], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if fetch.returncode != 0:
        reason = "the guest kit cannot be built (offline without a cache?): " + " ".join(fetch.stdout.split())
        addons = [os.path.join(a.out, f) for f in os.listdir(a.out) if f.startswith("initramfs-")]
        for f in [kernel_out, initrd_out] + addons:
            if os.path.exists(f):
                os.remove(f)
        write_if_changed(unavailable, reason.encode() + b"\n")
        print("guest kit: " + reason, file=sys.stderr)
        return 0

    checks = [(n, read(os.path.join(a.checks, n))) for n in sorted(os.listdir(a.checks))]
    release = read(os.path.join(a.cache, "kernel.release")).decode().strip()
    modules, modules_dep = collect_modules(os.path.join(a.cache, "modules"), read_module_lists(a.modules))
    tools = collect_tools(os.path.join(a.cache, "tools"), read_module_lists(a.tools))
    tools += compile_helpers(a.tools)
    archive = build_archive(read(os.path.join(a.cache, "busybox")), read(a.init), checks, modules, release, modules_dep,
                            tools)
    write_if_changed(kernel_out, read(os.path.join(a.cache, "vmlinuz")))
    write_if_changed(initrd_out, archive)
    write_addons(a.out, archive, tools, os.path.join(a.cache, "tools"), os.path.join(a.tools, "addon"))
    if os.path.exists(unavailable):
        os.remove(unavailable)
    return 0


if __name__ == "__main__":
    sys.exit(main())
