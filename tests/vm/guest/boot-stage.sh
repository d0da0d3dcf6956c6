#!/bin/sh
# The lab's boot stage (rdinit of a lab initramfs that carries the ZFS
# archive), in the part of the real one: it assembles the RAID1 ESP, reads the
# keyfile container's payload, opens each crypt partition as
# /dev/mapper/sn-SERIAL (by the ESP's lab-crypttab, else by the partitions'
# names crypt-SERIAL), imports the pool from /dev/mapper and picks the boot
# environment: the one /esp/vorlune/once.next names, once (the marker is
# removed before the environment is started, so that a boot that fails falls
# back to the pool's bootfs on the next), or else the pool's bootfs. It mounts
# that environment as the new root, brings this boot's /lab to its /run/lab
# (a tmpfs: nothing of the lab is written into the environment) and starts
# the environment's own /sbin/init.
#
# Each boot appends one line to stage.log in the results, which accumulate
# over the boots of one QEMU run: the results disk holds the tar of all of
# them, read back and rewritten here (and by the root's hook at the end of
# its work), so that a boot that never gets that far still left its line.
# Should a step fail, the stage logs why and powers the machine off.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/udev /results /esp-stage /newroot
. /lab/lib.sh
. /lab/zfs/zfs.sh

results_dev=
# save_results: writes /results as a tar onto the results disk.
save_results() {
  [ -n "$results_dev" ] && (cd /results && tar -cf "$results_dev" .) && sync
}
say() {
  echo "stage: $(cut -d" " -f1 /proc/uptime) s: $*"
  echo "$*" >>/results/stage.log
}
give_up() {
  say "FAILED: $*"
  save_results
  poweroff -f
}

modprobe -a $(cat /lab-modules) 2>/dev/null
for s in /sys/block/*/serial; do
  [ -r "$s" ] && [ "$(cat "$s")" = results ] && results_dev=/dev/$(basename "$(dirname "$s")")
done
[ -n "$results_dev" ] && tar -xf "$results_dev" -C /results 2>/dev/null
boot=$(($(cat /results/stage.log 2>/dev/null | grep -c .) + 1))
zfs_load || give_up "the ZFS modules do not load"
/usr/lib/systemd/systemd-udevd --daemon --resolve-names=never 2>/dev/null
udevadm trigger --action=add --type=subsystems
udevadm trigger --action=add --type=devices
udevadm settle --timeout=60
mdadm --assemble --scan >/dev/null 2>&1
udevadm settle
esp=
for d in /dev/md*; do
  [ -b "$d" ] && [ "$(blkid -o value -s LABEL "$d")" = VORLUNE-ESP ] && esp=$d && break
done
[ -n "$esp" ] || give_up "no RAID1 ESP labelled VORLUNE-ESP"
mount -t vfat "$esp" /esp-stage || give_up "cannot mount the ESP"

once=
if [ -f /esp-stage/vorlune/once.next ]; then
  once=$(sed -n 's/^be=//p' /esp-stage/vorlune/once.next | head -1)
  rm -f /esp-stage/vorlune/once.next
  sync
fi
cryptsetup open --key-file /lab/files/passphrase /esp-stage/vorlune/keyfile.luks stage-kf ||
  give_up "cannot open the keyfile container"
dd if=/dev/mapper/stage-kf of=/run/payload bs=32 count=1 2>/dev/null
cryptsetup close stage-kf
if [ -f /esp-stage/vorlune/lab-crypttab ]; then
  while read -r serial part; do
    disk=$(disk_by_serial "$serial") || give_up "no disk with serial $serial"
    case "$disk" in *nvme* | *mmcblk* | *loop*) dev=${disk}p$part ;; *) dev=$disk$part ;; esac
    cryptsetup open --key-file /run/payload --keyfile-size 32 "$dev" "sn-$serial" ||
      give_up "cannot open $dev as sn-$serial"
  done </esp-stage/vorlune/lab-crypttab
else
  # Without the lab's list: every partition named crypt-SERIAL, as
  # `partition` names them.
  for dev in /dev/disk/by-partlabel/crypt-*; do
    [ -e "$dev" ] || give_up "no partition named crypt-*"
    serial=${dev##*/crypt-}
    cryptsetup open --key-file /run/payload --keyfile-size 32 "$dev" "sn-$serial" ||
      give_up "cannot open $dev as sn-$serial"
  done
fi
rm -f /run/payload
umount /esp-stage

zpool import -N -d /dev/mapper rpool || give_up "zpool import -d /dev/mapper rpool failed"
bootfs=$(zpool get -H -o value bootfs rpool)
if [ -n "$once" ]; then
  be=$once how="once.next (removed)"
else
  be=$bootfs how="bootfs"
fi
mount -t zfs -o zfsutil "$be" /newroot || give_up "boot $boot: cannot mount $be"
mount -t tmpfs -o mode=0755 tmpfs /newroot/run || give_up "cannot mount a tmpfs at $be's /run"
mkdir -p /newroot/run/lab
cp -a /lab/. /newroot/run/lab/
say "boot $boot: $be by $how; bootfs $bootfs"
save_results
mkdir -p /newroot/run/lab/results
cp -a /results/. /newroot/run/lab/results/
echo "$results_dev" >/newroot/run/lab/results-dev
echo "$boot" >/newroot/run/lab/boot
udevadm control --exit
umount /run /sys /proc 2>/dev/null
umount -l /dev 2>/dev/null
exec switch_root /newroot /sbin/init
