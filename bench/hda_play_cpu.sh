#!/bin/sh
# Processor time of the engine's threads while the test guest plays through
# HD Audio (tests/guest-kit, check `sound-play`), under the translator.
#   bench/hda_play_cpu.sh BUILD_DIR [SECONDS [RUNS]]
# The guest plays SECONDS (10) of a tone into `-audiodev none` (ORVIK_AUDIODEV
# gives another definition, e.g. "wav,id=a0,path=/tmp/x.wav"). Between the
# guest's facts play-start and play-end, each run prints the wall time and
# every thread's share of a core from /proc/PID/task/TID/schedstat (run time
# in nanoseconds) and the main loop thread's sleeps (voluntary context
# switches) a second; the main loop thread is the one whose id is the
# process's.
# ORVIK_EXE names another orvik executable (to compare two builds over the
# kit of BUILD_DIR); ORVIK_PERF=FILE records the main thread with
# `perf record -g` (or ORVIK_PERF_ARGS) into FILE.RUN during the playback.
set -eu
build=${1:?usage: hda_play_cpu.sh BUILD_DIR [SECONDS [RUNS]]}
secs=${2:-10}
runs=${3:-3}
kit=$build/tests/guest-kit/kit
[ -f "$kit/vmlinuz" ] || { echo "no guest kit in $kit (ninja guest_kit)" >&2; exit 2; }
limit=${ORVIK_GUEST_KIT_LIMIT:-300}
audiodev=${ORVIK_AUDIODEV:-none,id=a0}

# Run time (ns) and voluntary context switches (sleeps) of every thread:
# "tid comm ns switches" lines.
threads() {
    for t in /proc/"$1"/task/*; do
        printf '%s %s %s %s\n' "${t##*/}" "$(cat "$t/comm" 2>/dev/null | tr ' ' _)" \
            "$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0)" \
            "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)"
    done
}

wait_serial() {
    while kill -0 "$engine" 2>/dev/null; do
        grep -q "$1" "$dir/serial.txt" 2>/dev/null && return 0
        sleep 0.02
    done
    return 1
}

i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    dir=$(mktemp -d /tmp/hda-play-bench-XXXXXX)
    mkfifo "$dir/in"
    sleep "$limit" >"$dir/in" &
    writer=$!
    "${ORVIK_EXE:-$build/orvik}" __engine --resource-dir "$dir/res" -- \
        -machine pc-i440fx-11.1 -kernel "$kit/vmlinuz" -initrd "$kit/initramfs.cpio.gz" \
        -append "console=ttyS0,115200 panic=-1 orvik.check=sound-play orvik.playseconds=$secs" \
        -serial "file:$dir/serial.txt" -display none -nodefaults -no-reboot \
        -audiodev "$audiodev" -device intel-hda -device hda-duplex,audiodev=a0 \
        -ymp stdio <"$dir/in" >"$dir/out.txt" 2>&1 &
    engine=$!
    if wait_serial "play-start=ok"; then
        threads "$engine" >"$dir/t0"
        t0=$(date +%s.%N)
        perf=
        if [ -n "${ORVIK_PERF:-}" ]; then
            perf record ${ORVIK_PERF_ARGS:--g} -t "$engine" -o "$ORVIK_PERF.$i" 2>"$dir/perf.txt" &
            perf=$!
        fi
        if wait_serial "play-end=ok"; then
            threads "$engine" >"$dir/t1"
            t1=$(date +%s.%N)
            [ -z "$perf" ] || { kill -INT "$perf"; wait "$perf" || true; }
            wall=$(echo "$t1 - $t0" | bc)
            printf 'run %d: %.2f s of playback;' "$i" "$wall"
            sort "$dir/t0" >"$dir/s0"; sort "$dir/t1" >"$dir/s1"
            join "$dir/s0" "$dir/s1" | awk -v w="$wall" -v pid="$engine" '
                { d = ($6 - $3) / 1e9 / w * 100
                  if ($1 == pid) printf " main %.2f%% (%d sleeps/s)", d, ($7 - $4) / w
                  else if (d >= 0.05) printf " %s %.2f%%", $2, d }
                END { print "" }'
        else
            echo "run $i: no play-end (see $dir)"
        fi
    else
        echo "run $i: no play-start (see $dir)"; tail -5 "$dir/serial.txt" "$dir/out.txt" 2>/dev/null || true
    fi
    kill "$engine" "$writer" 2>/dev/null || true
    wait "$engine" "$writer" 2>/dev/null || true
    grep -q "ORVIK-KIT-ERROR" "$dir/serial.txt" 2>/dev/null && grep "ORVIK-KIT-ERROR" "$dir/serial.txt"
    rm -rf "$dir"
done
