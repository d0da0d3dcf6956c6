# Disk preparation for real: `topology plan` over the serials `disk discover`
# finds, `partition --wipe` with `--esp-serial` for the boot-capable disks
# (GPT layout, names, type codes, a RAID1 ESP with 0.90 metadata and the
# VORLUNE-ESP label), then `wipe --yes-really-wipe`.
d=$LAB_WORK
lab_image "$d/virt.img" 1G
lab_image "$d/scsi.img" 1G
lab_image "$d/nvme.img" 1G
lab_boot partition "$LAB_DIR/scenarios/02-partition.guest.sh" -- \
  "virtio:VT1:$d/virt.img" "scsi:SC-2:$d/scsi.img" "nvme:NV_3:$d/nvme.img"
rc=$?
lab_show partition
exit "$rc"
