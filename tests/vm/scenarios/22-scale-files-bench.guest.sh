# Guest side of the file-size scale: a mirrored ESP, a first install that
# makes slot A the known-good one, then the staging of the inactive slot B
# measured beside cp and sync of the same files.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/bench.sh
A=$(disk_by_serial ESPA); B=$(disk_by_serial ESPB)
# The layout `partition` lays, built with the tools themselves: the bench
# measures the install, not the partitioning. The ESP holds both slots, the
# staged copies of a slot's new files and the peer's copy at once.
for dev in "$A" "$B"; do
  check "the layout on $dev" sgdisk --new=1:1M:+1M --typecode=1:EF02 --new=2:0:+512M --typecode=2:EF00 \
    --new=3:0:0 --typecode=3:8309 "$dev"
done
udevadm settle
check "the RAID1 array of both ESPs" mdadm --create /dev/md/bench-esp --metadata=0.90 --level=1 \
  --raid-devices=2 --run "${A}2" "${B}2"
udevadm settle
md=$(awk '/^md/ { print "/dev/" $1; exit }' /proc/mdstat)
check "a FAT32 on it" mkfs.vfat -F32 -n VORLUNE-ESP "$md"
mkdir -p /mnt/esp
check "mount the RAID1 ESP" mount -t vfat "$md" /mnt/esp
check "a 16 MiB kernel" dd if=/dev/urandom of=/tmp/vmlinuz bs=1M count=16 status=none
check "a 48 MiB initramfs" dd if=/dev/urandom of=/tmp/initramfs.img bs=1M count=48 status=none
install="install --slot inactive --kernel /tmp/vmlinuz --initramfs /tmp/initramfs.img --boot-dir /mnt/esp --grub-dir /tmp/grub --confirm"
vl $install
check_eq "the first install exits 0" 0 "$rc"
vl $install
check_eq "the second install exits 0" 0 "$rc"
check "slot B holds the initramfs" cmp /tmp/initramfs.img /mnt/esp/vorlune/B/initramfs.img
check "slot B holds the kernel" cmp /tmp/vmlinuz /mnt/esp/vorlune/B/vmlinuz
mkdir -p /mnt/esp/peer
printf '#!/bin/sh\ncp /tmp/vmlinuz /tmp/initramfs.img /mnt/esp/peer/ && exec sync\n' >/tmp/cp-sync
chmod 0755 /tmp/cp-sync
figures 64 install "$VL $install" cp-sync /tmp/cp-sync
check "cp left the same bytes" cmp /tmp/initramfs.img /mnt/esp/peer/initramfs.img
check "no staging file is left" sh -c '! ls /mnt/esp/vorlune/B | grep -q vltmp'
check "unmount" umount /mnt/esp
lab_done
