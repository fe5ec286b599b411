#!/bin/sh
# A 1.44 MB diskette read whole by the test guest's own floppy driver
# (check floppy-read), timed on the guest's clock, against a real drive's
# 500 kbit/s (62.5 KB/s), under the translator.
#   bench/floppy_read.sh BUILD_DIR [RUNS]
# RUNS defaults to 3. ORVIK_EXE names another orvik executable.
set -eu
build=${1:?usage: floppy_read.sh BUILD_DIR [RUNS]}
runs=${2:-3}
kit=$build/tests/guest-kit/kit
[ -f "$kit/vmlinuz" ] || { echo "no guest kit in $kit (ninja guest_kit)" >&2; exit 2; }
limit=${ORVIK_GUEST_KIT_LIMIT:-600}
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    dir=$(mktemp -d /tmp/floppy-bench-XXXXXX)
    head -c 1474560 /dev/urandom >"$dir/fd.img"
    mkfifo "$dir/in"
    sleep "$limit" >"$dir/in" &
    writer=$!
    "${ORVIK_EXE:-$build/orvik}" __engine --resource-dir "$dir/res" -- \
        -machine pc-i440fx-11.1 -m 256 -kernel "$kit/vmlinuz" -initrd "$kit/initramfs.cpio.gz" \
        -append "console=ttyS0,115200 panic=-1 orvik.check=floppy-read" -serial "file:$dir/serial.txt" \
        -drive "file=$dir/fd.img,format=raw,if=none,id=fd0" -device floppy,drive=fd0,unit=0 \
        -display none -nodefaults -no-reboot -ymp stdio <"$dir/in" >"$dir/out.txt" 2>&1 &
    engine=$!
    while kill -0 "$engine" 2>/dev/null && ! grep -q ORVIK-KIT-DONE "$dir/serial.txt" 2>/dev/null; do
        sleep 0.2
    done
    kill "$engine" "$writer" 2>/dev/null || true
    wait "$engine" "$writer" 2>/dev/null || true
    bytes=$(sed -n 's/.*ORVIK-FACT fd-read-bytes=\([0-9]*\).*/\1/p' "$dir/serial.txt")
    ms=$(sed -n 's/.*ORVIK-FACT fd-read-ms=\([0-9]*\).*/\1/p' "$dir/serial.txt")
    if [ -n "$bytes" ] && [ -n "$ms" ] && [ "$ms" -gt 0 ]; then
        echo "diskette read: $bytes bytes in $ms ms: $(echo "scale=1; $bytes / $ms" | bc) KB/s," \
             "$(echo "scale=1; $bytes / $ms / 62.5" | bc)x a real drive"
    else
        echo "no figure (see $dir)"; tail -5 "$dir/serial.txt" 2>/dev/null
        continue
    fi
    rm -rf "$dir"
done
