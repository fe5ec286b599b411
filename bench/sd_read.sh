#!/bin/sh
# Guest sequential reads of SD cards behind sdhci-pci through ADMA2, SDMA
# and PIO against the host reading the same image files:
#   bench/sd_read.sh BUILD_DIR [CARD_MIB [RUNS]]
# Each run boots the test guest (check sd-read-bench) once on pc-q35-11.1
# with three sdhci-pci functions whose "capareg" offers ADMA2 (00:10.0),
# only SDMA (00:11.0) and neither (00:12.0: PIO through the buffer data
# port), each with an sd-card of CARD_MIB (32) MiB of random bytes opened
# with cache=none (ORVIK_SD_CACHE names another cache mode: the card reads
# its image one 512-byte block at a time, so the host's page cache
# matters); the guest reads each card whole with direct I/O in
# 1 MiB requests (a second pass timed on its clock), then the host reads
# each image with dd and direct I/O in 1 MiB blocks. RUNS defaults to 1.
# Under the translator. ORVIK_EXE names another orvik executable.
set -eu
build=${1:?usage: sd_read.sh BUILD_DIR [CARD_MIB [RUNS]]}
mib=${2:-32}
runs=${3:-1}
kit=$build/tests/guest-kit/kit
[ -f "$kit/vmlinuz" ] || { echo "no guest kit in $kit (ninja guest_kit)" >&2; exit 2; }
limit=${ORVIK_GUEST_KIT_LIMIT:-900}
dir=$(mktemp -d /tmp/sd-read-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
# The controllers: PCI slot, capabilities, the mode the driver should pick.
CONTROLLERS="10:0x057834B4:ADMA 11:0x056034B4:DMA 12:0x052034B4:PIO"

now_ms() {
    echo $(($(date +%s%N) / 1000000))
}

printf '%-4s %-4s %10s %10s %8s\n' run mode guest_MB/s host_MB/s ratio
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    set --
    for c in $CONTROLLERS; do
        slot=${c%%:*}
        capa=${c#*:}
        capa=${capa%:*}
        head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/sd$slot.img"
        set -- "$@" -drive "file=$dir/sd$slot.img,format=raw,if=none,id=sd$slot,cache=${ORVIK_SD_CACHE:-none}" \
            -device "sdhci-pci,id=h$slot,addr=$slot.0,capareg=$capa" -device "sd-card,drive=sd$slot,bus=h$slot.0"
    done
    sync
    rm -f "$dir/in"
    mkfifo "$dir/in"
    sleep "$limit" >"$dir/in" &
    writer=$!
    "${ORVIK_EXE:-$build/orvik}" __engine --resource-dir "$dir/res" -- \
        -machine pc-q35-11.1 -m 256 -kernel "$kit/vmlinuz" -initrd "$kit/initramfs.cpio.gz" \
        -append "console=ttyS0,115200 panic=-1 orvik.check=sd-read-bench orvik.sd=3" \
        -serial "file:$dir/serial.txt" -display none -nodefaults -no-reboot "$@" -ymp stdio \
        <"$dir/in" >"$dir/out.txt" 2>&1 &
    engine=$!
    while kill -0 "$engine" 2>/dev/null && ! grep -q ORVIK-KIT-DONE "$dir/serial.txt" 2>/dev/null; do
        sleep 1
    done
    kill "$engine" "$writer" 2>/dev/null || true
    wait "$engine" "$writer" 2>/dev/null || true
    grep -a ORVIK-KIT-ERROR "$dir/serial.txt" || true
    grep -q ORVIK-KIT-DONE "$dir/serial.txt" || { echo "no ORVIK-KIT-DONE"; tail -5 "$dir/serial.txt" "$dir/out.txt"; }
    tr -d '\r' <"$dir/serial.txt" >"$dir/facts.txt"
    fact() {
        sed -n "s/^ORVIK-FACT $1=//p" "$dir/facts.txt" | head -n 1
    }
    for c in $CONTROLLERS; do
        slot=${c%%:*}
        want=${c##*:}
        name=""
        for n in 0 1 2; do
            [ "$(fact "sd-bench-mmcblk$n-pci")" = "0000:00:$slot.0" ] && name=mmcblk$n
        done
        if [ -z "$name" ]; then
            echo "$i    $want: no card at 00:$slot.0"
            continue
        fi
        mode=$(fact "sd-bench-$name-mode")
        [ "$mode" = "$want" ] || echo "00:$slot.0: the driver uses '$mode', not $want"
        bytes=$(fact "sd-bench-$name-bytes")
        ms=$(fact "sd-bench-$name-ms")
        t0=$(now_ms)
        dd if="$dir/sd$slot.img" of=/dev/null bs=1M iflag=direct 2>/dev/null
        t1=$(now_ms)
        awk -v r="$i" -v m="$want" -v b="${bytes:-0}" -v g="${ms:-0}" -v h="$((t1 - t0))" -v s="$((mib * 1048576))" 'BEGIN {
            gr = g > 0 ? b / g / 1000 : 0
            hr = h > 0 ? s / h / 1000 : 0
            printf "%-4s %-4s %10.2f %10.1f %7.3f%%\n", r, m, gr, hr, (hr > 0 ? 100 * gr / hr : 0)
        }'
    done
done
echo "host load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
