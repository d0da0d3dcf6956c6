# vmlab: bench-only
# Cost against file size: `install --slot inactive --confirm` of a 64 MiB
# kernel and initramfs pair (16 + 48 MiB) onto a RAID1 ESP laid out as
# `partition` lays it, beside `cp` of the same files onto the same file
# system followed by `sync` (both write and flush the same bytes). Figures only: `make bench`
# holds them against their goal and reports MiB/s.
#
# Environment: VMLAB_BENCH_FILE_ROUNDS runs of each command (default 7);
# VMLAB_BENCH_OUT a directory that receives the figures (files.txt).
d=$LAB_WORK
rounds=${VMLAB_BENCH_FILE_ROUNDS:-7}
lab_image "$d/a.img" 1G
lab_image "$d/b.img" 1G
lab_boot files "$LAB_DIR/scenarios/22-scale-files-bench.guest.sh" --timeout 1200 \
  --file "$LAB_DIR/guest/bench.sh:/lab/bench.sh" --append "vmlab.rounds=$rounds" \
  -- "virtio:ESPA:$d/a.img" "scsi:ESPB:$d/b.img"
rc=$?
lab_show files
rm -f "$d/a.img" "$d/b.img"
[ "$rc" -eq 0 ] || exit 1
if [ -n "${VMLAB_BENCH_OUT:-}" ]; then
  mkdir -p "$VMLAB_BENCH_OUT"
  cp "$LAB_WORK/files.out/bench.txt" "$VMLAB_BENCH_OUT/files.txt"
fi
exit 0
