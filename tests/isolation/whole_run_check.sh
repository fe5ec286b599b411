#!/bin/sh
# Runs a test program whose tests each need a fresh process: whole, shuffled
# with three seeds and in six shards. Each run must pass, and the shards
# together must run every test exactly once.
set -u
prog="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; cat "$tmp/out" 2>/dev/null; exit 1; }

"$prog" > "$tmp/out" 2>&1 || fail "the whole run failed"
grep -q "8 tests ran, each in a process of its own" "$tmp/out" || fail "the whole run did not run the 8 tests"
for seed in 1 77 4242; do
  "$prog" --gtest_shuffle --gtest_random_seed=$seed > "$tmp/out" 2>&1 || fail "the run shuffled with seed $seed failed"
  grep -q "shuffled with seed $seed" "$tmp/out" || fail "seed $seed was not used"
done
: > "$tmp/ran"
i=0
while [ $i -lt 6 ]; do
  GTEST_TOTAL_SHARDS=6 GTEST_SHARD_INDEX=$i "$prog" > "$tmp/out" 2>&1 || fail "shard $i failed"
  grep '^\[ RUN      \]' "$tmp/out" | sed 's/^\[ RUN      \] //' >> "$tmp/ran"
  i=$((i + 1))
done
[ "$(sort "$tmp/ran" | uniq | wc -l)" -eq 8 ] || fail "the shards did not run all 8 tests"
[ "$(wc -l < "$tmp/ran")" -eq 8 ] || fail "the shards ran a test twice"
# In one process the same tests fail: what the check stands on is real.
if ORVIK_TEST_ONE_PROCESS=1 "$prog" > "$tmp/out" 2>&1; then
  fail "the tests passed in one process; they no longer detect a shared process"
fi
echo "whole, shuffled and sharded runs passed"
