# The RAID1-ESP trial of scenario 05 under UEFI GRUB (x86_64-efi on OVMF),
# which writes the members through the firmware's block I/O. Slot B's kernel
# panics (and resets the machine), so each GRUB run below boots until the
# lab's probe runs in the known-good slot A. Proven: with the firmware
# connecting both disks, the trial slot boots once, then the known-good slot,
# with no GRUB error; both members' blocks are byte-identical, md's check
# counts no mismatch, and two decoys attached ahead of the members (a disk
# with a complete vorlune/ tree under another file system, a byte copy of
# member A's partition) are never read, written or booted. With the
# firmware connecting only the
# disk it boots from, the trial still boots once only, and the member GRUB
# could not see keeps the armed counter.
d=$LAB_WORK
esp_offset=$((4096 * 512))
lab_image "$d/a.img" 1G
lab_image "$d/b.img" 1G
lab_probe_initrd "$d/probe.img" || exit 1
lab_panic_initrd "$d/panic.img" || exit 1
members=("virtio:ESPA:$d/a.img" "virtio:ESPB:$d/b.img")

lab_boot uefi-prep "$LAB_DIR/scenarios/05-grub-ab-raid.prep.sh" --file "$LAB_CACHE/kernel/vmlinuz:/lab/files/vmlinuz" \
  --file "$d/probe.img:/lab/files/probe.img" --file "$d/panic.img:/lab/files/panic.img" -- "${members[@]}"
rc=$?
lab_show uefi-prep
[ "$rc" -eq 0 ] || exit "$rc"
armed="vorlune_slot=A vorlune_try=B vorlune_try_left=1 "
spent="vorlune_slot=A vorlune_try=B vorlune_try_left=0 "
member_env() { lab_env "$d/$1.img" "$esp_offset" | LC_ALL=C sort | tr '\n' ' '; }
same_blocks() { cmp -s <(lab_block "$d/a.img" "$esp_offset") <(lab_block "$d/b.img" "$esp_offset"); }
lab_block "$d/a.img" "$esp_offset" >"$d/armed.env"
lab_decoy "$d/tree.img" "$d/armed.env" || exit 1
esp_mib=$(($(sgdisk -i2 "$d/a.img" | sed -n 's/^Partition size: \([0-9]*\) sectors.*/\1/p') / 2048))
lab_copy_decoy "$d/copy.img" "$d/a.img" "$esp_offset" "$esp_mib" || exit 1
md5sum "$d/tree.img" "$d/copy.img" >"$d/decoys.md5"
decoy_untouched() { md5sum --quiet -c "$d/decoys.md5"; }
host_check_eq "member A holds the armed trial" "$armed" "$(member_env a)"
decoys=("virtio:TREE:$d/tree.img" "virtio:COPY:$d/copy.img")

lab_grub_iso "$d/ab.iso" "$LAB_WORK/uefi-prep.out/ab.cfg" || exit 1
lab_grub_boot uefi-boots "$d/ab.iso" --uefi --reboot --timeout 360 "${decoys[@]}" "${members[@]}"
host_check_eq "the probe ran in the end" 0 "$?"
host_check_contains "UEFI GRUB" "grub_platform=[efi]" "$(grep -a 'lab: grub_platform=' "$d/uefi-boots.console")"
host_check_eq "GRUB read the block from member A, behind both decoys" "vlroot=[(hd2,gpt2)]" \
  "$(grep -ao 'lab: vlroot=\[[^]]*\]' "$d/uefi-boots.console" | sed 's/^lab: //' | sort -u)"
host_check_eq "the trial slot B once, then after its panic the known-good slot A" "B A" "$(lab_booted_slots uefi-boots)"
host_check_eq "the trial slot's kernel panicked once" 1 "$(grep -ac 'Kernel panic' "$d/uefi-boots.console")"
host_check_contains "the probe ran in slot A" "vorlune.slot=A" "$(cat "$d/uefi-boots.out/cmdline" 2>/dev/null)"
host_check_eq "GRUB reported no error" "" "$(lab_grub_errors uefi-boots)"
host_check_eq "member A holds the spent counter" "$spent" "$(member_env a)"
host_check_eq "member B holds the spent counter" "$spent" "$(member_env b)"
host_check "the members' blocks are byte-identical" same_blocks
host_check "the decoys are untouched" decoy_untouched

lab_boot uefi-check "$LAB_DIR/scenarios/05-grub-ab-raid.check.sh" -- "${members[@]}"
host_check_eq "md check clean, trial armed again through the array" 0 "$?"
lab_show uefi-check
host_check "the members' blocks are byte-identical" same_blocks

# Only disk A is a boot option: the firmware does not connect disk B.
lab_grub_boot uefi-one-disk "$d/ab.iso" --uefi --boot-disks 1 --reboot --timeout 360 "${members[@]}" "${decoys[@]}"
host_check_eq "one disk: the probe ran in the end" 0 "$?"
host_check_eq "one disk: the trial slot B once, then the known-good slot A" "B A" "$(lab_booted_slots uefi-one-disk)"
host_check_eq "one disk: GRUB reported no error" "" "$(lab_grub_errors uefi-one-disk)"
host_check_eq "one disk: member A holds the spent counter" "$spent" "$(member_env a)"
host_check_eq "one disk: member B, not connected, still holds the armed trial" "$armed" "$(member_env b)"
host_done
