# Guest side of the RAID1-ESP trial scenarios, first boot: `partition` builds
# the mirrored ESP over both disks, two slots are staged on it (A good, B
# armed, with an initramfs that makes its kernel panic) and the A/B snippet
# becomes grub.cfg.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
A=$(disk_by_serial ESPA); B=$(disk_by_serial ESPB)
K=/lab/files/vmlinuz
I=/lab/files/probe.img
extra="quiet panic=-1 no_timer_check cryptomgr.notests vmlab.udev=0"
vl partition --wipe --esp-size +128M "$A" "$B"
check_eq "partition --wipe exits 0" 0 "$rc"
udevadm settle
md=$(readlink -f /dev/md/vorlune-esp)
check_contains "0.90 metadata" "Version : 0.90" "$(mdadm --detail "$md")"
mkdir -p /mnt/esp
check "mount the RAID1 ESP" mount -t vfat "$md" /mnt/esp
vl install --slot inactive --kernel "$K" --initramfs "$I" --boot-dir /mnt/esp --grub-dir /tmp/grub-ab \
  --cmdline "$extra" --confirm
check_eq "first A/B install exits 0" 0 "$rc"
vl install --slot inactive --promote --kernel "$K" --initramfs /lab/files/panic.img --boot-dir /mnt/esp \
  --grub-dir /tmp/grub-ab --cmdline "$extra" --confirm
check_eq "second A/B install arms B" 0 "$rc"
check_eq "the block" "vorlune_slot=A
vorlune_try=B
vorlune_try_left=1" "$(grub-editenv /mnt/esp/vorlune/vorlune.env list | LC_ALL=C sort)"
check "the A/B snippet runs" sh -c 'sh /tmp/grub-ab/10_vorlune >/results/ab.cfg'
check "unmount" umount /mnt/esp
check "stop the array" mdadm --stop "$md"
mdadm --examine "${A}2" | grep -E 'Version|Preferred Minor|UUID|Raid Level'
lab_done
