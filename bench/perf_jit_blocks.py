#!/usr/bin/env python3
"""Ranks the translated blocks of a `perf record` of the engine run with
ORVIK_TCG_PERFMAP=1: perf names no symbols in the code buffer (a memfd, not
an anonymous mapping), so each sample there is looked up in the engine's
/tmp/perf-PID.map. Prints each block's share of all samples.

    bench/perf_jit_blocks.py PERF_DATA /tmp/perf-PID.map [TOP]
"""
import bisect
import collections
import subprocess
import sys


def main():
    data, map_file = sys.argv[1], sys.argv[2]
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    blocks = {}
    for line in open(map_file):
        addr, size, name = line.split()
        blocks[int(addr, 16)] = (int(size, 16), name)  # a later block wins
    starts = sorted(blocks)
    out = subprocess.run(['perf', 'script', '-i', data, '-F', 'ip,dso'],
                         capture_output=True, text=True, check=True).stdout
    counts = collections.Counter()
    total = jit = 0
    for line in out.splitlines():
        fields = line.split()
        if not fields:
            continue
        total += 1
        if 'orvik-jit' not in line:
            continue
        jit += 1
        ip = int(fields[0], 16)
        i = bisect.bisect_right(starts, ip) - 1
        if i >= 0 and ip < starts[i] + blocks[starts[i]][0]:
            counts[blocks[starts[i]][1]] += 1
        else:
            counts['(outside blocks)'] += 1
    print('samples %d, in generated code %d (%.1f%%)' % (total, jit, 100.0 * jit / max(total, 1)))
    for name, n in counts.most_common(top):
        print('%6.2f%% %s' % (100.0 * n / total, name))


if __name__ == '__main__':
    main()
