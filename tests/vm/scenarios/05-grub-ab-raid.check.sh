# Guest side of the RAID1-ESP trial scenarios after the trial and the
# fallback: md's check finds the members equal, Linux reads the spent trial
# through the array, and `vorlune promote` arms the trial again (written
# through the array, as every change from Linux is).
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
md=$(md_array)
check "the array is assembled" test -n "$md"
check_contains "both members are active" "Active Devices : 2" "$(mdadm --detail "/dev/$md")"
check_eq "md check: the members are equal" 0 "$(md_mismatches "$md")"
mkdir -p /mnt/esp
check "mount the RAID1 ESP" mount -t vfat "/dev/$md" /mnt/esp
vl vorlune list --boot-dir /mnt/esp
check_contains "Linux reads the spent trial through the array" "trial: slot B (0 attempt(s) left)" "$out"
vl vorlune promote B --boot-dir /mnt/esp --confirm
check_eq "promote exits 0" 0 "$rc"
check_eq "promote arms B" "trial armed: next boot tries slot B (1 attempt(s)), reverting to slot A on failure" "$out"
check "unmount" umount /mnt/esp
check_eq "md check after the promote: the members are equal" 0 "$(md_mismatches "$md")"
check "stop the array" mdadm --stop "/dev/$md"
lab_done
