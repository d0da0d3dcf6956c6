# The A/B trial when the ESP is the RAID1 array (0.90 metadata) that
# `partition` builds over two disks. This scenario reports what GRUB does
# there: which device `search` picks, whether `save_env` succeeds, how many
# times the trial slot boots and whether the fallback happens. It fails only
# when a guest misbehaves, not on the protocol's outcome.
d=$LAB_WORK
esp_offset=$((4096 * 512))
lab_image "$d/a.img" 1G
lab_image "$d/b.img" 1G
lab_probe_initrd "$d/probe.img" || exit 1
disks=("virtio:ESPA:$d/a.img" "virtio:ESPB:$d/b.img")

lab_boot raid-prep "$LAB_DIR/scenarios/05-grub-ab-raid.prep.sh" \
  --file "$LAB_CACHE/kernel/vmlinuz:/lab/files/vmlinuz" --file "$d/probe.img:/lab/files/probe.img" -- "${disks[@]}"
rc=$?
lab_show raid-prep
[ "$rc" -eq 0 ] || exit "$rc"
member_env() { lab_env "$d/$1.img" "$esp_offset" | LC_ALL=C sort | tr '\n' ' '; }
echo "before: member A [$(member_env a)] member B [$(member_env b)]"

lab_grub_iso "$d/ab.iso" "$LAB_WORK/raid-prep.out/ab.cfg" || exit 1
trial_boots=0
findings=()
for n in 1 2 3; do
  lab_grub_boot "raid-boot$n" "$d/ab.iso" "${disks[@]}"
  host_check_eq "boot $n: the probe ran" 0 "$?"
  cmdline=$(cat "$LAB_WORK/raid-boot$n.out/cmdline" 2>/dev/null)
  slot=$(printf '%s' "$cmdline" | sed -n 's/.*vorlune\.slot=\([AB]\).*/\1/p')
  [ "$slot" = B ] && trial_boots=$((trial_boots + 1))
  vlroot=$(grep -ao 'vlroot=\[[^]]*\]' "$LAB_WORK/raid-boot$n.console" | head -1)
  errors=$(grep -ao 'error: .*' "$LAB_WORK/raid-boot$n.console" | tr -d '\r' | sort -u | tr '\n' ';')
  findings+=("boot $n: $vlroot booted slot ${slot:-?}; GRUB errors: ${errors:-none}; member A [$(member_env a)] member B [$(member_env b)]")
done
devices=$(grep -a -A1 'lab: devices:' "$LAB_WORK/raid-boot1.console" | tail -1 | tr -d '\r')

lab_boot raid-after "$LAB_DIR/scenarios/05-grub-ab-raid.after.sh" -- "${disks[@]}"
host_check_eq "the array assembles afterwards" 0 "$?"
lab_show raid-after

echo "findings (GRUB and the A/B snippet on the RAID1 ESP):"
echo "  GRUB's devices: $devices"
printf '  %s\n' "${findings[@]}"
echo "  the trial slot B booted $trial_boots time(s) in 3 boots"
if [ "$trial_boots" -eq 1 ]; then echo "  the fallback to slot A happened"; else echo "  the fallback to slot A did NOT happen as intended"; fi
grep -a '^finding:' "$LAB_WORK/raid-after.out/guest.log" | sed 's/^finding:/  linux:/'
host_done
