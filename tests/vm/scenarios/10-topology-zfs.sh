# vmlab: zfs
# The vdev arguments of `topology plan` given to the real zpool build the
# planned pool: plain data disks beside mirrors and raidz, every extra class,
# named and counted groups. The vdevs are sparse files inside the guest, so
# the guest needs no disk but its results disk.
#
# The known rare hang of ZFS guests (a task blocked in zpool) shows as the
# kernel's hung-task report on the console: the scenario then runs once more
# and says so with a RETRY line.
append="sysctl.kernel.hung_task_timeout_secs=15"
boot() {
  lab_boot topology-zfs "$LAB_DIR/scenarios/10-topology-zfs.guest.sh" --cpio "$LAB_CACHE/zfs.cpio" \
    --timeout 300 --append "$append"
}
boot
rc=$?
lab_show topology-zfs
if [ "$rc" -ne 0 ] && grep -q 'blocked for more than' "$LAB_WORK/topology-zfs.console" 2>/dev/null; then
  lab_log "RETRY: the topology-zfs guest hung; the kernel's hung-task report:"
  sed -n '/blocked for more than/,$p' "$LAB_WORK/topology-zfs.console" | head -n 60 | sed 's/^/  console| /'
  lab_log "RETRY: running the scenario once more"
  boot
  rc=$?
  lab_show topology-zfs
fi
exit "$rc"
