#!/bin/sh
# Guest fio on a raw disk behind each storage adapter against host fio on
# the same image files, in one run:
#   bench/storage_fio.sh BUILD_DIR [RUNTIME_S [DISK_MIB [SET]]]
# Boots the test guest's initramfs with fio (kit/initramfs-fio.cpio.gz,
# `ninja guest_kit`) once on pc-q35-11.1 with a disk behind AHCI,
# virtio-blk-pci, virtio-scsi-pci, nvme, lsi53c895a, megasas, pvscsi,
# usb-storage on yavo-xhci and on usb-ehci, mptsas1068, am53c974, dc390
# and ufs (one ufs-lu), once on pc-i440fx-11.1 with a
# PIIX IDE disk, and once more there with libata.dma=0 (PIO). The check
# fio-bench runs per disk 1 MiB sequential reads and writes at depth 8 and
# 4 KiB random reads at depth 32 (direct I/O, libaio, RUNTIME_S seconds
# each, 3 by default); then the host's fio runs the same jobs on the same
# files, and a table of guest/host ratios follows, then one of each
# adapter's guest figures as a share of virtio-scsi's (virtio-blk's too:
# the virtio-scsi to virtio-blk ratio) in the same boot. Disks are DISK_MIB
# (64) MiB of random bytes, opened with cache=none.
# Under the translator always; under the hypervisor accelerator ("whpx",
# /dev/kvm) too, or a line saying why not. The host's fio is `fio` on the
# PATH or else the kit cache's (the same Debian package, unpacked).
# ORVIK_EXE names another orvik executable.
# SET "iommu" instead runs the IOMMU comparison: pc-q35-11.1 with an AHCI
# and an NVMe disk, booted with "intel-iommu" (intremap on) once with
# intel_iommu=on and once with intel_iommu=off, then with "amd-iommu"
# (intremap and dma-remap on) once translated and once with
# amd_iommu=off; it prints each job's figures with the IOMMU on and off
# and their ratio (no host pass).
# SET "usb" boots only pc-q35-11.1 with the two usb-storage disks (on
# yavo-xhci and on usb-ehci) and runs the host pass on their images.
# SET "kicks" boots pc-q35-11.1 with only the virtio-blk-pci disk, runs the
# 4 KiB random reads at depth 32 alone and counts the queue kicks the
# engine took (the notify register's writes: its event notifier set in
# memory_region_dispatch_write_eventfds, the transport's handler when it
# has none) and the interrupts it sent (virtio_irq) with perf's uprobes on
# the orvik executable (its debug information), attached once the guest
# says ORVIK-KIT-READY: kicks and interrupts per request (requests = IOPS x
# RUNTIME_S; the driver's probing is in the counts too). Needs perf and
# root.
set -eu
build=${1:?usage: storage_fio.sh BUILD_DIR [RUNTIME_S [DISK_MIB [SET]]]}
runtime=${2:-3}
mib=${3:-64}
set_name=${4:-adapters}
kit=$build/tests/guest-kit/kit
initrd=$kit/initramfs-fio.cpio.gz
[ -f "$initrd" ] || { echo "no $initrd (ninja guest_kit; see guest-kit-cache/tools.unavailable)" >&2; exit 2; }
limit=${ORVIK_GUEST_KIT_LIMIT:-900}

if command -v fio >/dev/null 2>&1; then
    hostfio=fio
else
    tools=$(cd "$build/guest-kit-cache/tools" && pwd)
    hostfio=$tools/usr/bin/fio
    [ -x "$hostfio" ] || { echo "no fio on the host nor in $tools" >&2; exit 2; }
    LD_LIBRARY_PATH=$(find "$tools/usr/lib/x86_64-linux-gnu" "$tools/lib/x86_64-linux-gnu" -type d 2>/dev/null | tr '\n' ':')
    export LD_LIBRARY_PATH
fi

dir=$(mktemp -d /tmp/storage-fio-XXXXXX)
trap 'rm -rf "$dir"' EXIT

# The jobs of checks/fio-bench: name, rw, block size, depth.
JOBS="seqread:read:1M:8 seqwrite:write:1M:8 randread:randread:4k:32"

