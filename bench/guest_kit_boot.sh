#!/bin/sh
# Wall time from starting the engine to ORVIK-KIT-READY on the test guest's
# serial port (tests/guest-kit), under the translator.
#   bench/guest_kit_boot.sh BUILD_DIR [MACHINE [RUNS]]
# MACHINE defaults to pc-i440fx-11.1, RUNS to 3; prints per run the wall
# time and the engine's processor time when the marker appeared.
# ORVIK_EXE names another orvik executable to run (to compare two builds
# over the kit of BUILD_DIR).
set -eu
build=${1:?usage: guest_kit_boot.sh BUILD_DIR [MACHINE [RUNS]]}
machine=${2:-pc-i440fx-11.1}
runs=${3:-3}
kit=$build/tests/guest-kit/kit
[ -f "$kit/vmlinuz" ] || { echo "no guest kit in $kit (ninja guest_kit)" >&2; exit 2; }
limit=${ORVIK_GUEST_KIT_LIMIT:-300}
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    dir=$(mktemp -d /tmp/guest-kit-bench-XXXXXX)
    start=$(date +%s.%N)
    # The engine's protocol input stays open (a sleeping writer) until the end.
    mkfifo "$dir/in"
    sleep "$limit" >"$dir/in" &
    writer=$!
    "${ORVIK_EXE:-$build/orvik}" __engine --resource-dir "$dir/res" -- \
        -machine "$machine" -kernel "$kit/vmlinuz" -initrd "$kit/initramfs.cpio.gz" \
        -append "console=ttyS0,115200 panic=-1" -serial "file:$dir/serial.txt" \
        -display none -nodefaults -no-reboot -ymp stdio <"$dir/in" >"$dir/out.txt" 2>&1 &
    engine=$!
    end=
    while kill -0 "$engine" 2>/dev/null; do
        if grep -q ORVIK-KIT-READY "$dir/serial.txt" 2>/dev/null; then
            end=$(date +%s.%N)
            # The engine's processor time (user + system) so far: steadier
            # than the wall time on a shared machine.
            cpu=$(awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$engine/stat")
            break
        fi
        sleep 0.05
    done
    kill "$engine" "$writer" 2>/dev/null || true
    wait "$engine" "$writer" 2>/dev/null || true
    if [ -n "$end" ]; then
        echo "$machine boot to ORVIK-KIT-READY: $(echo "$end - $start" | bc) s cpu $cpu s"
    else
        echo "$machine: no ORVIK-KIT-READY (see $dir)"; tail -5 "$dir/serial.txt" "$dir/out.txt" 2>/dev/null
    fi
    rm -rf "$dir"
done
