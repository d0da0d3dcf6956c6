# vmlab: zfs
# From bare disks to boot environments on real OpenZFS (the module built for
# the lab kernel by build-zfs.sh). Four disks with serials on three buses.
# The first boot takes them through discover, topology plan, partition,
# keyfile create and enroll --init to a pool created with the plan's vdev
# arguments, and puts a root file system into rpool/ROOT/default. The second
# boot runs a boot stage first (07-zfs.stage.sh), which opens the disks as
# /dev/mapper/sn-*, imports the pool by those names and switches into the
# bootfs; the be commands then run from that ZFS root.
#
# The known rare hang of ZFS guests (a task blocked in zpool) shows as the
# kernel's hung-task report on the console: the scenario then runs once more
# from fresh disks and says so with a RETRY line.
d=$LAB_WORK
append="sysctl.kernel.hung_task_timeout_secs=15"
printf '%s' 'lab pool passphrase' >"$d/passphrase"
zfs=(--cpio "$LAB_CACHE/zfs.cpio" --file "$d/passphrase:/lab/files/passphrase")
disks=("nvme:ZN-1:$d/z1.img" "scsi:ZS-2:$d/z2.img" "virtio:ZV-3:$d/z3.img" "virtio:ZV-4:$d/z4.img")

# hung NAME: the guest's console holds the kernel's hung-task report.
hung() { grep -q 'blocked for more than' "$LAB_WORK/$1.console" 2>/dev/null; }

run_once() {
  local i rc
  for i in 1 2 3 4; do lab_image "$d/z$i.img" 1536M; done
  lab_boot zfs-setup "$LAB_DIR/scenarios/07-zfs.setup.sh" "${zfs[@]}" --timeout 900 --append "$append" \
    -- "${disks[@]}"
  rc=$?
  lab_show zfs-setup
  [ "$rc" -eq 0 ] || return "$rc"
  lab_boot zfs-be "$LAB_DIR/scenarios/07-zfs.be.sh" "${zfs[@]}" --timeout 720 \
    --file "$LAB_DIR/scenarios/07-zfs.stage.sh:/lab/stage" --append "$append rdinit=/lab/stage" \
    -- "${disks[@]}"
  rc=$?
  lab_show zfs-be
  return "$rc"
}

run_once
rc=$?
if [ "$rc" -ne 0 ]; then
  for name in zfs-setup zfs-be; do
    hung "$name" || continue
    lab_log "RETRY: the $name guest hung; the kernel's hung-task report:"
    sed -n '/blocked for more than/,$p' "$LAB_WORK/$name.console" | head -n 60 | sed 's/^/  console| /'
    lab_log "RETRY: running the scenario once more from fresh disks"
    run_once
    rc=$?
    break
  done
fi
rm -f "$d"/z?.img
exit "$rc"