# boot ACCEL LABEL MACHINE APPEND DISKS ENGINE_ARGS...: one boot; DISKS is
# the check's orvik.fio-disks= list; the ORVIK-FIO lines go to
# $dir/LABEL.fio as "name job bw_kib iops".
boot() {
    accel=$1 label=$2 machine=$3 append=$4 disks=$5
    shift 5
    rm -f "$dir/in"
    mkfifo "$dir/in"
    sleep "$limit" >"$dir/in" &
    writer=$!
    start=$(date +%s.%N)
    "${ORVIK_EXE:-$build/orvik}" __engine --resource-dir "$dir/res-$label" -- \
        -machine "$machine" -accel "$accel" -m 1024 -kernel "$kit/vmlinuz" -initrd "$initrd" \
        -append "console=ttyS0,115200 panic=-1 orvik.check=fio-bench orvik.fio-disks=$disks orvik.fio-runtime=$runtime $append" \
        -serial "file:$dir/$label.serial" -display none -nodefaults -no-reboot "$@" -ymp stdio \
        <"$dir/in" >"$dir/$label.out" 2>&1 &
    engine=$!
    if [ -n "${count_events:-}" ]; then
        # Attached once the guest runs: perf counts the threads there are
        # then (the vCPU's among them), not those started later.
        while kill -0 "$engine" 2>/dev/null && ! grep -q ORVIK-KIT-READY "$dir/$label.serial" 2>/dev/null; do
            sleep 0.2
        done
        perf stat -x, -e "$count_events" -p "$engine" -o "$dir/$label.perf" &
        counter=$!
    fi
    while kill -0 "$engine" 2>/dev/null && ! grep -q ORVIK-KIT-DONE "$dir/$label.serial" 2>/dev/null; do
        sleep 1
    done
    kill "$engine" "$writer" 2>/dev/null || true
    wait "$engine" "$writer" 2>/dev/null || true
    if [ -n "${count_events:-}" ]; then
        wait "$counter" || true
    fi
    echo "$label: $(echo "$(date +%s.%N) - $start" | bc | cut -c1-6) s for the boot"
    grep -a "ORVIK-KIT-ERROR" "$dir/$label.serial" || true
    grep -q ORVIK-KIT-DONE "$dir/$label.serial" || { echo "$label: no ORVIK-KIT-DONE"; tail -5 "$dir/$label.serial" "$dir/$label.out"; }
    tr -d '\r' <"$dir/$label.serial" |
        sed -n 's/.*ORVIK-FIO name=\([^ ]*\) dev=[^ ]* job=\([^ ]*\) bw_kib=\([^ ]*\) iops=\([^ ]*\).*/\1 \2 \3 \4/p' \
            >"$dir/$label.fio"
}

drive() { # NAME: the -drive option of disk NAME
    echo "file=$dir/$1.img,if=none,id=d-$1,format=raw,cache=none"
}

if [ "$set_name" = iommu ]; then
    for name in ahci nvme; do
        head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/$name.img"
    done
    disks() {
        echo -drive "$(drive ahci)" -device ide-hd,bus=ide.0,drive=d-ahci \
            -drive "$(drive nvme)" -device nvme,serial=BENCH,drive=d-nvme,addr=05.0
    }
    # shellcheck disable=SC2046 # the paths hold no blanks (mktemp)
    {
        boot tcg vtd-on pc-q35-11.1 "intel_iommu=on" "ahci@1f.2,nvme@05.0" -device intel-iommu,intremap=on $(disks)
        boot tcg vtd-off pc-q35-11.1 "intel_iommu=off" "ahci@1f.2,nvme@05.0" -device intel-iommu,intremap=on $(disks)
        boot tcg amdvi-on pc-q35-11.1 "" "ahci@1f.2,nvme@05.0" -device amd-iommu,intremap=on,dma-remap=on $(disks)
        boot tcg amdvi-off pc-q35-11.1 "amd_iommu=off" "ahci@1f.2,nvme@05.0" \
            -device amd-iommu,intremap=on,dma-remap=on $(disks)
    }
    echo
    echo "host load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
    printf '%-6s %-6s %-9s %10s %10s %10s %10s %8s\n' iommu disk job on_MB/s off_MB/s on_IOPS off_IOPS ratio
    for unit in vtd amdvi; do
        while read -r name job bw iops; do
            set -- $(awk -v n="$name" -v j="$job" '$1 == n && $2 == j { print $3, $4 }' "$dir/$unit-off.fio")
            obw=${1:-0} oiops=${2:-0}
            awk -v u="$unit" -v n="$name" -v j="$job" -v b="$bw" -v i="$iops" -v ob="$obw" -v oi="$oiops" 'BEGIN {
                r = j == "randread" ? (oi > 0 ? i / oi : 0) : (ob > 0 ? b / ob : 0)
                printf "%-6s %-6s %-9s %10.1f %10.1f %10.0f %10.0f %7.1f%%\n", u, n, j, b / 1024, ob / 1024, i, oi, 100 * r
            }'
        done <"$dir/$unit-on.fio"
    done
    exit 0
fi

