#!/bin/sh
# The second boot's first program (rdinit), in the part of a boot stage: it
# assembles the RAID1 ESP, reads the keyfile container's payload, opens each
# crypt partition as /dev/mapper/sn-SERIAL, imports the pool from
# /dev/mapper, mounts the pool's bootfs and switches into it; the lab's usual
# /init then runs there, from the ZFS root, with this boot's /lab. Its log
# goes to the results as stage.log. Should any step fail, the usual /init
# runs from the initramfs instead, and the scenario's first check fails.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/udev /results /esp-stage /newroot
log=/results/stage.log
say() { echo "stage: $(cut -d" " -f1 /proc/uptime) s: $*" | tee -a "$log"; }
# give_up WHY: hands over to the usual /init inside the initramfs.
give_up() {
  say "FAILED: $*"
  udevadm control --exit 2>/dev/null
  umount /esp-stage 2>/dev/null
  umount /run /dev /sys /proc 2>/dev/null
  exec /init
}
. /lab/lib.sh
. /lab/zfs/zfs.sh

modprobe -a $(cat /lab-modules) 2>/dev/null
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
say "ESP array $esp ($(grep -o 'raid1 .*' /proc/mdstat | head -1))"
mount -t vfat -o ro "$esp" /esp-stage || give_up "cannot mount the ESP"

cryptsetup open --key-file /lab/files/passphrase /esp-stage/vorlune/keyfile.luks stage-kf ||
  give_up "cannot open the keyfile container"
dd if=/dev/mapper/stage-kf of=/run/payload bs=32 count=1 2>/dev/null
cryptsetup close stage-kf
while read -r serial part; do
  disk=$(disk_by_serial "$serial") || give_up "no disk with serial $serial"
  case "$disk" in *nvme* | *mmcblk* | *loop*) dev=${disk}p$part ;; *) dev=$disk$part ;; esac
  cryptsetup open --key-file /run/payload --keyfile-size 32 "$dev" "sn-$serial" ||
    give_up "cannot open $dev as sn-$serial"
  say "opened $dev as /dev/mapper/sn-$serial"
done </esp-stage/vorlune/lab-crypttab
rm -f /run/payload
umount /esp-stage

zpool import -N -d /dev/mapper rpool 2>>"$log" || give_up "zpool import -d /dev/mapper rpool failed"
bootfs=$(zpool get -H -o value bootfs rpool)
say "imported rpool; bootfs $bootfs"
mount -t zfs -o zfsutil "$bootfs" /newroot 2>>"$log" || give_up "cannot mount $bootfs"
cp -a /lab/. /newroot/lab/ || give_up "cannot copy this boot's /lab into $bootfs"
say "switching into $bootfs"
mkdir -p /newroot/results
cp "$log" /newroot/results/stage.log
udevadm control --exit
umount /run /sys /proc 2>/dev/null
umount -l /dev 2>/dev/null
exec switch_root /newroot /init
