#!/usr/bin/env python3
"""The engine's and the front end's speed figures side by side, in one run.

    bench/speed_table.py BUILD_DIR [--rows ROW,...] [--runs N] [--reps N]
                         [--cmd-runs N] [--machines N] [--orvik EXE] [--no-build]

Measures each row with the bench tool made for it and prints one Markdown
table: what was measured, the figure, the goal, whether it is met, and the
host's load (the 1-minute average of /proc/loadavg) at the start and at the
end of the row. The rows (--rows picks some, by these names):

- debian-modern, debian-traditional: an installed Debian 12 (the disk of
  bench/debian_image.sh, made into BUILD_DIR/bench-debian when missing)
  started with `orvik start` to the login prompt on the serial console, as
  `modern-x64 --execution software` and as `traditional --cpu max` with its
  network card in NAT; bench/boot_road.py's phases and the engine's
  processor time, medians of --runs boots (3).
- other-emulator: the same disk under another emulator, printed as not
  measured: this project runs no other emulator.
- probe: the test guest (tests/guest-kit: Debian's kernel and a busybox
  initramfs) from the engine's start to user space on the pc board;
  bench/guest_kit_phases.py's phases, medians of --runs boots.
- kernels: each guest kernel of x86_kernels_bench (--full, --reps N runs
  each, 5) warm under the engine against native, checksums compared: sieve,
  crc32, fib, bytecode (`interp`), matmul (packed SSE2), rep movs (`strings`).
  This host's cores run at two speeds for seconds at a time, so each row
  gives the spread of its runs and the fastest against the fastest beside
  the ratio of the medians (see "Two speeds of this host" in the README).
- runonce: translating and running a run-once block (`runonceb`), µs a block.
- commands: a data root of --machines machines (1,000) made with `orvik
  create` in a private HOME, beside one of a single machine: `ls`, `show
  NAME`, `show VM_ID` and `config show NAME` in both, and `orvik version`;
  the wall time of a fresh `orvik` process, median of --cmd-runs (21) after
  one run not counted, with its processor time.

Unless --no-build is given, the build is configured with
-DORVIK_BUILD_BENCH=ON when it was not and the targets the rows need are
built (orvik, x86_kernels_bench, guest_kit): after the README's test
command one run of this script gives the whole table. --orvik (or
ORVIK_EXE) measures another build's `orvik` in the boot and command rows;
the kernel rows always run BUILD_DIR's x86_kernels_bench. Pin the run with
taskset to cores of its own; the engine and the commands inherit it.
Progress goes to standard error, the table to standard output; a row that
cannot be measured says so in the table, and the exit status is then 1.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import boot_road
import guest_kit_phases
from preset_start import Root

HERE = os.path.dirname(os.path.abspath(__file__))

ROWS = ["debian-modern", "debian-traditional", "other-emulator", "probe", "kernels", "runonce",
        "commands"]

# Row name: (boot_road machine, what the row measures).
DEBIAN = {
    "debian-modern": ("modern", "installed Debian 12, `orvik start` to the login prompt, "
                                "`modern-x64 --execution software`"),
    "debian-traditional": ("traditional-nat", "the same, `traditional --cpu max`, network in NAT"),
}

# x86_kernels_bench's name, the row's name.
KERNELS = [("sieve", "sieve"), ("crc32", "crc32"), ("fib", "fib"), ("interp", "bytecode (`interp`)"),
           ("matmul", "matmul (SSE2 packed)"), ("strings", "rep movs (`strings`)")]

# Command, the goal at the full root in ms (None: no goal of its own), whether
# it names one machine (its time should not grow with the machine count).
COMMANDS = [(["ls"], 80, False), (["show", "NAME"], 60, True), (["show", "ID"], 60, True),
            (["config", "show", "NAME"], 60, True)]


def named(machines):
    """The machine the one-machine commands name: the middle one."""
    return "m%04d" % (machines // 2)


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def fmt(x, digits=2):
    return "%.*f" % (digits, x)


def span(values, digits=2):
    lo, hi = min(values), max(values)
    return fmt(lo, digits) if lo == hi else "%s–%s" % (fmt(lo, digits), fmt(hi, digits))


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, measured, goal, met, loads):
        self.rows.append((what, measured, goal, met, "%.1f → %.1f" % loads if loads else "—"))
        log("| %s | %s | %s | %s | %s |" % self.rows[-1])

    def print(self):
        print("| What | Measured | Goal | Met | Load |")
        print("|---|---|---|---|---|")
        for r in self.rows:
            print("| %s | %s | %s | %s | %s |" % tuple(c.replace("|", "\\|") for c in r))


def cores():
    """This process's cores, as ranges: 12-14."""
    out, run = [], []
    for c in sorted(os.sched_getaffinity(0)):
        if run and c != run[-1] + 1:
            out.append(run)
            run = []
        run.append(c)
    out.append(run)
    return ",".join(str(r[0]) if len(r) == 1 else "%d-%d" % (r[0], r[-1]) for r in out)


