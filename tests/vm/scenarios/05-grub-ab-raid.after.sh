# Guest side of the RAID1-ESP trial scenario, last boot: what Linux makes of
# the mirror after GRUB's boots.
. /lab/lib.sh
A=$(disk_by_serial ESPA); B=$(disk_by_serial ESPB)
check "assemble the array" mdadm --assemble /dev/md/vorlune-esp "${A}2" "${B}2"
md=$(readlink -f /dev/md/vorlune-esp)
cat /proc/mdstat
echo "finding: mdadm reports the array as: $(mdadm --detail "$md" | sed -n 's/^ *State : //p')"
mkdir -p /mnt/esp
check "mount the RAID1 ESP" mount -t vfat -o ro "$md" /mnt/esp
echo "finding: the block read through the array: $(grub-editenv /mnt/esp/vorlune/vorlune.env list | tr '\n' ' ')"
vl vorlune list --boot-dir /mnt/esp
umount /mnt/esp
name=${md#/dev/}
echo check >"/sys/block/$name/md/sync_action"
sleep 1
while [ "$(cat "/sys/block/$name/md/sync_action")" != idle ]; do sleep 1; done
echo "finding: a RAID check counts $(cat "/sys/block/$name/md/mismatch_cnt") mismatched sectors between the members"
mdadm --stop "$md" >/dev/null
lab_done
