# vmlab: zfs
# vmlab: bench-only
# Cost against the number of snapshots, on real OpenZFS: two pools with 40
# boot environments each, one with 10 snapshots spread over them, the other
# with 1,000. From a root file system on a boot environment (as on a real
# host, the mount table names the running one), `be list` is measured beside
# the `zfs list` query it wraps (each also with vorlune-install's memory
# lock), and the zfs calls of `be gc --keep 5` are counted, as a dry run and
# with --confirm. Figures only: `make bench` holds them against their goals.
#
# Environment: VMLAB_BENCH_ROUNDS runs of each command per point (default
# 15); VMLAB_BENCH_OUT a directory that receives the figures (snapshots.txt).
d=$LAB_WORK
rounds=${VMLAB_BENCH_ROUNDS:-15}
lab_image "$d/big.img" 2G
lab_image "$d/small.img" 1G
lab_boot snapshots "$LAB_DIR/scenarios/21-scale-snapshots-bench.guest.sh" --timeout 3600 \
  --cpio "$LAB_CACHE/zfs.cpio" --file "$LAB_DIR/guest/bench.sh:/lab/bench.sh" \
  --append "vmlab.rounds=$rounds sysctl.kernel.hung_task_timeout_secs=15" \
  -- "virtio:ZBIG:$d/big.img" "virtio:ZSMALL:$d/small.img"
rc=$?
lab_show snapshots
if [ "$rc" -ne 0 ] && grep -q 'blocked for more than' "$LAB_WORK/snapshots.console" 2>/dev/null; then
  sed -n '/blocked for more than/,$p' "$LAB_WORK/snapshots.console" | head -n 60 | sed 's/^/  console| /'
fi
rm -f "$d/big.img" "$d/small.img"
[ "$rc" -eq 0 ] || exit 1
if [ -n "${VMLAB_BENCH_OUT:-}" ]; then
  mkdir -p "$VMLAB_BENCH_OUT"
  cp "$LAB_WORK/snapshots.out/bench.txt" "$VMLAB_BENCH_OUT/snapshots.txt"
fi
exit 0
