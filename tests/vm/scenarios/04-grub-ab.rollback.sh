# Guest side of the GRUB A/B scenario after the trial: the panic button.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
E=$(disk_by_serial ESP0)
mkdir -p /mnt/esp
check "mount the ESP" mount -t vfat "${E}2" /mnt/esp
vl vorlune list --boot-dir /mnt/esp
check_contains "list shows the spent trial" "trial: slot B (0 attempt(s) left)" "$out"
vl vorlune rollback --boot-dir /mnt/esp --confirm
check_eq "rollback exits 0" 0 "$rc"
check_eq "rollback output" "trial cleared: GRUB boots the known-good slot A" "$out"
vl vorlune list --boot-dir /mnt/esp
check_lacks "no trial listed" "trial:" "$out"
check_contains "A is good" "[good]" "$out"
check_eq "grub-editenv agrees" "vorlune_slot=A" "$(grub-editenv /mnt/esp/vorlune/vorlune.env list)"
check "unmount the ESP" umount /mnt/esp
lab_done
