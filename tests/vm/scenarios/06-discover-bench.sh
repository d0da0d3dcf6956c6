# `disk discover` against `lsblk -dno NAME,SERIAL` with 4 and with 24 disks
# (the results disk counts as one), reported as ratios. The 24-disk guest
# then unplugs two disks of each bus at a time (SCSI delete, PCI remove) and
# measures again at 18, 12 and 6, so that the growth is measured on one
# machine with the same mix of buses. The figures are printed only: a
# shared host's timings decide no test. `make bench` (scripts/bench.sh) reads
# them and holds them against their goals.
#
# Environment: VMLAB_BENCH_ROUNDS runs of each command per point (default 15);
# VMLAB_BENCH_OUT a directory that receives each guest's bench.txt.
d=$LAB_WORK
rounds=${VMLAB_BENCH_ROUNDS:-15}
specs4=() specs24=()
for i in 1 2 3; do lab_image "$d/s4-$i.img" 64M; done
specs4=("virtio:BV1:$d/s4-1.img" "scsi:BS1:$d/s4-2.img" "nvme:BN1:$d/s4-3.img")
for i in $(seq 1 7); do lab_image "$d/v$i.img" 64M; specs24+=("virtio:BV$i:$d/v$i.img"); done
for i in $(seq 1 8); do lab_image "$d/s$i.img" 64M; specs24+=("scsi:BS$i:$d/s$i.img"); done
for i in $(seq 1 8); do lab_image "$d/n$i.img" 64M; specs24+=("nvme:BN$i:$d/n$i.img"); done

lab_boot bench4 "$LAB_DIR/scenarios/06-discover-bench.guest.sh" \
  --append "vmlab.bench=4 vmlab.rounds=$rounds" -- "${specs4[@]}"
rc4=$?
lab_show bench4
lab_boot bench24 "$LAB_DIR/scenarios/06-discover-bench.guest.sh" \
  --append "vmlab.bench=24 vmlab.rounds=$rounds" -- "${specs24[@]}"
rc24=$?
lab_show bench24
[ "$rc4" -eq 0 ] && [ "$rc24" -eq 0 ] || exit 1
if [ -n "${VMLAB_BENCH_OUT:-}" ]; then
  mkdir -p "$VMLAB_BENCH_OUT"
  cp "$LAB_WORK/bench4.out/bench.txt" "$VMLAB_BENCH_OUT/bench4.txt"
  cp "$LAB_WORK/bench24.out/bench.txt" "$VMLAB_BENCH_OUT/bench24.txt"
fi

# point FILE N: "discover_median discover_min lsblk_median lsblk_min" with N disks.
point() { awk -v n="$2" '$1 == "point" && $2 == n {print $3, $4, $5, $6}' "$1"; }
read -r d4 d4m l4 l4m < <(point "$LAB_WORK/bench4.out/bench.txt" 4)
read -r d24 d24m l24 l24m < <(point "$LAB_WORK/bench24.out/bench.txt" 24)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "benchmark: wall time of one run in microseconds, median (fastest) of $rounds rounds"
printf '  %2s disks: discover %8d (%8d)  lsblk %8d (%8d)  ratio %s (%s)\n' 4 "$d4" "$d4m" "$l4" "$l4m" "$(ratio "$d4" "$l4")" "$(ratio "$d4m" "$l4m")"
printf '  %2s disks: discover %8d (%8d)  lsblk %8d (%8d)  ratio %s (%s)\n' 24 "$d24" "$d24m" "$l24" "$l24m" "$(ratio "$d24" "$l24")" "$(ratio "$d24m" "$l24m")"
printf '  growth 4 -> 24 disks: discover x%s (x%s), lsblk x%s (x%s)\n' \
  "$(ratio "$d24" "$d4")" "$(ratio "$d24m" "$d4m")" "$(ratio "$l24" "$l4")" "$(ratio "$l24m" "$l4m")"
grep '^point\|^growth' "$LAB_WORK/bench24.out/bench.txt" | sed 's/^/  /'
exit 0
