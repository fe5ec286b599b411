#!/bin/bash
# Alternates builds of a Google Benchmark program on a loaded machine and
# prints, per case and build, the median and range of a rate counter over
# every repetition (bytes_per_second unless -c names another; as printed,
# in M, that is M/s for a rate). The counter is found wherever it stands on
# the line, so labels printed after it do not matter.
#   bench/alternate_builds.sh [-c COUNTER] ROUNDS FILTER BINARY...
# e.g. bench/alternate_builds.sh 3 'PlainCopy|Commit' /tmp/before/block_jobs_bench build/bench/block_jobs_bench
set -e
counter=bytes_per_second
if [ "$1" = -c ]; then
    counter=$2
    shift 2
fi
rounds=$1 filter=$2
shift 2
out=$(mktemp)
for r in $(seq "$rounds"); do
    for b in "$@"; do
        taskset -c 2-7 "$b" --benchmark_filter="$filter" --benchmark_repetitions=3 2>/dev/null |
            awk -v b="$b" -v c="$counter=" \
                '/^BM.*real_time / {for (i = 2; i <= NF; i++) if (index($i, c) == 1) {print b, $1, $i; break}}' >>"$out"
    done
done
/usr/bin/python3 - "$out" "$counter" <<'PY'
import collections, re, statistics, sys
counter = sys.argv[2]
# Google Benchmark prints byte rates with binary prefixes, other counters
# with decimal ones.
k = 1024 if counter.startswith('bytes') else 1000
scale = {'': 1 / k**2, 'k': 1 / k, 'M': 1, 'G': k, 'T': k**2}
d = collections.defaultdict(list)
for line in open(sys.argv[1]):
    build, case, field = line.split()
    m = re.fullmatch(re.escape(counter) + r'=([\d.]+(?:e[+-]?\d+)?)([kMGT]?)(?:/s)?', field)
    if m:
        d[(case, build)].append(float(m.group(1)) * scale[m.group(2)])
for (case, build), v in sorted(d.items()):
    v.sort()
    print(f"{case:28} {build:50} n={len(v):2} median {statistics.median(v):6.0f} range {v[0]:.0f}-{v[-1]:.0f}")
PY
rm -f "$out"
