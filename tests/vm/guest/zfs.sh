# ZFS helpers for scenario scripts inside the lab guest (sourced after
# lib.sh). The ZFS archive (build-zfs.sh) puts the modules under
# /lab/zfs/modules with their load order, and zpool, zfs and mount.zfs on PATH.

# zfs_load: loads the kernel modules ZFS needs, then ZFS's own, in order;
# fails when /dev/zfs does not appear.
zfs_load() {
  for m in $(cat /lab/zfs/modules/kernel-order /lab/zfs/modules/order); do
    grep -q "^$m " /proc/modules && continue
    insmod "/lab/zfs/modules/$m.ko" || { echo "zfs_load: insmod $m failed"; return 1; }
  done
  n=0
  while [ ! -e /dev/zfs ] && [ "$n" -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
  test -e /dev/zfs
}