def met(ok):
    return "yes" if ok else "no"


def ensure_built(build, rows, skip):
    targets = ["orvik"]
    if {"kernels", "runonce"} & set(rows):
        targets.append("x86_kernels_bench")
    if "probe" in rows:
        targets.append("guest_kit")
    if skip:
        return
    cache = os.path.join(build, "CMakeCache.txt")
    bench_on = False
    if os.path.exists(cache):
        with open(cache) as f:
            bench_on = any(re.match(r"ORVIK_BUILD_BENCH:BOOL=(ON|1|TRUE|YES)$", l.strip(), re.I) for l in f)
    if "x86_kernels_bench" in targets and not bench_on:
        log("configuring %s with -DORVIK_BUILD_BENCH=ON" % build)
        # A new build directory is configured as scripts/build does.
        first = [] if os.path.exists(cache) else ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
        subprocess.run(["cmake", "-S", os.path.dirname(HERE), "-B", build, *first, "-DORVIK_BUILD_BENCH=ON"],
                       check=True, stdout=sys.stderr)
    log("building %s" % " ".join(targets))
    subprocess.run(["cmake", "--build", build, "--target", *targets], check=True, stdout=sys.stderr)


def debian_rows(table, exe, build, rows, runs, limit):
    names = [n for n, _ in boot_road.PHASES]
    disk = subprocess.run([os.path.join(HERE, "debian_image.sh"), os.path.join(build, "bench-debian")],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    for row in rows:
        machine, what = DEBIAN[row]
        start = load()
        marks = []
        for run in range(runs):
            m = boot_road.one_boot(exe, disk, machine, None, run + 1, limit)
            log("%s run %d: %s" % (machine, run + 1, " ".join("%s=%.2f" % kv for kv in m.items())))
            marks.append(m)
        done = [m for m in marks if "login" in m]
        if not done:
            table.add(what, "no run reached the login prompt (of %d)" % runs, "20 s", "no",
                      (start, load()))
            continue
        logins = [m["login"] for m in done]
        med = {n: statistics.median([m[n] for m in done if n in m]) for n in names + ["cpu_s"]
               if any(n in m for m in done)}
        text = "median %s s (%s, %d runs)" % (fmt(med["login"], 1), span(logins, 1), len(done))
        if len(done) < runs:
            text += ", %d of %d runs reached the prompt" % (len(done), runs)
        text += "; phases (medians, s from `orvik start`): " + ", ".join(
            "%s %s" % ("grub menu" if n == "menu" else n, fmt(med[n], 1)) for n in names if n in med)
        text += "; engine processor time %s s" % fmt(med["cpu_s"], 1)
        table.add(what, text, "20 s", met(med["login"] <= 20), (start, load()))


def probe_row(table, exe, build, runs):
    kit = os.path.join(build, "tests/guest-kit/kit")
    start = load()
    marks = []
    for run in range(runs):
        m = guest_kit_phases.one_boot(exe, kit, "pc-i440fx-11.1")
        log("probe run %d: %s" % (run + 1, " ".join("%s=%.2f" % kv for kv in m.items())))
        if all(k in m for k in ("setup", "kernel", "init", "ready")):
            marks.append(m)
    what = "probe guest (Debian kernel, busybox) to user space, pc board"
    if not marks:
        table.add(what, "no run reached user space (of %d)" % runs, "3 s", "no", (start, load()))
        return
    med = lambda f: statistics.median([f(m) for m in marks])
    total = med(lambda m: m["ready"])
    text = "median %s s (%s, %d runs); phases (medians, s): firmware %s, decompression %s, " \
           "kernel %s, user space %s" % (
               fmt(total), span([m["ready"] for m in marks]), len(marks), fmt(med(lambda m: m["setup"])),
               fmt(med(lambda m: m["kernel"] - m["setup"])), fmt(med(lambda m: m["init"] - m["kernel"])),
               fmt(med(lambda m: m["ready"] - m["init"])))
    if len(marks) < runs:
        text += "; %d of %d runs reached user space" % (len(marks), runs)
    table.add(what, text, "3 s", met(total <= 3), (start, load()))


def kernel_run(build, name, reps):
    """One kernel of x86_kernels_bench: (native, cold, warm medians in ms,
    size, every cold and warm time, whether the checksums agree)."""
    exe = os.path.join(build, "bench", "x86_kernels_bench")
    r = subprocess.run([exe, "--full", "--reps", str(reps), "--only", name, "--each"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    log(r.stdout.rstrip())
    row = re.search(r"^%s\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+\S+\s+\S+\s+[0-9a-f]+ (\w+)" %
                    re.escape(name), r.stdout, re.M)
    if not row:
        raise RuntimeError("x86_kernels_bench --only %s: %s%s" % (name, r.stdout, r.stderr))
    each = {w: [float(x) for x in re.search(r"^\s+%s\s+([\d. ]+)$" % w, r.stdout, re.M).group(1).split()]
            for w in ("native", "cold", "warm")}
    fastest = re.search(r"fastest native [\d.]+ cold [\d.]+ \(([\d.]+)\) warm [\d.]+ \(([\d.]+)\)", r.stdout)
    each["fastest_warm_ratio"] = float(fastest.group(2))
    return (float(row.group(2)), float(row.group(3)), float(row.group(4)), int(row.group(1)), each,
            row.group(5) == "agree" and r.returncode == 0)


def kernel_rows(table, build, reps):
    for name, label in KERNELS:
        start = load()
        native, _, warm, size, each, agree = kernel_run(build, name, reps)
        ratio = warm / native
        text = "%sx (warm %s ms / native %s ms, medians of %d and %d; warm runs %s ms, native %s ms; " \
               "fastest against fastest %sx); checksums %s" % (
                   fmt(ratio, 1), fmt(warm), fmt(native), reps, len(each["native"]), span(each["warm"]),
                   span(each["native"]), fmt(each["fastest_warm_ratio"], 1), "agree" if agree else "DIFFER")
        verdict = "yes" if ratio <= 3 else ("no (under 8x)" if ratio <= 8 else "no (over 8x)")
        table.add("kernel %s, warm, engine / native" % label, text, "≤ 3x, none over 8x",
                  verdict if agree else "no (checksums differ)", (start, load()))


def runonce_row(table, build, reps):
    start = load()
    _, cold, _, size, each, agree = kernel_run(build, "runonceb", reps)
    us = cold * 1e3 / size
    text = "%s µs a block (%s, {:,} blocks each translated and run once, median of %d runs); results %s".format(
        size) % (fmt(us), span([c * 1e3 / size for c in each["cold"]]), reps, "agree" if agree else "DIFFER")
    table.add("run-once code (`runonceb`)", text, "2 µs", met(us <= 2 and agree), (start, load()))


def timed(exe, env, words):
    """Wall and processor seconds of one `orvik WORDS` process."""
    with tempfile.TemporaryFile() as out:
        begin = time.perf_counter()
        pid = os.posix_spawn(exe, [exe, *words], env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                           (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - begin
        out.seek(0)
        answer = out.read()
    if status != 0 or b'"ok":true' not in answer:
        raise RuntimeError("orvik %s: %s" % (" ".join(words), answer[-500:].decode(errors="replace")))
    return wall, usage.ru_utime + usage.ru_stime


def measure(exe, root, words, runs):
    timed(exe, root.env, words)
    times = [timed(exe, root.env, words) for _ in range(runs)]
    return (statistics.median(t for t, _ in times) * 1e3, statistics.median(c for _, c in times) * 1e3,
            [t * 1e3 for t, _ in times])


def make_root(exe, machines):
    """A private data root of MACHINES machines made with `orvik create`
    (m0000, m0001, ...); the root and the vm_id of the middle one."""
    root = Root(exe)
    vm_id = None
    for i in range(machines):
        config = root.run("create", "m%04d" % i, "--preset", "dos", "--disk-mib", "0")
        if i == machines // 2:
            vm_id = config["vm_id"]
        if i and i % 200 == 0:
            log("created %d machines" % i)
    return root, vm_id


def command_rows(table, exe, machines, runs):
    start = load()
    log("making a root of {:,} machines and one of one machine with `orvik create`".format(machines))
    made = time.monotonic()
    one, one_id = make_root(exe, 1)
    many, many_id = make_root(exe, machines)
    log("made in %.1f s" % (time.monotonic() - made))
    try:
        root_load = (start, load())
        for words, goal, names_one in COMMANDS:
            start = load()
            figures = []
            for root, count, vm_id in ((one, 1, one_id), (many, machines, many_id)):
                w = [named(count) if x == "NAME" else vm_id if x == "ID" else x for x in words]
                figures.append(measure(exe, root, w, runs))
            (w1, c1, _), (wn, cn, all_n) = figures
            shown = " ".join("vm-ID" if x == "ID" else x for x in words)
            text = "%s ms (%s; processor %s ms) at {:,} machines; one machine %s ms (processor %s ms)".format(
                machines) % (fmt(wn, 1), span(all_n, 1), fmt(cn, 1), fmt(w1, 1), fmt(c1, 1))
            ok = wn <= goal
            goal_text = "%d ms" % goal
            if names_one:
                text += ": %sx" % fmt(wn / w1, 3)
                goal_text += ", ≤ 1.2x one machine"
                ok = ok and wn <= 1.2 * w1
            table.add("`%s`, {:,} machines against one".format(machines) % shown, text, goal_text, met(ok),
                      (start, load()))
        start = load()
        wv, cv, all_v = measure(exe, one, ["version"], runs)
        table.add("`orvik version` (the floor of every command)",
                  "%s ms (%s; processor %s ms)" % (fmt(wv, 1), span(all_v, 1), fmt(cv, 1)), "—", "—",
                  (start, load()))
        log("the roots were made at load %.1f → %.1f" % root_load)
    finally:
        one.close()
        many.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--rows", default=",".join(ROWS), help="comma-separated, of: " + ", ".join(ROWS))
    p.add_argument("--runs", type=int, default=3, help="boots of each machine (3)")
    p.add_argument("--reps", type=int, default=5, help="runs of each kernel (5)")
    p.add_argument("--cmd-runs", type=int, default=21, help="runs of each command (21)")
    p.add_argument("--machines", type=int, default=1000, help="machines of the full root (1000)")
    p.add_argument("--limit", type=float, default=400, help="seconds a Debian boot may take (400)")
    p.add_argument("--orvik", help="the orvik executable of the boot and command rows")
    p.add_argument("--no-build", action="store_true", help="build nothing")
    a = p.parse_args()
    rows = [r.strip() for r in a.rows.split(",") if r.strip()]
    unknown = [r for r in rows if r not in ROWS]
    if unknown:
        p.error("unknown rows: %s (rows: %s)" % (", ".join(unknown), ", ".join(ROWS)))
    build = os.path.abspath(a.build)
    ensure_built(build, rows, a.no_build)
    exe = os.path.abspath(a.orvik or os.environ.get("ORVIK_EXE") or os.path.join(build, "orvik"))
    with open("/proc/loadavg") as f:
        first = f.read().strip()
    began = time.monotonic()
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    table = Table()
    wanted = [r for r in ROWS if r in rows]
    debian = [r for r in wanted if r in DEBIAN]
    steps = []
    if debian:
        steps.append((", ".join(debian), lambda: debian_rows(table, exe, build, debian, a.runs, a.limit)))
    if "other-emulator" in wanted:
        steps.append(("other-emulator", lambda: table.add(
            "the same disk under another emulator, side by side",
            "not measured: this project runs no other emulator", "30x", "—", None)))
    if "probe" in wanted:
        steps.append(("probe", lambda: probe_row(table, exe, build, a.runs)))
    if "kernels" in wanted:
        steps.append(("kernels", lambda: kernel_rows(table, build, a.reps)))
    if "runonce" in wanted:
        steps.append(("runonce", lambda: runonce_row(table, build, a.reps)))
    if "commands" in wanted:
        steps.append(("commands", lambda: command_rows(table, exe, a.machines, a.cmd_runs)))
    failed = 0
    for name, step in steps:
        # A row that cannot be measured says so in the table; the rows
        # after it are still measured.
        start = load()
        try:
            step()
        except (OSError, RuntimeError, ValueError, KeyError, AttributeError,
                subprocess.CalledProcessError) as e:
            failed += 1
            log("%s: %s" % (name, e))
            table.add("rows %s" % name, "failed: %s" % str(e).splitlines()[0][:200], "—", "no",
                      (start, load()))
    with open("/proc/loadavg") as f:
        last = f.read().strip()
    print("Begun %s, %s; cores %s of %d; /proc/loadavg at the start `%s`, at the end `%s`; %.0f s in all." % (
        stamp, exe, cores(), os.cpu_count(), first, last, time.monotonic() - began))
    print()
    table.print()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
