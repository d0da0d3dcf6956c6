# GRUB runs the A/B snippet for real. A Linux guest stages two slots on a
# FAT ESP (`install --slot inactive`, then `--promote`) and turns the
# snippets into grub.cfg files; GRUB then boots the disk. While the disk
# refuses writes, GRUB cannot save the spent counter, so it must boot the
# known-good slot and leave the trial armed. Then the first boot must run
# the trial slot and save the spent counter. The trial slot's
# kernel panics and resets the machine, and the next boot must run the
# known-good slot without a hand at the menu. Two decoys are attached ahead
# of the ESP in every GRUB run: a disk with a complete vorlune/ tree under
# another file system (its block names slot B good and A on trial), and a
# byte copy of the ESP partition (same file system UUID, another partition
# UUID). Neither is read, written or booted. After `vorlune rollback
# --confirm` the trial is gone. The single-slot `install` boots its own menu
# entry.
d=$LAB_WORK
esp_offset=$((4096 * 512))
lab_image "$d/esp.img" 1G
lab_probe_initrd "$d/probe.img" || exit 1
lab_panic_initrd "$d/panic.img" || exit 1
files=(--file "$LAB_CACHE/kernel/vmlinuz:/lab/files/vmlinuz" --file "$d/probe.img:/lab/files/probe.img"
  --file "$d/panic.img:/lab/files/panic.img")

lab_boot ab-prep "$LAB_DIR/scenarios/04-grub-ab.prep.sh" "${files[@]}" -- "virtio:ESP0:$d/esp.img"
rc=$?
lab_show ab-prep
[ "$rc" -eq 0 ] || exit "$rc"
env_sorted() { lab_env "$d/esp.img" "$esp_offset" | LC_ALL=C sort | tr '\n' ' '; }
host_check_eq "block before the first boot" "vorlune_slot=A vorlune_try=B vorlune_try_left=1 " "$(env_sorted)"

grub-editenv "$d/decoy.env" create && grub-editenv "$d/decoy.env" set vorlune_slot=B vorlune_try=A vorlune_try_left=1
lab_decoy "$d/tree.img" "$d/decoy.env" || exit 1
lab_copy_decoy "$d/copy.img" "$d/esp.img" "$esp_offset" 512 || exit 1
md5sum "$d/tree.img" "$d/copy.img" >"$d/decoys.md5"
decoys_untouched() { md5sum --quiet -c "$d/decoys.md5"; }
decoys=("virtio:TREE:$d/tree.img" "virtio:COPY:$d/copy.img")

lab_grub_iso "$d/ab.iso" "$LAB_WORK/ab-prep.out/ab.cfg" || exit 1
lab_grub_boot ab-readonly "$d/ab.iso" "${decoys[@]}" "virtio-ro:ESP0:$d/esp.img"
host_check_eq "read-only ESP: the probe ran" 0 "$?"
host_check_eq "read-only ESP: GRUB boots the known-good slot A" A "$(lab_booted_slots ab-readonly)"
host_check_contains "read-only ESP: GRUB says why" "vorlune: trial of slot B skipped (counter not saved); booting slot A" \
  "$(tr -d '\r' <"$d/ab-readonly.console")"
host_check_eq "read-only ESP: the trial stays armed" "vorlune_slot=A vorlune_try=B vorlune_try_left=1 " "$(env_sorted)"
host_check "read-only ESP: the decoys are untouched" decoys_untouched

lab_grub_boot ab-boots "$d/ab.iso" --reboot --timeout 300 "${decoys[@]}" "virtio:ESP0:$d/esp.img"
host_check_eq "the probe ran in the end" 0 "$?"
host_check_eq "the trial slot B once, then after its panic the known-good slot A" "B A" "$(lab_booted_slots ab-boots)"
host_check_eq "the trial slot's kernel panicked once" 1 "$(grep -ac 'Kernel panic' "$d/ab-boots.console")"
cmdline=$(cat "$LAB_WORK/ab-boots.out/cmdline" 2>/dev/null)
host_check_contains "the probe ran in slot A" "vorlune.slot=A" "$cmdline"
host_check_contains "the snippet's command line" "vorlune.mode=boot vorlune.config=/etc/vorlune/host.conf" "$cmdline"
host_check_eq "the first boot saved the spent counter" "vorlune_slot=A vorlune_try=B vorlune_try_left=0 " "$(env_sorted)"
host_check_eq "GRUB reported no error" "" "$(lab_grub_errors ab-boots)"
host_check_eq "GRUB read the block from the ESP, behind both decoys" "vlroot=[(hd2,gpt2)]" \
  "$(grep -ao 'lab: vlroot=\[[^]]*\]' "$d/ab-boots.console" | sed 's/^lab: //' | sort -u)"
host_check "the decoys are untouched" decoys_untouched

lab_boot ab-rollback "$LAB_DIR/scenarios/04-grub-ab.rollback.sh" -- "virtio:ESP0:$d/esp.img"
host_check_eq "rollback guest passed" 0 "$?"
lab_show ab-rollback
host_check_eq "after rollback only the known-good slot is left" "vorlune_slot=A " "$(env_sorted)"

lab_grub_iso "$d/single.iso" "$LAB_WORK/ab-prep.out/single.cfg" || exit 1
lab_grub_boot single-boot "$d/single.iso" "virtio:ESP0:$d/esp.img"
host_check_eq "single-slot boot: the probe ran" 0 "$?"
cmdline=$(cat "$LAB_WORK/single-boot.out/cmdline" 2>/dev/null)
host_check_contains "single-slot entry boots /boot/vorlune-vmlinuz" "BOOT_IMAGE=/boot/vorlune-vmlinuz" "$cmdline"
host_check_contains "single-slot entry: the snippet's command line" "vorlune.mode=boot vorlune.config=/etc/vorlune/host.conf vorlune.debug=0" "$cmdline"
host_check_lacks "single-slot entry carries no slot key" "vorlune.slot=" "$cmdline"
host_done
