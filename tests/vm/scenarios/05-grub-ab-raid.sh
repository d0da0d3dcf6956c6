# The A/B trial when the ESP is the RAID1 array (0.90 metadata) that
# `partition` builds over two disks, booted by BIOS GRUB. GRUB cannot write
# through the array, so the snippet saves the spent counter through each
# member partition carrying the array's file system. Slot B's kernel panics
# (and resets the machine), so each GRUB run below boots until the lab's
# probe runs in the known-good slot A. Proven: the trial slot boots once,
# then the known-good slot, with no GRUB error; both members' blocks are
# byte-identical and md's check counts no mismatch. Two decoys are attached
# ahead of the members in every GRUB run: a disk with a complete vorlune/
# tree under another file system, and a byte copy of member A's whole
# partition (the ESP's file system UUID and the array's md superblock, but a
# partition UUID of its own); neither is read, written or booted. With one
# member's disk absent the trial still boots once, and the absent member
# keeps the armed counter; when it is back, GRUB reads the armed counter
# from it but finds the spent one on the other member: it makes no second
# attempt and writes the spent counter to both, so md's check is clean again.
d=$LAB_WORK
esp_offset=$((4096 * 512))
lab_image "$d/a.img" 1G
lab_image "$d/b.img" 1G
lab_probe_initrd "$d/probe.img" || exit 1
lab_panic_initrd "$d/panic.img" || exit 1
members=("virtio:ESPA:$d/a.img" "virtio:ESPB:$d/b.img")

lab_boot raid-prep "$LAB_DIR/scenarios/05-grub-ab-raid.prep.sh" --file "$LAB_CACHE/kernel/vmlinuz:/lab/files/vmlinuz" \
  --file "$d/probe.img:/lab/files/probe.img" --file "$d/panic.img:/lab/files/panic.img" -- "${members[@]}"
rc=$?
lab_show raid-prep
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
host_check "the members' blocks are byte-identical" same_blocks
decoys=("virtio:TREE:$d/tree.img" "virtio:COPY:$d/copy.img")
# The lab's footer: where GRUB found the block, once per GRUB run.
vlroots() { grep -ao 'lab: vlroot=\[[^]]*\]' "$d/$1.console" | sed 's/^lab: //' | sort -u; }

lab_grub_iso "$d/ab.iso" "$LAB_WORK/raid-prep.out/ab.cfg" || exit 1
lab_grub_boot raid-boots "$d/ab.iso" --reboot --timeout 300 "${decoys[@]}" "${members[@]}"
host_check_eq "the probe ran in the end" 0 "$?"
host_check_contains "BIOS GRUB" "grub_platform=[pc]" "$(grep -a 'lab: grub_platform=' "$d/raid-boots.console")"
host_check_eq "GRUB read the block from member A, behind both decoys" "vlroot=[(hd2,gpt2)]" "$(vlroots raid-boots)"
host_check_eq "the trial slot B once, then after its panic the known-good slot A" "B A" "$(lab_booted_slots raid-boots)"
host_check_eq "the trial slot's kernel panicked once" 1 "$(grep -ac 'Kernel panic' "$d/raid-boots.console")"
host_check_contains "the probe ran in slot A" "vorlune.slot=A" "$(cat "$d/raid-boots.out/cmdline" 2>/dev/null)"
host_check_eq "GRUB reported no error" "" "$(lab_grub_errors raid-boots)"
host_check_eq "member A holds the spent counter" "$spent" "$(member_env a)"
host_check_eq "member B holds the spent counter" "$spent" "$(member_env b)"
host_check "the members' blocks are byte-identical" same_blocks
host_check "the decoys are untouched" decoy_untouched

lab_boot raid-check "$LAB_DIR/scenarios/05-grub-ab-raid.check.sh" -- "${members[@]}"
host_check_eq "md check clean, trial armed again through the array" 0 "$?"
lab_show raid-check
host_check_eq "member B holds the armed trial" "$armed" "$(member_env b)"
host_check "the members' blocks are byte-identical" same_blocks

# Degraded: member A's disk is absent; GRUB assembles the array from B alone.
lab_grub_boot raid-degraded "$d/ab.iso" --reboot --timeout 300 "${decoys[@]}" "virtio:ESPB:$d/b.img"
host_check_eq "degraded: the probe ran in the end" 0 "$?"
host_check_eq "degraded: the trial slot B once, then the known-good slot A" "B A" "$(lab_booted_slots raid-degraded)"
host_check_eq "degraded: the trial slot's kernel panicked once" 1 "$(grep -ac 'Kernel panic' "$d/raid-degraded.console")"
host_check_eq "degraded: GRUB reported no error" "" "$(lab_grub_errors raid-degraded)"
host_check_eq "degraded: member B holds the spent counter" "$spent" "$(member_env b)"
host_check_eq "degraded: member A, absent, still holds the armed trial" "$armed" "$(member_env a)"
host_check_eq "degraded: GRUB read the block from member B" "vlroot=[(hd2,gpt2)]" "$(vlroots raid-degraded)"
host_check "degraded: the decoys are untouched" decoy_untouched

# Member A is back, and GRUB reads the array from it first.
lab_grub_boot raid-rejoined "$d/ab.iso" --reboot --timeout 300 "${decoys[@]}" "${members[@]}"
host_check_eq "rejoined: the probe ran" 0 "$?"
host_check_eq "rejoined: no second attempt, the known-good slot A" A "$(lab_booted_slots raid-rejoined)"
host_check_contains "rejoined: GRUB says why" "vorlune: trial of slot B already made; booting slot A" \
  "$(tr -d '\r' <"$d/raid-rejoined.console")"
host_check_eq "rejoined: GRUB reported no error" "" "$(lab_grub_errors raid-rejoined)"
host_check_eq "rejoined: member A holds the spent counter" "$spent" "$(member_env a)"
host_check "rejoined: the members' blocks are byte-identical" same_blocks
host_check "rejoined: the decoys are untouched" decoy_untouched

lab_boot raid-final "$LAB_DIR/scenarios/05-grub-ab-raid.check.sh" -- "${members[@]}"
host_check_eq "rejoined: md check clean" 0 "$?"
lab_show raid-final
host_done
