# Disk inspection on the three buses: `disk discover`, `disk info` and
# `disk scan-luks`, in text and JSON, against what the kernel, udev, lsblk and
# cryptsetup say about the same disks.
d=$LAB_WORK
lab_image "$d/virt.img" 1G
lab_image "$d/scsi.img" 2G
lab_image "$d/nvme.img" 3G
lab_boot disk "$LAB_DIR/scenarios/01-disk.guest.sh" -- \
  "virtio:VIRT0:$d/virt.img" "scsi:SCSI1:$d/scsi.img" "nvme:NVME2:$d/nvme.img"
rc=$?
lab_show disk
exit "$rc"
