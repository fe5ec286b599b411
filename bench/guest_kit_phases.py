#!/usr/bin/env python3
"""Where the test guest's boot spends its wall time, phase by phase.

    bench/guest_kit_phases.py BUILD_DIR [MACHINE [RUNS]]

Starts the engine on the test guest (tests/guest-kit) under the translator
with the kernel's early serial console on, and stamps each serial line with
the wall time it appeared at. Prints per run: the firmware and set-up code
(up to the kernel's first early-console line), the kernel's decompression
(up to its first timestamped line), the kernel up to "Run /init", and
user space up to ORVIK-KIT-READY. ORVIK_EXE runs another build's orvik.
"""
import os
import subprocess
import sys
import tempfile
import time


def one_boot(exe, kit, machine, limit=300.0):
    with tempfile.TemporaryDirectory() as d:
        serial = os.path.join(d, 'serial.txt')
        start = time.monotonic()
        proc = subprocess.Popen(
            [exe, '__engine', '--resource-dir', os.path.join(d, 'res'), '--',
             '-machine', machine, '-kernel', kit + '/vmlinuz', '-initrd', kit + '/initramfs.cpio.gz',
             '-append', 'console=ttyS0,115200 panic=-1 earlyprintk=serial,ttyS0,115200',
             '-serial', 'file:' + serial, '-display', 'none', '-nodefaults', '-no-reboot',
             '-ymp', 'stdio'],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
            proc.kill()
            proc.wait()
        return marks


def main():
    build = sys.argv[1]
    machine = sys.argv[2] if len(sys.argv) > 2 else 'pc-i440fx-11.1'
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    kit = os.path.join(build, 'tests/guest-kit/kit')
    if not os.path.exists(kit + '/vmlinuz'):
        sys.exit('no guest kit in %s (ninja guest_kit)' % kit)
    exe = os.environ.get('ORVIK_EXE', os.path.join(build, 'orvik'))
    print('%-6s %9s %13s %8s %10s %7s' % ('run', 'firmware', 'decompression', 'kernel', 'user space', 'total'))
    for run in range(runs):
        m = one_boot(exe, kit, machine)
        if not all(k in m for k in ('setup', 'kernel', 'init', 'ready')):
            print('%-6d incomplete: %s' % (run + 1, m))
            continue
        print('%-6d %9.2f %13.2f %8.2f %10.2f %7.2f' % (
            run + 1, m['setup'], m['kernel'] - m['setup'], m['init'] - m['kernel'],
            m['ready'] - m['init'], m['ready']))


if __name__ == '__main__':
    main()
