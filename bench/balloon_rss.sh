#!/bin/sh
# How much of the memory a guest puts in the balloon the host gets back:
#   bench/balloon_rss.sh BUILD_DIR [RAM_MIB [FILL_MIB]]
# Boots the test guest (`ninja guest_kit`) on pc-i440fx-11.1 under the
# translator with RAM_MIB (512) MiB and a virtio-balloon-pci; the check
# "balloon" writes and deletes FILL_MIB MiB (by default all its free memory
# but 24 MiB) in a tmpfs of the guest, so that its free memory is
# resident on the host, and says
# ORVIK-BALLOON-READY. The engine's resident set (VmRSS) is read then; the
# balloon is set to half the RAM, and once the guest's MemTotal has dropped
# and its statistics came (ORVIK-BALLOON-STATS) the resident set is read
# again. Prints both, the ballooned MiB and the share of them returned.
# ORVIK_EXE names another orvik executable.
set -eu
build=${1:?usage: balloon_rss.sh BUILD_DIR [RAM_MIB [FILL_MIB]]}
ram=${2:-512}
fill=${3:-free}
half=$((ram / 2))
kit=$build/tests/guest-kit/kit
[ -f "$kit/initramfs.cpio.gz" ] || { echo "no $kit/initramfs.cpio.gz (ninja guest_kit)" >&2; exit 2; }
limit=${ORVIK_GUEST_KIT_LIMIT:-600}

dir=$(mktemp -d /tmp/balloon-rss-XXXXXX)
engine=
cleanup() {
    if [ -n "$engine" ]; then
        kill "$engine" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/in"
"${ORVIK_EXE:-$build/orvik}" __engine --resource-dir "$dir/res" -- \
    -machine pc-i440fx-11.1 -accel tcg -m "$ram" -kernel "$kit/vmlinuz" -initrd "$kit/initramfs.cpio.gz" \
    -append "console=ttyS0,115200 panic=-1 orvik.check=balloon orvik.balloon-mib=$half orvik.balloon-fill=$fill" \
    -serial "file:$dir/serial" -display none -nodefaults -no-reboot \
    -device virtio-balloon-pci,id=balloon0,vectors=4 -ymp stdio <"$dir/in" >"$dir/out" 2>&1 &
engine=$!
exec 3>"$dir/in"

# wait_serial TEXT: until the serial port shows TEXT (or the engine ended).
wait_serial() {
    waited=0
    until grep -qa "$1" "$dir/serial" 2>/dev/null; do
        kill -0 "$engine" 2>/dev/null || { echo "the engine ended before $1" >&2; tail -5 "$dir/serial" "$dir/out" >&2; exit 1; }
        [ $waited -lt $((limit * 10)) ] || { echo "no $1 in $limit s" >&2; exit 1; }
        sleep 0.1
        waited=$((waited + 1))
    done
}
rss_kib() {
    sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$engine/status"
}

wait_serial ORVIK-BALLOON-READY
rss_before=$(rss_kib)
echo '{"execute": "ymp_capabilities"}' >&3
echo '{"execute": "yom-set", "arguments": {"path": "/machine/peripheral/balloon0", "property": "guest-stats-polling-interval", "value": 1}}' >&3
echo "{\"execute\": \"balloon\", \"arguments\": {\"value\": $((half * 1048576))}}" >&3
wait_serial ORVIK-BALLOON-STATS
rss_after=$(rss_kib)
echo "{\"execute\": \"balloon\", \"arguments\": {\"value\": $((ram * 1048576))}}" >&3
wait_serial ORVIK-KIT-DONE
exec 3>&-
wait "$engine" || true
engine=
grep -a "ORVIK-KIT-ERROR" "$dir/serial" || true
tr -d '\r' <"$dir/serial" | grep -a "ORVIK-FACT balloon-" || true
awk -v b="$rss_before" -v a="$rss_after" -v m="$half" 'BEGIN {
    printf "engine VmRSS before %.1f MiB, after inflating %.1f MiB: %.1f MiB of %d MiB ballooned returned (%.1f%%)\n",
        b / 1024, a / 1024, (b - a) / 1024, m, 100 * (b - a) / 1024 / m
}'
