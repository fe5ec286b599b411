#!/usr/bin/env python3
"""Where the vCPU threads of one boot were off their core, phase by phase,
from a `bench/boot_road.py --perf DIR --perf-sched` record.

    bench/boot_road_waits.py DIR/MACHINE-RUN.data [TOP]

Pairs each switch away from a vCPU thread with the switch back to it and
charges the time between to the phase it began in and to where the thread
was: its state (S: asleep, waiting for something; R: runnable, preempted)
and the first frames of the engine's own code on its stack at the switch
(a halted vCPU waits in the CPU event loop's condition wait; a vCPU that
waits for the big lock waits in the mutex, under the frame that takes it).
Prints per phase the vCPU threads' off-core time in all and the TOP
places (default 6) with their time and count of switches.
"""
import collections
import re
import sys

from boot_road_phases import perf_records, phases

# Frames of the host kernel, the C library and the lock primitives, which
# say nothing about what the engine waited for.
NOISE = ("__", "_raw", "schedule", "futex", "do_", "entry_", "x64", "syscall", "[unknown]",
         "lll", "pthread", "___", "irqentry", "asm_", "exit_to_user")


def switches(data):
    """Yields (time, thread id, comm, event, trace text, [frames from the
    leaf up]) for each event of the record."""
    head = re.compile(r"^(\S.*?)\s+(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")
    for m, lines in perf_records(data, "comm,tid,time,event,trace,ip,sym", head):
        frames = [(line.split(None, 1) + [""])[1].strip() or line.strip() for line in lines]
        yield (float(m.group(3)), int(m.group(2)), m.group(1), m.group(4), m.group(5), frames)


def main():
    data = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    names, walls, phase_of = phases(data)
    events = list(switches(data))
    vcpus = {tid for _, tid, comm, _, _, _ in events if comm.startswith("CPU ")}
    away = {}
    spent = collections.defaultdict(float)
    count = collections.Counter()
    rx = re.compile(r"prev_pid=(\d+).*prev_state=(\S+).*next_pid=(\d+)")
    for t, _, _, event, trace, frames in events:
        if event != "sched:sched_switch":
            continue
        m = rx.search(trace)
        if not m:
            continue
        prev, state, nxt = int(m.group(1)), m.group(2), int(m.group(3))
        if prev in vcpus:
            where = " < ".join([f for f in frames if not f.startswith(NOISE)][:3])
            away[prev] = (t, "%s %s" % (state, where))
        if nxt in vcpus and nxt in away:
            t0, where = away.pop(nxt)
            p = phase_of(t0)
            if p is not None:
                spent[(p, where)] += t - t0
                count[(p, where)] += 1
    for i, name in enumerate(names):
        rows = sorted(((s, k[1]) for k, s in spent.items() if k[0] == i), reverse=True)
        print("%-16s wall %6.2f s, vCPU threads off their core %6.3f s" %
              (name, walls[i], sum(s for s, _ in rows)))
        for s, where in rows[:top]:
            print("    %7.3f s %6d  %s" % (s, count[(i, where)], where[:140]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
