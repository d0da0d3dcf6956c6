# vmlab: bench-only
# Cost against the number of disks: one guest with 64 disks (56 on
# virtio-scsi, 4 virtio-blk, 4 NVMe), each with the three-partition layout
# and every other one with a LUKS header on its third partition. The guest
# measures `disk discover` and `disk scan-luks` beside `lsblk -dno NAME,SERIAL`
# and `blkid` (each peer also with vorlune-install's memory lock), then
# unplugs disks of every bus the way hot-unplug does and measures again at 32
# and at 8. At 64 it also times a `partition` dry run over 24 disks and a
# `topology plan` over all 64 serials. Figures only: `make bench`
# (scripts/bench.sh) holds them against their goals.
#
# Environment: VMLAB_BENCH_ROUNDS runs of each command per point (default
# 15); VMLAB_BENCH_OUT a directory that receives the figures (disks.txt).
d=$LAB_WORK
rounds=${VMLAB_BENCH_ROUNDS:-15}

# One disk image with the layout `partition` lays (BIOS boot, ESP, crypt),
# and one more with a LUKS2 header in the crypt partition; every disk is a
# sparse copy of one of them with GUIDs and partition names of its own.
lab_image "$d/plain.img" 64M
sgdisk --new=1:1M:+1M --typecode=1:EF02 --change-name=1:bios-boot \
  --new=2:0:+16M --typecode=2:EF00 --new=3:0:0 --typecode=3:8309 "$d/plain.img" >/dev/null ||
  { lab_log "sgdisk failed on the template"; exit 1; }
first=$(sgdisk -i 3 "$d/plain.img" | sed -n 's/^First sector: \([0-9]*\).*/\1/p')
printf '%s' 'lab bench key' >"$d/key"
lab_image "$d/luks.hdr" 20M
cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 \
  --key-file "$d/key" "$d/luks.hdr" >/dev/null || { lab_log "cryptsetup failed on the template"; exit 1; }
cp --sparse=always "$d/plain.img" "$d/luks.img"
dd if="$d/luks.hdr" of="$d/luks.img" bs=512 seek="$first" conv=notrunc,sparse status=none
rm -f "$d/luks.hdr"

specs=()
# disk BUS SERIAL INDEX: one disk image, LUKS when INDEX is even.
disk() {
  local img=$d/disk-$2.img
  if [ $(($3 % 2)) -eq 0 ]; then cp --sparse=always "$d/luks.img" "$img"; else cp --sparse=always "$d/plain.img" "$img"; fi
  sgdisk --randomize-guids --change-name=2:"esp-$2" --change-name=3:"crypt-$2" "$img" >/dev/null
  specs+=("$1:$2:$img")
}
i=0
for n in $(seq -w 1 4); do disk virtio "SV$n" $i; i=$((i + 1)); done
for n in $(seq -w 1 4); do disk nvme "SN$n" $i; i=$((i + 1)); done
for n in $(seq -w 1 56); do disk scsi "SS$n" $i; i=$((i + 1)); done
rm -f "$d/plain.img" "$d/luks.img"

lab_boot disks "$LAB_DIR/scenarios/20-scale-disks-bench.guest.sh" --timeout 3600 \
  --file "$LAB_DIR/guest/bench.sh:/lab/bench.sh" --append "vmlab.rounds=$rounds" -- "${specs[@]}"
rc=$?
lab_show disks
rm -f "$d"/disk-*.img
[ "$rc" -eq 0 ] || exit 1
if [ -n "${VMLAB_BENCH_OUT:-}" ]; then
  mkdir -p "$VMLAB_BENCH_OUT"
  cp "$LAB_WORK/disks.out/bench.txt" "$VMLAB_BENCH_OUT/disks.txt"
fi
exit 0
