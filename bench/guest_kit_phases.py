#!/usr/bin/env python3
"""Where the test guest's boot spends its wall time, phase by phase.

    bench/guest_kit_phases.py BUILD_DIR [MACHINE [RUNS]] [--perf DIR [--perf-sched]]
                              [--same-session]

Starts the engine on the test guest (tests/guest-kit) under the translator
with the kernel's early serial console on, and stamps each serial line with
the wall time it appeared at. Prints per run: the firmware and set-up code
(up to the kernel's first early-console line), the kernel's decompression
(up to its first timestamped line), the kernel up to "Run /init", and
user space up to ORVIK-KIT-READY. ORVIK_EXE runs another build's orvik.
The engine runs in a session of its own, as `orvik start` starts it
(--same-session: in this script's, sharing the core with whatever else
runs there).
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


def one_boot(exe, kit, machine, limit=300.0, perf_data=None, sched=False, own_session=True):
    with tempfile.TemporaryDirectory() as d:
        serial = os.path.join(d, 'serial.txt')
        start = time.monotonic()
        argv = [exe, '__engine', '--resource-dir', os.path.join(d, 'res'), '--',
                '-machine', machine, '-kernel', kit + '/vmlinuz', '-initrd', kit + '/initramfs.cpio.gz',
                '-append', 'console=ttyS0,115200 panic=-1 earlyprintk=serial,ttyS0,115200',
                '-serial', 'file:' + serial, '-display', 'none', '-nodefaults', '-no-reboot',
                '-ymp', 'stdio']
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
                    if b'ORVIK-KIT-READY' in data:
                        marks['ready'] = now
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
        return marks


def main():
    args = sys.argv[1:]
    sched = '--perf-sched' in args
    own_session = '--same-session' not in args
    args = [a for a in args if a not in ('--perf-sched', '--same-session')]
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


if __name__ == '__main__':
    main()
