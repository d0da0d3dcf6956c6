# Guest side of the file-size scale: the mirrored ESP, a first install that
# makes slot A the known-good one, then the staging of the inactive slot B
# measured beside cp and sync of the same files.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/bench.sh
A=$(disk_by_serial ESPA); B=$(disk_by_serial ESPB)
vl partition --wipe --esp-size +256M "$A" "$B"
check_eq "partition --wipe exits 0" 0 "$rc"
udevadm settle
md=$(readlink -f /dev/md/vorlune-esp)
mkdir -p /mnt/esp
check "mount the RAID1 ESP" mount -t vfat "$md" /mnt/esp
check "a 16 MiB kernel" dd if=/dev/urandom of=/tmp/vmlinuz bs=1M count=16 status=none
check "a 48 MiB initramfs" dd if=/dev/urandom of=/tmp/initramfs.img bs=1M count=48 status=none
install="$VL install --slot inactive --kernel /tmp/vmlinuz --initramfs /tmp/initramfs.img --boot-dir /mnt/esp --grub-dir /tmp/grub --confirm"
vl $install
check_eq "the first install exits 0" 0 "$rc"
vl $install
check_eq "the second install exits 0" 0 "$rc"
check "slot B holds the initramfs" cmp /tmp/initramfs.img /mnt/esp/vorlune/B/initramfs.img
check "slot B holds the kernel" cmp /tmp/vmlinuz /mnt/esp/vorlune/B/vmlinuz
mkdir -p /mnt/esp/peer
printf '#!/bin/sh\ncp /tmp/vmlinuz /tmp/initramfs.img /mnt/esp/peer/ && exec sync\n' >/tmp/cp-sync
chmod 0755 /tmp/cp-sync
figures 64 install "$install" cp-sync /tmp/cp-sync
check "cp left the same bytes" cmp /tmp/initramfs.img /mnt/esp/peer/initramfs.img
check "no staging file is left" sh -c '! ls /mnt/esp/vorlune/B | grep -q vltmp'
check "unmount" umount /mnt/esp
lab_done
