# Guest side of the disk preparation scenario.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
V=$(disk_by_serial VT1); S=$(disk_by_serial SC-2); N=$(disk_by_serial NV_3)
echo "disks: virtio=$V scsi=$S nvme=$N"
# Some garbage to wipe: an old table and a file system on the virtio disk.
sgdisk -n1:0:+16M "$V" >/dev/null && udevadm settle && mkfs.vfat "${V}1" >/dev/null

vl disk discover
serials=$(printf '%s\n' "$out" | awk '$2 != "results" {print $2}')
check_eq "discover finds the three pool disks in name order" "NV_3 SC-2 VT1" "$(echo $serials)"
args=""; for s in $serials; do args="$args --disk $s"; done
vl topology plan $args --topology "mirror 2" --cache 1
check_eq "topology plan exits 0" 0 "$rc"
check_contains "topology: vdev line" "zpool vdev: mirror /dev/mapper/sn-NV_3 /dev/mapper/sn-SC-2" "$out"
check_contains "topology: ESP members" "ESP members: NV_3, SC-2" "$out"
check_contains "topology: cache disk" "  VT1 -> Cache" "$out"
esp=$(printf '%s\n' "$out" | sed -n 's/^ESP members: //p' | sed 's/, / /g')
esp_args=""; for s in $esp; do esp_args="$esp_args --esp-serial $s"; done

# A dry run first: nothing may change.
before=$(sgdisk -p "$V" 2>&1)
vl partition $esp_args "$N" "$S" "$V"
check_eq "partition without --wipe exits 0" 0 "$rc"
check_contains "dry run says so" "(dry-run; no commands executed)" "$out"
check_eq "dry run leaves the old table" "$before" "$(sgdisk -p "$V" 2>&1)"
check "dry run creates no array" sh -c '! grep -q "^md" /proc/mdstat'

vl partition --wipe $esp_args "$N" "$S" "$V"
check_eq "partition --wipe exits 0" 0 "$rc"
check_eq "partition output" "partitioned 3 disk(s)
  $N
  $S
  $V
ESP array: /dev/md/vorlune-esp (members: ${N}p2, ${S}2)
VFAT label: VORLUNE-ESP
crypt partitions: ${N}p3, ${S}3, ${V}1" "$out"
udevadm settle

# table DEV: "number start size-in-sectors code name" per partition, from sgdisk -p.
table() { sgdisk -p "$1" | awk '/^ +[0-9]+ / {print $1, $2, $3 - $2 + 1, $6, $7}'; }
last_sector() { sgdisk -p "$1" | awk '/last usable sector is/ {print $NF}'; }
check_eq "nvme: full layout" "1 2048 2048 EF02 bios-boot
2 4096 1048576 EF00 esp-NV-3
3 1052672 $(( $(last_sector "$N") - 1052672 + 1 )) 8309 crypt-NV-3" "$(table "$N")"
check_eq "scsi: full layout" "1 2048 2048 EF02 bios-boot
2 4096 1048576 EF00 esp-SC-2
3 1052672 $(( $(last_sector "$S") - 1052672 + 1 )) 8309 crypt-SC-2" "$(table "$S")"
check_eq "virtio: crypt-only layout" "1 2048 $(( $(last_sector "$V") - 2048 + 1 )) 8309 crypt-VT1" "$(table "$V")"
check_eq "bios-boot type GUID" "21686148-6449-6E6F-744E-656564454649" \
  "$(sgdisk -i1 "$N" | sed -n 's/^Partition GUID code: \([^ ]*\).*/\1/p')"
check_eq "ESP type GUID" "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" \
  "$(sgdisk -i2 "$S" | sed -n 's/^Partition GUID code: \([^ ]*\).*/\1/p')"

cat /proc/mdstat
md=$(readlink -f /dev/md/vorlune-esp)
check "array /dev/md/vorlune-esp exists" test -b "$md"
mdline=$(grep "^${md#/dev/} " /proc/mdstat)
check_contains "mdstat: raid1" "active raid1 " "$mdline"
check_contains "mdstat: nvme ESP is member 0" "$(basename "$N")p2[0]" "$mdline"
check_contains "mdstat: scsi ESP is member 1" "$(basename "$S")2[1]" "$mdline"
detail=$(mdadm --detail "$md")
check_contains "metadata 0.90" "Version : 0.90" "$detail"
check_contains "two active devices" "Active Devices : 2" "$detail"
check_eq "FAT label" "VORLUNE-ESP" "$(blkid -o value -s LABEL "$md")"
check_eq "FAT type" "vfat" "$(blkid -o value -s TYPE "$md")"
check_eq "member carries the md signature" "linux_raid_member" "$(blkid -p -o value -s TYPE "${N}p2")"
mkdir -p /mnt/esp
check "the ESP mounts and takes a file" sh -c "mount -t vfat $md /mnt/esp && echo hi >/mnt/esp/x && umount /mnt/esp"
check "the array stops" mdadm --stop "$md"
# udev's incremental assembly may take the freed members again; an array
# holding a partition makes the kernel refuse to re-read the table after the
# wipe. Stop whatever it assembled, as an operator would before wiping.
# It may do so at any moment until the members are gone (a change event that
# arrives late, or one udev put off while a disk was locked), so this is done
# again right before the real wipe, which refuses a disk an array holds.
stop_reassembled() {
  udevadm settle
  if grep -q '^md' /proc/mdstat; then
    echo "finding: udev re-assembled the stopped members: $(grep '^md' /proc/mdstat | tr '\n' ' ')"
    mdadm --stop --scan
    udevadm settle
  fi
}
stop_reassembled

vl wipe "$N" "$S" "$V"
check_contains "wipe dry run" "(dry-run; no commands executed)" "$out"
check_contains "wipe dry run leaves the table" "esp-NV-3" "$(sgdisk -p "$N")"
stop_reassembled
vl wipe --yes-really-wipe "$N" "$S" "$V"
check_eq "wipe exits 0" 0 "$rc"
check_eq "wipe output" "wiped 3 disk(s)
  $N
  $S
  $V" "$out"
udevadm settle
for dev in "$N" "$S" "$V"; do
  check_eq "$dev: no partitions left" "" "$(table "$dev")"
  check_eq "$dev: wipefs finds no signature" "" "$(wipefs --noheadings "$dev")"
  check "$dev: blkid finds nothing" sh -c "! blkid -p $dev"
  # What the kernel still lists is reported, not judged: on the NVMe disk it
  # kept its three partitions after the wipe (and after a re-read) in every
  # run so far, although the disk itself is clean.
  stale=$(ls -d /sys/block/${dev#/dev/}/${dev#/dev/}* 2>/dev/null | wc -l)
  if [ "$stale" -ne 0 ]; then
    blockdev --rereadpt "$dev" 2>/dev/null
    udevadm settle
    echo "finding: after wipe the kernel still lists $(ls -d /sys/block/${dev#/dev/}/${dev#/dev/}* 2>/dev/null | tr '\n' ' ')"
  fi
done
lab_done