if [ "$set_name" = kicks ]; then
    exe=$(readlink -f "${ORVIK_EXE:-$build/orvik}")
    command -v perf >/dev/null 2>&1 || { echo "kicks: no perf on this host" >&2; exit 2; }
    perf probe -q -d 'orvikfio:*' 2>/dev/null || true
    perf probe -q -x "$exe" -a 'orvikfio:kick=virtio_queue_notify' -a 'orvikfio:irq=virtio_irq' \
        -a 'orvikfio:fdkick=memory_region_dispatch_write_eventfds:10' ||
        { echo "kicks: perf cannot place uprobes in $exe (root and tracefs needed)" >&2; exit 2; }
    trap 'perf probe -q -d "orvikfio:*" 2>/dev/null; rm -rf "$dir"' EXIT
    head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/virtio-blk.img"
    count_events=orvikfio:kick,orvikfio:fdkick,orvikfio:irq
    boot tcg kicks pc-q35-11.1 "orvik.fio-jobs=randread:randread:4k:32" "virtio-blk@03.0" \
        -drive "$(drive virtio-blk)" -device virtio-blk-pci,drive=d-virtio-blk,addr=03.0
    iops=$(awk '$1 == "virtio-blk" && $2 == "randread" { print $4 }' "$dir/kicks.fio")
    kicks=$(awk -F, '$3 == "orvikfio:kick" || $3 == "orvikfio:fdkick" { n += $1 } END { print n }' "$dir/kicks.perf")
    irqs=$(awk -F, '$3 == "orvikfio:irq" { print $1 }' "$dir/kicks.perf")
    echo "host load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
    awk -v i="${iops:-0}" -v t="$runtime" -v k="${kicks:-0}" -v q="${irqs:-0}" 'BEGIN {
        n = i * t
        printf "virtio-blk randread 4k depth 32: %.0f IOPS, about %.0f requests, %d kicks, %d interrupts: ", i, n, k, q
        if (n > 0) printf "%.3f kicks + %.3f interrupts = %.3f per request\n", k / n, q / n, (k + q) / n
        else print "no requests"
    }'
    exit 0
fi

Q35_DISKS="ahci@1f.2,virtio-blk@03.0,virtio-scsi@04.0,nvme@05.0,lsi@06.0,megasas@07.0,pvscsi@08.0,xhci-usb@09.0,ehci-usb@0a.0"
Q35_DISKS="$Q35_DISKS,mptsas@0b.0,am53c974@0c.0,dc390@0d.0,ufs@0e.0"
PIIX_DISKS="piix@01.1"
NAMES="ahci virtio-blk virtio-scsi nvme lsi megasas pvscsi xhci-usb ehci-usb mptsas am53c974 dc390 ufs piix"
if [ "$set_name" = usb ]; then
    Q35_DISKS="xhci-usb@09.0,ehci-usb@0a.0"
    NAMES="xhci-usb ehci-usb"
fi
for name in $NAMES; do
    head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/$name.img"
done

q35_args() {
    if [ "$set_name" = usb ]; then
        echo -device yavo-xhci,id=xh,addr=09.0 -drive "$(drive xhci-usb)" -device usb-storage,bus=xh.0,drive=d-xhci-usb \
            -device usb-ehci,id=eh,addr=0a.0 -drive "$(drive ehci-usb)" -device usb-storage,bus=eh.0,drive=d-ehci-usb
        return
    fi
    echo -drive "$(drive ahci)" -device ide-hd,bus=ide.0,drive=d-ahci \
        -drive "$(drive virtio-blk)" -device virtio-blk-pci,drive=d-virtio-blk,addr=03.0 \
        -device virtio-scsi-pci,id=vs,addr=04.0 -drive "$(drive virtio-scsi)" -device scsi-hd,bus=vs.0,drive=d-virtio-scsi \
        -drive "$(drive nvme)" -device nvme,serial=BENCH,drive=d-nvme,addr=05.0 \
        -device lsi53c895a,id=lsi,addr=06.0 -drive "$(drive lsi)" -device scsi-hd,bus=lsi.0,drive=d-lsi \
        -device megasas,id=mr,addr=07.0 -drive "$(drive megasas)" -device scsi-hd,bus=mr.0,drive=d-megasas \
        -device pvscsi,id=pv,addr=08.0 -drive "$(drive pvscsi)" -device scsi-hd,bus=pv.0,drive=d-pvscsi \
        -device yavo-xhci,id=xh,addr=09.0 -drive "$(drive xhci-usb)" -device usb-storage,bus=xh.0,drive=d-xhci-usb \
        -device usb-ehci,id=eh,addr=0a.0 -drive "$(drive ehci-usb)" -device usb-storage,bus=eh.0,drive=d-ehci-usb \
        -device mptsas1068,id=mpt,addr=0b.0 -drive "$(drive mptsas)" -device scsi-hd,bus=mpt.0,drive=d-mptsas \
        -device am53c974,id=am,addr=0c.0 -drive "$(drive am53c974)" -device scsi-hd,bus=am.0,drive=d-am53c974 \
        -device dc390,id=dc,addr=0d.0 -drive "$(drive dc390)" -device scsi-hd,bus=dc.0,drive=d-dc390 \
        -device ufs,id=ufs0,addr=0e.0 -drive "$(drive ufs)" -device ufs-lu,lun=0,drive=d-ufs
}

