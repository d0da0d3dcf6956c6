# Guest side of the Debian upgrade scenario, first boot: from two bare disks
# to a pool whose boot environment rpool/ROOT/debian holds the lab's Debian
# root. disk discover, topology plan, partition --wipe with the plan's ESP
# serials, keyfile create and enroll --init on both crypt partitions, each
# opened as /dev/mapper/sn-SERIAL with the container's payload, zpool create
# with the plan's vdev arguments; the root is unpacked from the read-only disk
# whose serial is "debroot" (a tar). The container and the serial of each
# crypt partition go onto the ESP for the boot stage.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/zfs/zfs.sh
C=/etc/vorlune/keyfile.luks
PASS=$(cat /lab/files/passphrase)
nl='
'
at() { echo "--- $(cut -d' ' -f1 /proc/uptime) s: $*"; }
check "the ZFS modules load" zfs_load

vl disk discover
check_eq "discover exits 0" 0 "$rc"
serials=$(printf '%s\n' "$out" | awk '$2 != "results" && $2 != "debroot" {print $2}')
check_eq "discover finds the two pool disks" "DV-1 DV-2" "$(echo $serials)"
disk_args=""; for s in $serials; do disk_args="$disk_args --disk $s"; done
vl --json topology plan $disk_args --topology "mirror 2"
check_eq "topology plan exits 0" 0 "$rc"
# json_strings MEMBER: the strings of a top-level array of the plan, one a line.
json_strings() {
  printf '%s\n' "$out" | awk -v m="\"$1\": [" '
    index($0, m) == 3 { on = 1; next }
    on && /^  \]/ { exit }
    on { sub(/^ +"/, ""); sub(/",?$/, ""); print }'
}
vdev_args=$(json_strings vdev_args | tr '\n' ' ' | sed 's/ $//')
esp_serials=$(json_strings esp_serials)
check_eq "the plan: one mirror of both disks" "mirror /dev/mapper/sn-DV-1 /dev/mapper/sn-DV-2" "$vdev_args"

devs=""; esp_args=""
for s in $serials; do devs="$devs $(disk_by_serial "$s")"; done
for s in $esp_serials; do esp_args="$esp_args --esp-serial $s"; done
vl partition --wipe $esp_args $devs
check_eq "partition --wipe exits 0" 0 "$rc"
# Everything below builds on the disks, the keys and the pool: stop at the
# first of them that failed rather than pile up failures that follow from it.
[ "$rc" = 0 ] || lab_done
udevadm settle
crypt_parts=$(printf '%s\n' "$out" | sed -n 's/^crypt partitions: //p' | sed 's/, / /g')
check_eq "one crypt partition per disk" 2 "$(echo $crypt_parts | wc -w)"
md=$(readlink -f /dev/md/vorlune-esp)
check_eq "the ESP array is a FAT labelled VORLUNE-ESP" VORLUNE-ESP "$(blkid -o value -s LABEL "$md")"

at "partitioned"
mkdir -p /etc/vorlune
vl_in "$PASS$nl" keyfile create "$C"
check_eq "keyfile create exits 0" 0 "$rc"
for p in $crypt_parts; do
  vl_in "$PASS$nl" keyfile enroll "$p" --init --confirm
  check_eq "enroll --init $p" "enrolled keyfile $C into $p [fresh luksFormat]" "$out"
done
printf '%s' "$PASS" | cryptsetup open --key-file - "$C" lab-kf
dd if=/dev/mapper/lab-kf of=/run/payload bs=32 count=1 2>/dev/null
cryptsetup close lab-kf
: >/tmp/crypttab
i=0
for s in $serials; do
  i=$((i + 1))
  p=$(echo $crypt_parts | cut -d' ' -f$i)
  check "open $p as sn-$s" cryptsetup open --key-file /run/payload --keyfile-size 32 "$p" "sn-$s"
  echo "$s ${p##*[!0-9]}" >>/tmp/crypttab
done
rm -f /run/payload

at "opened"
[ "$lab_failures" = 0 ] || lab_done
check "zpool create rpool with the plan's vdevs" zpool create -o ashift=12 -O mountpoint=none -O canmount=off \
  -O compression=lz4 -O acltype=posixacl -O xattr=sa rpool $vdev_args
check "rpool/ROOT" zfs create -o mountpoint=none -o canmount=off rpool/ROOT
check "rpool/ROOT/debian" zfs create -o mountpoint=/ -o canmount=noauto rpool/ROOT/debian
check "bootfs" zpool set bootfs=rpool/ROOT/debian rpool
[ "$lab_failures" = 0 ] || lab_done
mkdir -p /newroot
check "mount the environment" mount -t zfs -o zfsutil rpool/ROOT/debian /newroot
[ "$lab_failures" = 0 ] || lab_done
root_tar=$(disk_by_serial debroot)
check "unpack the Debian root" tar --numeric-owner --xattrs -xpf "$root_tar" -C /newroot
check "the environment holds a Debian root with its own init" test -x /newroot/sbin/init -a -x /newroot/usr/bin/apt-get
check_eq "its release" bookworm "$(. /newroot/etc/os-release && echo "$VERSION_CODENAME")"
echo "root unpacked: $(du -sh /newroot | cut -f1)"
check "unmount the environment" umount /newroot

at "root unpacked"
mkdir -p /mnt/esp
check "mount the ESP" mount -t vfat "$md" /mnt/esp
mkdir -p /mnt/esp/vorlune
cp "$C" /mnt/esp/vorlune/keyfile.luks
cp /tmp/crypttab /mnt/esp/vorlune/lab-crypttab
check "unmount the ESP" umount /mnt/esp
check "export the pool" zpool export rpool
for s in $serials; do cryptsetup close "sn-$s"; done
check "stop the ESP array" mdadm --stop "$md"
at "done"
lab_done
