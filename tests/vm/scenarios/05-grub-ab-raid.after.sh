# Guest side of the RAID1-ESP trial scenario, last boot: what Linux makes of
# the mirror after GRUB's boots.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
udevadm settle
# udev's rules assemble the array on their own; assemble it where they did not.
md=$(awk '/^md/ {print $1; exit}' /proc/mdstat)
[ -n "$md" ] || { mdadm --assemble --scan >/dev/null 2>&1; md=$(awk '/^md/ {print $1; exit}' /proc/mdstat); }
check "the array is assembled" test -n "$md"
cat /proc/mdstat
echo "finding: Linux assembles /dev/$md, state: $(mdadm --detail "/dev/$md" | sed -n 's/^ *State : //p')"
mkdir -p /mnt/esp
check "mount the RAID1 ESP" mount -t vfat -o ro "/dev/$md" /mnt/esp
echo "finding: the block read through the array: $(grub-editenv /mnt/esp/vorlune/vorlune.env list | tr '\n' ' ')"
vl vorlune list --boot-dir /mnt/esp
umount /mnt/esp
echo check >"/sys/block/$md/md/sync_action"
i=0
while [ "$(cat "/sys/block/$md/md/sync_action")" != idle ] && [ "$i" -lt 300 ]; do sleep 1; i=$((i + 1)); done
echo "finding: a RAID check counts $(cat "/sys/block/$md/md/mismatch_cnt") mismatched sectors between the members"
mdadm --stop "/dev/$md" >/dev/null
lab_done
