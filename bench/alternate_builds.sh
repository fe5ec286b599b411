#!/bin/bash
# Alternates builds of a Google Benchmark program on a loaded machine and
# prints, per case and build, the median and range of bytes_per_second
# over every repetition (as printed, M/s).
#   bench/alternate_builds.sh ROUNDS FILTER BINARY...
# e.g. bench/alternate_builds.sh 3 'PlainCopy|Commit' /tmp/before/block_jobs_bench build/bench/block_jobs_bench
set -e
rounds=$1 filter=$2
shift 2
out=$(mktemp)
for r in $(seq "$rounds"); do
    for b in "$@"; do
        taskset -c 2-7 "$b" --benchmark_filter="$filter" --benchmark_repetitions=3 2>/dev/null |
            awk -v b="$b" '/^BM.*real_time / {print b, $1, $NF}' >>"$out"
    done
done
python3 - "$out" <<'PY'
import collections, re, statistics, sys
d = collections.defaultdict(list)
for line in open(sys.argv[1]):
    build, case, rate = line.split()
    m = re.match(r'bytes_per_second=([\d.]+)([kMG])/s', rate)
    if m:
        d[(case, build)].append(float(m.group(1)) * {'k': 1 / 1024, 'M': 1, 'G': 1024}[m.group(2)])
for (case, build), v in sorted(d.items()):
    v.sort()
    print(f"{case:28} {build:50} n={len(v):2} median {statistics.median(v):6.0f} range {v[0]:.0f}-{v[-1]:.0f}")
PY
rm -f "$out"
