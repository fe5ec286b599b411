#!/bin/sh
# Makes the installed Debian 12 system that bench/boot_road.py starts: a
# partitioned raw disk (GPT: a BIOS boot partition with grub's core, an EFI
# system partition with grub's EFI image, an ext4 root), built from Debian's
# packages without mounting anything. The image is kept in OUT_DIR and made
# again only when it is missing.
#
#   bench/debian_image.sh OUT_DIR
#
# Needs mmdebstrap, sfdisk, mtools, dosfstools, e2fsprogs, grub-pc-bin and
# grub-efi-amd64-bin (scripts/install-deps). The packages come from the
# host's own Debian sources.
set -eu
out=$1
disk=$out/debian12.raw
[ -s "$disk" ] && { echo "$disk"; exit 0; }
mkdir -p "$out"
work=$(mktemp -d "$out/setup.XXXXXX")
trap 'rm -rf "$work"' EXIT

sources=
for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    [ -s "$f" ] && grep -q bookworm "$f" && { sources=$f; break; }
done
[ -n "$sources" ] || { echo "no bookworm entry in the host's apt sources" >&2; exit 2; }

uuid=6b2c6e1e-61a5-4c2e-9a3c-0d0b1e5e0a77
# The installed tree is kept beside the image: making the disk again (a
# change below) does not install the packages again.
root=$out/rootfs
if [ ! -e "$out/rootfs.complete" ]; then
rm -rf "$root"
mmdebstrap --variant=minbase --mode=root \
    --include=linux-image-amd64,systemd-sysv,udev,ifupdown,initramfs-tools,kmod \
    --customize-hook='chroot "$1" passwd -d root' \
    --customize-hook='echo bench > "$1/etc/hostname"' \
    --customize-hook="echo 'UUID=$uuid / ext4 errors=remount-ro 0 1' > \"\$1/etc/fstab\"" \
    bookworm "$root" "$sources" >&2
touch "$out/rootfs.complete"
fi

kver=$(ls "$root/boot" | sed -n 's/^vmlinuz-//p' | sort -V | tail -n 1)
[ -n "$kver" ] || { echo "no kernel in the image" >&2; exit 2; }

# grub's modules where its normal mode looks for them, and the menu.
mkdir -p "$root/boot/grub"
for t in i386-pc x86_64-efi; do
    mkdir -p "$root/boot/grub/$t"
    cp /usr/lib/grub/$t/*.mod /usr/lib/grub/$t/*.lst "$root/boot/grub/$t/"
done
args="root=UUID=$uuid ro console=ttyS0,115200 earlyprintk=serial,ttyS0,115200"
cat > "$root/boot/grub/grub.cfg" <<CFG
set timeout=0
menuentry 'Debian GNU/Linux 12' {
    echo 'ORVIK-BENCH-MENU'
    linux /boot/vmlinuz-$kver $args
    initrd /boot/initrd.img-$kver
    echo 'ORVIK-BENCH-LOADED'
}
CFG
cat > "$work/early.cfg" <<CFG
serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
echo 'ORVIK-BENCH-GRUB'
set root=(hd0,gpt3)
set prefix=(hd0,gpt3)/boot/grub
CFG
mods="part_gpt ext2 normal linux serial terminal echo configfile test"
grub-mkimage -O i386-pc -o "$work/core.img" -c "$work/early.cfg" -p '(hd0,gpt3)/boot/grub' biosdisk $mods
grub-mkimage -O x86_64-efi -o "$work/bootx64.efi" -c "$work/early.cfg" -p '(hd0,gpt3)/boot/grub' $mods fat

# Layout in MiB: BIOS boot 1-2, EFI 2-34, root 34-end.
root_mib=2048
size_mib=$((34 + root_mib + 1))
truncate -s ${size_mib}M "$work/disk.raw"
sfdisk -q "$work/disk.raw" <<SFD
label: gpt
start=2048, size=2048, type=21686148-6449-6E6F-744E-656564454649, name=bios
start=4096, size=65536, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=efi
start=69632, size=$((root_mib * 2048)), type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=root
SFD

truncate -s 32M "$work/esp.img"
mkfs.vfat -F 16 -n EFI "$work/esp.img" >/dev/null
mmd -i "$work/esp.img" ::/EFI ::/EFI/BOOT
mcopy -i "$work/esp.img" "$work/bootx64.efi" ::/EFI/BOOT/BOOTX64.EFI
dd if="$work/esp.img" of="$work/disk.raw" bs=1M seek=2 conv=notrunc status=none

mke2fs -q -t ext4 -U "$uuid" -L root -E root_owner=0:0 -d "$root" "$work/root.img" ${root_mib}M
dd if="$work/root.img" of="$work/disk.raw" bs=1M seek=34 conv=notrunc,sparse status=none

# grub's BIOS boot: the boot sector's code (the partition table stays),
# pointed at core.img in the BIOS boot partition (sector 2048); core.img's
# first sector lists where the rest of it lies (the sectors after it).
core_sectors=$(( ($(stat -c %s "$work/core.img") + 511) / 512 ))
[ "$core_sectors" -le 2048 ] || { echo "core.img does not fit its partition" >&2; exit 2; }
dd if=/usr/lib/grub/i386-pc/boot.img of="$work/disk.raw" bs=440 count=1 conv=notrunc status=none
/usr/bin/python3 - "$work/disk.raw" "$work/core.img" <<'PY'
import struct, sys
disk, core = sys.argv[1], sys.argv[2]
with open(core, 'rb') as f:
    img = bytearray(f.read())
img[0x1f4:0x1fc] = struct.pack('<Q', 2049)
with open(disk, 'r+b') as f:
    f.seek(0x5c)
    f.write(struct.pack('<Q', 2048))
    f.seek(2048 * 512)
    f.write(img)
PY
mv "$work/disk.raw" "$disk"
echo "$disk"
