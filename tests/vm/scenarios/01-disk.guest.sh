# Guest side of the disk inspection scenario.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
V=$(disk_by_serial VIRT0); S=$(disk_by_serial SCSI1); N=$(disk_by_serial NVME2); R=$(disk_by_serial results)
echo "disks: virtio=$V scsi=$S nvme=$N results=$R"
lsblk -o NAME,SERIAL,SIZE,ROTA,MODEL

# A LUKS1 partition with key slots 0 and 3 on the virtio disk, a LUKS2
# partition with slots 0 and 2 on the SCSI disk.
for dev in "$V" "$S"; do sgdisk -n1:0:+32M -t1:8309 "$dev" >/dev/null; done
udevadm settle
printf 'first' >/tmp/k1; printf 'second' >/tmp/k2
fast="--pbkdf-force-iterations 1000"
check "luksFormat LUKS1 ${V}1" cryptsetup luksFormat --batch-mode --type luks1 $fast --key-file /tmp/k1 "${V}1"
check "luksAddKey slot 3" cryptsetup luksAddKey --batch-mode $fast --key-file /tmp/k1 --key-slot 3 "${V}1" /tmp/k2
check "luksFormat LUKS2 ${S}1" cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 $fast --key-file /tmp/k1 "${S}1"
check "luksAddKey slot 2" cryptsetup luksAddKey --batch-mode --pbkdf pbkdf2 $fast --key-file /tmp/k1 --key-slot 2 "${S}1" /tmp/k2
udevadm settle
check_eq "blkid sees LUKS on ${V}1" crypto_LUKS "$(blkid -o value -s TYPE "${V}1")"
check_eq "blkid sees LUKS on ${S}1" crypto_LUKS "$(blkid -o value -s TYPE "${S}1")"

rota() { if [ "$(cat /sys/block/${1#/dev/}/queue/rotational)" = 0 ]; then echo false; else echo true; fi; }
# line DEV SERIAL GIB BUS MAKER MODEL: the expected display line of one disk.
line() { printf '%-14s %-22s %8s GiB  %-10s %s %s' "$1" "$2" "$3" "$4" "$5" "$6"; }

# --- with udev: serial sources as each bus reports them ---
vl disk discover
check_eq "discover exits 0" 0 "$rc"
expected=$(for x in "$N NVME2 3.0 nvme QEMU" "$S SCSI1 2.0 sata QEMU" "$V VIRT0 1.0 virtual Virtio" "$R results 0.1 virtual Virtio"; do
  set -- $x
  case $4 in nvme) m="QEMU NVMe Ctrl" ;; sata) m="QEMU HARDDISK" ;; *) m="Virtio Block Device" ;; esac
  echo "${1#/dev/} $(line "$1" "$2" "$3" "$4" "$5" "$m")"
done | LC_ALL=C sort | cut -d' ' -f2-)
check_eq "discover lists the four disks in name order" "$expected" "$out"
check_eq "lsblk agrees on the serials" "NVME2 SCSI1 VIRT0 results" \
  "$(lsblk -dno SERIAL "$N" "$S" "$V" "$R" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"

# info_json DEV BUS SIZE MAKER MODEL SERIAL SOURCE: the expected JSON record.
info_json() {
  cat <<JSON
{
  "name": "${1#/dev/}",
  "path": "$1",
  "bus": "$2",
  "size_bytes": $3,
  "rotational": $(rota "$1"),
  "manufacturer": "$4",
  "model": "$5",
  "serial": {
    "value": "$6",
    "source": "$7"
  }
}
JSON
}
vl --json disk info "$V"
check_eq "virtio: info --json, serial from ID_SERIAL (udev_long)" \
  "$(info_json "$V" virtual 1073741824 Virtio "Virtio Block Device" VIRT0 udev_long)" "$out"
vl --json disk info "$S"
check_eq "scsi: info --json, serial from ID_SERIAL_SHORT (udev_short)" \
  "$(info_json "$S" sata 2147483648 QEMU "QEMU HARDDISK" SCSI1 udev_short)" "$out"
