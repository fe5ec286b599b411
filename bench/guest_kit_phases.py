#!/usr/bin/env python3
"""Where the test guest's boot spends its wall time, phase by phase.

    bench/guest_kit_phases.py BUILD_DIR [MACHINE [RUNS]] [--perf DIR [--perf-sched]]
                              [--same-session] [--threads] [--count]

Starts the engine on the test guest (tests/guest-kit) under the translator
with the kernel's early serial console on, and stamps each serial line with
the wall time it appeared at. Prints per run: the firmware and set-up code
(up to the kernel's first early-console line), the kernel's decompression
(up to its first timestamped line), the kernel up to "Run /init", and
user space up to ORVIK-KIT-READY. ORVIK_EXE runs another build's orvik.
The engine runs in a session of its own, as `orvik start` starts it
(--same-session: in this script's, sharing the core with whatever else
runs there).
With --threads each run also prints, per phase, the processor time of the
vCPU thread and of the engine's other threads together, and each thread's
processor time and involuntary switches over the whole boot (from
/proc/PID/task/TID/sched, read at each mark): wall time beyond the vCPU's
processor time in a phase is time it waited for a core (it does not sleep
while it boots), and an involuntary switch is a preemption.
With --count each run goes under callgrind instead and prints the host
instructions of the firmware and set-up code (to the decompressor's first
CR3 load) and of the kernel's decompression (from there to the kernel's own
CR3 load): neither waits for the clock, so the counts are a measure the
host's load does not move (about a minute a run).
With --perf DIR each run's engine is recorded by `perf record` (samples at
1000 a second with their call chains, or with --perf-sched the
scheduler's switches and wake-ups with the user stacks), as
DIR/MACHINE-RUN.data with the phase marks beside it (MACHINE-RUN.json),
for bench/boot_road_phases.py and bench/boot_road_waits.py.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time


PHASES = ('setup', 'kernel', 'init', 'ready')


def thread_times(pid):
    """{(tid, name): (processor seconds, involuntary switches)} of PID's threads."""
    out = {}
    try:
        tids = os.listdir('/proc/%d/task' % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open('/proc/%d/task/%s/sched' % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue  # the thread ended meanwhile
        first = text.split('\n', 1)[0]
        name = first.rsplit(' (', 1)[0].strip()
        cpu = nonvol = 0.0
        for line in text.splitlines():
            key, _, value = line.partition(':')
            key = key.strip()
            if key == 'se.sum_exec_runtime':
                cpu = float(value) / 1000.0
            elif key == 'nr_involuntary_switches':
                nonvol = int(value)
        out[(tid, name)] = (cpu, nonvol)
    return out


def engine_pid(proc, perf_data):
    """The engine's pid: under perf it is perf's child."""
    if not perf_data:
        return proc.pid
    try:
        with open('/proc/%d/task/%d/children' % (proc.pid, proc.pid)) as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None
    except (OSError, ValueError):
        return None


def engine_argv(exe, kit, machine, d, serial):
    return [exe, '__engine', '--resource-dir', os.path.join(d, 'res'), '--',
            '-machine', machine, '-kernel', kit + '/vmlinuz', '-initrd', kit + '/initramfs.cpio.gz',
            '-append', 'console=ttyS0,115200 panic=-1 earlyprintk=serial,ttyS0,115200',
            '-serial', 'file:' + serial, '-display', 'none', '-nodefaults', '-no-reboot',
            '-ymp', 'stdio']


def dump_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(('summary:', 'totals:')):
                return int(line.split()[1])
    return None


def count_boot(exe, kit, machine, limit=1800.0):
    """Host instructions (callgrind) of the firmware and set-up code, up to
    the decompressor's load of its own page tables (the boot's first CR3
    write), and of the kernel's decompression, from there to the CR3 load
    of the kernel's own start-up code: callgrind dumps its counts at each
    CR3 write, the decompression is the largest stretch between two (the
    last it takes in), and the run stops once the kernel's first line has
    appeared. Neither waits for the clock, so the counts do not depend on
    the host's load. Returns {'setup': N, 'kernel': N} or what it got."""
    with tempfile.TemporaryDirectory() as d:
        serial = os.path.join(d, 'serial.txt')
        out = os.path.join(d, 'cg.out')
        argv = ['valgrind', '--tool=callgrind', '--smc-check=all',
                '--dump-before=cpu_x86_update_cr3*', '--callgrind-out-file=' + out,
                *engine_argv(exe, kit, machine, d, serial)]
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        start = time.monotonic()
        try:
            while time.monotonic() - start < limit and proc.poll() is None:
                try:
                    with open(serial, 'rb') as f:
                        if b'] Linux version' in f.read():
                            # The dump at the kernel's CR3 load may still
                            # be being written.
                            time.sleep(5)
                            break
                except FileNotFoundError:
                    pass
                time.sleep(0.1)
            else:
                return {}
        finally:
            proc.kill()
            proc.wait()
        parts = []
        n = 1
        while os.path.exists('%s.%d' % (out, n)):
            parts.append(dump_total('%s.%d' % (out, n)) or 0)
            n += 1
        if len(parts) < 2:
            return {}
        longest = max(range(1, len(parts)), key=lambda i: parts[i])
        return {'setup': parts[0], 'kernel': sum(parts[1:longest + 1])}


def one_boot(exe, kit, machine, limit=300.0, perf_data=None, sched=False, own_session=True):
    with tempfile.TemporaryDirectory() as d:
        serial = os.path.join(d, 'serial.txt')
        start = time.monotonic()
        argv = engine_argv(exe, kit, machine, d, serial)
        if perf_data:
            # perf starts the engine, so the record has every thread from
            # the first; on SIGINT it ends the record and the engine.
            what = (['-e', 'sched:sched_switch', '-e', 'sched:sched_wakeup',
                     '--call-graph', 'dwarf,4096'] if sched else ['-g', '-F', '1000'])
            argv = ['perf', 'record', '-q', '-k', 'CLOCK_MONOTONIC', *what, '-o', perf_data, '--'] + argv
        # A session of its own, as `orvik start` gives the engine: the host
        # shares a core between sessions first, so the engine's share does
        # not depend on what else runs in the caller's session.
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=own_session)
        marks = {}
        # Thread times at each mark (and at the start), for --threads.
        times = {'start': thread_times(proc.pid) if not perf_data else {}}
        seen = 0
        try:
            while time.monotonic() - start < limit and proc.poll() is None:
                try:
                    with open(serial, 'rb') as f:
                        data = f.read()
                except FileNotFoundError:
                    data = b''
                if len(data) > seen:
                    now = time.monotonic() - start
                    seen = len(data)
                    # Whole output each time: a line can arrive in pieces.
                    for key, text in (('setup', b'\n'), ('kernel', b'] Linux version'), ('init', b'Run /init')):
                        if key not in marks and text in data:
                            marks[key] = now
                            pid = engine_pid(proc, perf_data)
                            times[key] = thread_times(pid) if pid else {}
                    if b'ORVIK-KIT-READY' in data:
                        marks['ready'] = now
                        pid = engine_pid(proc, perf_data)
                        times['ready'] = thread_times(pid) if pid else {}
                        break
                time.sleep(0.005)
        finally:
            if perf_data:
                with open(os.path.splitext(perf_data)[0] + '.json', 'w') as f:
                    json.dump({'begin': start, 'marks': marks}, f)
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(60)
                except subprocess.TimeoutExpired:
                    pass
            proc.kill()
            proc.wait()
        marks['times'] = times
        return marks


def vcpu_and_rest(snapshot):
    """Processor seconds of the vCPU threads and of the others in SNAPSHOT."""
    vcpu = sum(c for (_, name), (c, _) in snapshot.items() if '/TCG' in name)
    rest = sum(c for (_, name), (c, _) in snapshot.items() if '/TCG' not in name)
    return vcpu, rest


def print_threads(m):
    times = m['times']
    if not all(k in times and times[k] for k in PHASES):
        print('       (thread times not read)')
        return
    before = times.get('start') or {}
    prev_v, prev_r = vcpu_and_rest(before)
    prev_t = 0.0
    cells = []
    for k in PHASES:
        v, r = vcpu_and_rest(times[k])
        wall = m[k] - prev_t
        cells.append('%s wall %.2f vcpu %.2f rest %.2f' % (k, wall, v - prev_v, r - prev_r))
        prev_v, prev_r, prev_t = v, r, m[k]
    print('       ' + '; '.join(cells))
    end = times['ready']
    print('       threads: ' + ', '.join('%s %.3f s %d invol' % (name, c, n)
                                         for (_, name), (c, n) in sorted(end.items(), key=lambda kv: -kv[1][0])))


def main():
    args = sys.argv[1:]
    sched = '--perf-sched' in args
    own_session = '--same-session' not in args
    threads = '--threads' in args
    count = '--count' in args
    args = [a for a in args if a not in ('--perf-sched', '--same-session', '--threads', '--count')]
    perf_dir = None
    if '--perf' in args:
        i = args.index('--perf')
        perf_dir = args[i + 1]
        del args[i:i + 2]
        os.makedirs(perf_dir, exist_ok=True)
    build = args[0]
    machine = args[1] if len(args) > 1 else 'pc-i440fx-11.1'
    runs = int(args[2]) if len(args) > 2 else 3
    kit = os.path.join(build, 'tests/guest-kit/kit')
    if not os.path.exists(kit + '/vmlinuz'):
        sys.exit('no guest kit in %s (ninja guest_kit)' % kit)
    exe = os.environ.get('ORVIK_EXE', os.path.join(build, 'orvik'))
    if count:
        print('%-6s %14s %19s' % ('run', 'firmware G insn', 'decompression G insn'))
        for run in range(runs):
            c = count_boot(exe, kit, machine)
            if not all(c.get(k) for k in ('setup', 'kernel')):
                print('%-6d incomplete: %s' % (run + 1, c))
                continue
            print('%-6d %14.3f %19.3f' % (run + 1, c['setup'] / 1e9, c['kernel'] / 1e9))
        return
    print('%-6s %9s %13s %8s %10s %7s' % ('run', 'firmware', 'decompression', 'kernel', 'user space', 'total'))
    for run in range(runs):
        data = os.path.join(perf_dir, '%s-%d.data' % (machine, run + 1)) if perf_dir else None
        m = one_boot(exe, kit, machine, perf_data=data, sched=sched, own_session=own_session)
        if not all(k in m for k in ('setup', 'kernel', 'init', 'ready')):
            print('%-6d incomplete: %s' % (run + 1, m))
            continue
        print('%-6d %9.2f %13.2f %8.2f %10.2f %7.2f' % (
            run + 1, m['setup'], m['kernel'] - m['setup'], m['init'] - m['kernel'],
            m['ready'] - m['init'], m['ready']))
        if threads:
            print_threads(m)


if __name__ == '__main__':
    main()
