# `disk discover` against `lsblk -dno NAME,SERIAL` with 4 and with 24 disks
# (the results disk counts as one), reported as ratios. The 24-disk guest
# then removes disks (SCSI delete, PCI remove) and measures again at 16, 8
# and 4, so that the growth is measured on one machine: the cost per added
# disk must not climb with the disk count.
d=$LAB_WORK
specs4=() specs24=()
for i in 1 2 3; do lab_image "$d/s4-$i.img" 64M; done
specs4=("virtio:BV1:$d/s4-1.img" "scsi:BS1:$d/s4-2.img" "nvme:BN1:$d/s4-3.img")
for i in $(seq 1 7); do lab_image "$d/v$i.img" 64M; specs24+=("virtio:BV$i:$d/v$i.img"); done
for i in $(seq 1 8); do lab_image "$d/s$i.img" 64M; specs24+=("scsi:BS$i:$d/s$i.img"); done
for i in $(seq 1 8); do lab_image "$d/n$i.img" 64M; specs24+=("nvme:BN$i:$d/n$i.img"); done

lab_boot bench4 "$LAB_DIR/scenarios/06-discover-bench.guest.sh" --append "vmlab.bench=4" -- "${specs4[@]}"
rc4=$?
lab_show bench4
lab_boot bench24 "$LAB_DIR/scenarios/06-discover-bench.guest.sh" --append "vmlab.bench=24" -- "${specs24[@]}"
rc24=$?
lab_show bench24
[ "$rc4" -eq 0 ] && [ "$rc24" -eq 0 ] || exit 1

# point FILE N: "discover_us lsblk_us" (medians) measured with N disks.
point() { awk -v n="$2" '$1 == "point" && $2 == n {print $3, $5}' "$1"; }
read -r d4 l4 < <(point "$LAB_WORK/bench4.out/bench.txt" 4)
read -r d24 l24 < <(point "$LAB_WORK/bench24.out/bench.txt" 24)
echo "benchmark (median wall time of one run, microseconds):"
printf '  %2s disks: discover %8d  lsblk %8d  ratio %.2f\n' 4 "$d4" "$l4" "$(echo "$d4 $l4" | awk '{print $1 / $2}')"
printf '  %2s disks: discover %8d  lsblk %8d  ratio %.2f\n' 24 "$d24" "$l24" "$(echo "$d24 $l24" | awk '{print $1 / $2}')"
printf '  growth 4 -> 24 disks: discover x%.2f, lsblk x%.2f\n' \
  "$(echo "$d24 $d4" | awk '{print $1 / $2}')" "$(echo "$l24 $l4" | awk '{print $1 / $2}')"
grep '^linear' "$LAB_WORK/bench24.out/bench.txt"
exit 0