vl --json disk info "${N#/dev/}"
check_eq "nvme: info --json by bare name, serial from ID_SERIAL_SHORT (udev_short)" \
  "$(info_json "$N" nvme 3221225472 QEMU "QEMU NVMe Ctrl" NVME2 udev_short)" "$out"
vl disk info "$N"
check_eq "nvme: info text line" "$(line "$N" NVME2 3.0 nvme QEMU "QEMU NVMe Ctrl")" "$out"
vl --json disk discover
check_contains "discover --json holds the SCSI record" "$(info_json "$S" sata 2147483648 QEMU "QEMU HARDDISK" SCSI1 udev_short | sed 's/^/  /')" "$out"
check_eq "discover --json has four records" 4 "$(printf '%s\n' "$out" | grep -c '^    "name"')"

# --- LUKS scan, against cryptsetup ---
u1=$(cryptsetup luksUUID "${V}1"); u2=$(cryptsetup luksUUID "${S}1")
check_eq "luksDump: LUKS1 slots" "0 3" "$(cryptsetup luksDump "${V}1" | sed -n 's/^Key Slot \([0-7]\): ENABLED/\1/p' | tr '\n' ' ' | sed 's/ $//')"
vl disk scan-luks
check_eq "scan-luks exits 0" 0 "$rc"
check_contains "scan-luks: LUKS1 line" "${V}1 Luks1 uuid=$u1 slots=[0, 3]" "$out"
check_contains "scan-luks: LUKS2 line" "${S}1 Luks2 uuid=$u2 slots=[0, 2]" "$out"
check_eq "scan-luks: exactly two headers" 2 "$(printf '%s\n' "$out" | grep -c ' Luks')"
vl --json disk scan-luks
luks_json() {
  cat <<JSON
  {
    "device": "$1",
    "version": "$2",
    "uuid": "$3",
    "cipher": "aes",
    "occupied_slots": [
      0,
      $4
    ]
  }
JSON
}
check_contains "scan-luks --json: LUKS1 record" "$(luks_json "${V}1" Luks1 "$u1" 3)" "$out"
check_contains "scan-luks --json: LUKS2 record" "$(luks_json "${S}1" Luks2 "$u2" 2)" "$out"
vl disk info "${S}1"
check_eq "info on a partition: not a disk of the block directory" \
  "1 vorlune-install: ${S}1 is not a whole disk (/sys/block/${S#/dev/}1 does not exist)" "$rc $err"

# --- without udev's database: the kernel's own serial attributes ---
udevadm control --exit
rm -rf /run/udev/data
for f in serial device/serial device/wwid; do
  for n in "$V" "$S" "$N"; do
    [ -r "/sys/block/${n#/dev/}/$f" ] && echo "sysfs ${n#/dev/}/$f: [$(cat "/sys/block/${n#/dev/}/$f")]"
  done
done
vl --json disk info "$V"
check_eq "virtio without udev: serial from sysfs" \
  "$(info_json "$V" virtual 1073741824 Virtio "Virtio Block Device" VIRT0 sysfs)" "$out"
vl --json disk info "$N"
check_eq "nvme without udev: serial from sysfs (padding trimmed)" \
  "$(info_json "$N" nvme 3221225472 QEMU "QEMU NVMe Ctrl" NVME2 sysfs)" "$out"
# SCSI disks have no serial attribute file and QEMU's wwid is unreadable;
# lsblk answers nothing without udev and smartctl is not installed.
vl --json disk info "$S"
check_eq "scsi without udev: no source answers" \
  "1 vorlune-install: serial number not resolvable for ${S#/dev/}; refusing to proceed" "$rc $err"
vl disk discover
check_contains "discover skips the SCSI disk with a warning" "WARN skipping ${S#/dev/}: serial unresolvable" "$out"
check_eq "discover keeps the other three" 3 "$(printf '%s\n' "$out" | grep -c '^/dev/')"
lab_done
