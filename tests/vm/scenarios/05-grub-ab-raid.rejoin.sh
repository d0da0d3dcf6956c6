# Guest side of the RAID1-ESP trial scenarios after a boot in which GRUB saw
# one member only: with both members back, md counts the sectors where the
# unseen one still holds the armed counter, and a `vorlune rollback` written
# through the array makes the members equal again.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
md=$(md_array)
check "the array is assembled" test -n "$md"
check_contains "both members are active" "Active Devices : 2" "$(mdadm --detail "/dev/$md")"
mismatches=$(md_mismatches "$md")
echo "md check after the boot that saw one member: $mismatches mismatched sectors"
check "md check: the member GRUB did not see differs" test "$mismatches" -gt 0
mkdir -p /mnt/esp
check "mount the RAID1 ESP" mount -t vfat "/dev/$md" /mnt/esp
vl vorlune rollback --boot-dir /mnt/esp --confirm
check_eq "rollback exits 0" 0 "$rc"
check_eq "rollback output" "trial cleared: GRUB boots the known-good slot A" "$out"
check "unmount" umount /mnt/esp
check_eq "md check after the rollback: the members are equal" 0 "$(md_mismatches "$md")"
check "stop the array" mdadm --stop "/dev/$md"
lab_done
