# The keyfile container and data-disk enrollment on a real kernel with
# device-mapper: create, add-recovery, enroll-automation, passwd, rekey,
# enroll --init and enroll, rotate over two disks, rotations whose removal
# fails or that SIGTERM interrupts in either phase, and a rotation that fails
# at the second disk. Passphrases are piped on standard input.
d=$LAB_WORK
lab_image "$d/k1.img" 256M
lab_image "$d/k2.img" 256M
lab_boot keyfile "$LAB_DIR/scenarios/03-keyfile.guest.sh" --timeout 900 -- \
  "virtio:KD1:$d/k1.img" "scsi:KD2:$d/k2.img"
rc=$?
lab_show keyfile
exit "$rc"