labels=
for accel in tcg whpx; do
    if [ "$accel" = whpx ] && { ! [ -w /dev/kvm ] || ! grep -qwE 'vmx|svm' /proc/cpuinfo; }; then
        # Without hardware virtualization the host's KVM emulates the
        # guest's kernel: a boot would take hours.
        echo "whpx: skipped (no writable /dev/kvm with hardware virtualization on this host)"
        continue
    fi
    # shellcheck disable=SC2046 # the paths hold no blanks (mktemp)
    boot "$accel" "$accel-q35" pc-q35-11.1 "usbcore.autosuspend=-1" "$Q35_DISKS" $(q35_args)
    labels="$labels $accel-q35"
    [ "$set_name" = usb ] && continue
    boot "$accel" "$accel-piix" pc-i440fx-11.1 "" "$PIIX_DISKS" -drive "$(drive piix)" -device ide-hd,bus=ide.0,drive=d-piix
    boot "$accel" "$accel-piix-pio" pc-i440fx-11.1 "libata.dma=0" "$(echo "$PIIX_DISKS" | sed 's/piix@/piix-pio@/')" \
        -drive "$(drive piix)" -device ide-hd,bus=ide.0,drive=d-piix
    labels="$labels $accel-piix $accel-piix-pio"
done

# The host's fio on every image, the same jobs.
: >"$dir/host.fio"
for name in $NAMES; do
    for job in $JOBS; do
        set -- $(echo "$job" | tr ':' ' ')
        case "$2" in write) f=48,49 ;; *) f=7,8 ;; esac
        "$hostfio" --name="$name-$1" --filename="$dir/$name.img" --rw="$2" --bs="$3" --iodepth="$4" --direct=1 \
            --ioengine=libaio --runtime="$runtime" --time_based --norandommap --randrepeat=0 --thread \
            --output-format=terse 2>/dev/null | head -n 1 |
            awk -F';' -v n="$name" -v j="$1" -v f="$f" 'BEGIN { split(f, k, ",") } { print n, j, $(k[1]), $(k[2]) }' \
                >>"$dir/host.fio"
    done
done

echo
echo "host load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
printf '%-6s %-12s %-9s %10s %10s %10s %10s %8s\n' accel adapter job guest_MB/s host_MB/s guest_IOPS host_IOPS ratio
for label in $labels; do
    accel=${label%%-*}
    while read -r name job bw iops; do
        image=${name%-pio}
        set -- $(awk -v n="$image" -v j="$job" '$1 == n && $2 == j { print $3, $4 }' "$dir/host.fio")
        hbw=${1:-0} hiops=${2:-0}
        awk -v a="$accel" -v n="$name" -v j="$job" -v b="$bw" -v i="$iops" -v hb="$hbw" -v hi="$hiops" 'BEGIN {
            r = j == "randread" ? (hi > 0 ? i / hi : 0) : (hb > 0 ? b / hb : 0)
            printf "%-6s %-12s %-9s %10.1f %10.1f %10.0f %10.0f %7.1f%%\n", a, n, j, b / 1024, hb / 1024, i, hi, 100 * r
        }'
    done <"$dir/$label.fio"
done

# Each adapter's guest figure as a share of virtio-scsi's in the same boot
# (bandwidth for the sequential jobs, IOPS for the random one).
for label in $labels; do
    case "$label" in *-q35) ;; *) continue ;; esac
    grep -q '^virtio-scsi ' "$dir/$label.fio" || continue
    echo
    printf '%-6s %-12s %-9s %14s\n' "${label%%-*}" adapter job of_virtio-scsi
    awk '{ v[$1 " " $2] = $2 == "randread" ? $4 : $3; order[NR] = $1 " " $2 }
        END {
            for (k = 1; k <= NR; k++) {
                split(order[k], p, " ")
                s = v["virtio-scsi " p[2]]
                printf "       %-12s %-9s %13.1f%%\n", p[1], p[2], (s > 0 ? 100 * v[order[k]] / s : 0)
            }
        }' "$dir/$label.fio"
done
