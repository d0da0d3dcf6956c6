# vmlab: zfs
# Disks in use, on a real kernel: wipe and partition refuse a disk while a
# partition of it is mounted, active swap, held by a dm-crypt mapping, a
# member of an md array or part of an imported ZFS pool — dry runs and
# authorised runs alike, also through a /dev/disk/by-id link — and nothing
# on the disk changes; the same disk, once released, is accepted. partition
# stops the arrays on its own disks and leaves an unrelated array running.
d=$LAB_WORK
for i in 1 2 3 4; do lab_image "$d/u$i.img" 1G; done
lab_boot partition-inuse "$LAB_DIR/scenarios/02-partition-inuse.guest.sh" \
  --cpio "$LAB_CACHE/zfs.cpio" --append "sysctl.kernel.hung_task_timeout_secs=15" -- \
  "virtio:IU-1:$d/u1.img" "virtio:IU-2:$d/u2.img" "scsi:IU-3:$d/u3.img" "virtio:IU-4:$d/u4.img"
rc=$?
lab_show partition-inuse
exit "$rc"
