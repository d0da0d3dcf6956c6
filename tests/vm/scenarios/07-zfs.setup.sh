# Guest side of the ZFS scenario, first boot: from four bare disks to a pool
# whose boot environment holds a root file system. disk discover, topology
# plan, partition --wipe with the plan's ESP serials, keyfile create and
# enroll --init on every crypt partition, each partition opened as
# /dev/mapper/sn-SERIAL with the container's payload, zpool create with the
# plan's vdev arguments. The root file system is a copy of this guest's own;
# the container and the serial of each crypt partition go onto the ESP for
# the second boot, which imports the pool by the mapper names.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/zfs/zfs.sh
C=/etc/vorlune/keyfile.luks
PASS=$(cat /lab/files/passphrase)
nl='
'
# at WHAT: a progress line with the guest's uptime.
at() { echo "--- $(cut -d' ' -f1 /proc/uptime) s: $*"; }
check "the ZFS modules load" zfs_load
check_eq "zfs and zpool run" "" "$(zpool list -H 2>&1)"

vl disk discover
check_eq "discover exits 0" 0 "$rc"
serials=$(printf '%s\n' "$out" | awk '$2 != "results" {print $2}')
check_eq "discover finds the four pool disks" "4" "$(echo $serials | wc -w)"
disk_args=""; for s in $serials; do disk_args="$disk_args --disk $s"; done

vl topology plan $disk_args --topology "mirror 2" --special "mirror 2"
check_eq "topology plan exits 0" 0 "$rc"
text_plan=$out
vl --json topology plan $disk_args --topology "mirror 2" --special "mirror 2"
check_eq "topology plan --json exits 0" 0 "$rc"
# json_strings MEMBER: the strings of a top-level array of the plan, one a line.
json_strings() {
  printf '%s\n' "$out" | awk -v m="\"$1\": [" '
    index($0, m) == 3 { on = 1; next }
    on && /^  \]/ { exit }
    on { sub(/^ +"/, ""); sub(/",?$/, ""); print }'
}
vdev_args=$(json_strings vdev_args | tr '\n' ' ' | sed 's/ $//')
esp_serials=$(json_strings esp_serials)
check_eq "text and JSON plans agree" "zpool vdev: $vdev_args" "$(printf '%s\n' "$text_plan" | head -1)"
check_contains "the plan: a data mirror, then a special mirror" "mirror /dev/mapper/sn-" "$vdev_args"
check_contains "the plan has a special vdev" " special mirror /dev/mapper/sn-" "$vdev_args"
check_eq "two ESP disks" 2 "$(echo $esp_serials | wc -w)"

devs=""; esp_args=""
for s in $serials; do devs="$devs $(disk_by_serial "$s")"; done
for s in $esp_serials; do esp_args="$esp_args --esp-serial $s"; done
vl partition --wipe $esp_args $devs
check_eq "partition --wipe exits 0" 0 "$rc"
udevadm settle
crypt_parts=$(printf '%s\n' "$out" | sed -n 's/^crypt partitions: //p' | sed 's/, / /g')
check_eq "one crypt partition per disk" 4 "$(echo $crypt_parts | wc -w)"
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

at "enrolled"
# The payload, read from the container through a mapping, opens each crypt
# partition as /dev/mapper/sn-SERIAL (SERIAL: the partition's disk's).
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
check_eq "four mappings" "$(for s in $serials; do echo "sn-$s"; done | LC_ALL=C sort | tr '\n' ' ')" \
  "$(ls /dev/mapper | grep '^sn-' | LC_ALL=C sort | tr '\n' ' ')"

at "opened"
# The pool: exactly the vdev arguments the plan printed.
check "zpool create rpool with the plan's vdevs" zpool create -o ashift=12 -O mountpoint=none -O canmount=off \
  -O compression=lz4 rpool $vdev_args
cat /tmp/check.out
zpool status rpool
# layout: "group member member" per top-level vdev from zpool status, with
# the class line (special) before its group.
layout() {
  zpool status -P rpool | awk '
    $1 == "rpool" && NF >= 2 { on = 1; next }
    on && ($1 == "errors:" || $1 == "") { exit }
    on && $1 == "special" { if (g) print g; g = ""; class = "special "; next }
    on && $1 ~ /^mirror-/ { if (g) print g; g = class "mirror"; class = ""; next }
    on && $1 ~ /^\/dev\// { g = g " " $1 }
    END { if (g) print g }' | tr '\n' ' ' | sed 's/ $//'
}
check_eq "zpool status shows the planned layout" "$vdev_args" "$(layout)"

at "pool created"
# The boot environment and a copy of this guest's root in it.
check "rpool/ROOT" zfs create -o mountpoint=none -o canmount=off rpool/ROOT
check "an older environment" zfs create -o mountpoint=/ -o canmount=noauto rpool/ROOT/old
sleep 1
check "rpool/ROOT/default" zfs create -o mountpoint=/ -o canmount=noauto rpool/ROOT/default
check "rpool/ROOT/default/var" zfs create -o canmount=noauto rpool/ROOT/default/var
check "bootfs" zpool set bootfs=rpool/ROOT/default rpool
mkdir -p /newroot
check "mount the environment" mount -t zfs -o zfsutil rpool/ROOT/default /newroot
for x in /*; do
  case "$x" in /proc | /sys | /dev | /run | /tmp | /results | /mnt | /newroot) continue ;; esac
  cp -a "$x" /newroot/
done
mkdir -p /newroot/proc /newroot/sys /newroot/dev /newroot/run /newroot/tmp /newroot/results /newroot/mnt /newroot/esp
check "the environment holds the root" test -x /newroot/init -a -x /newroot/lab/bin/vorlune-install -a -x /newroot/usr/sbin/zfs
echo "root copied: $(du -sh /newroot | cut -f1)"
check "unmount the environment" umount /newroot

# The ESP carries what the second boot needs before the pool is there.
mkdir -p /mnt/esp
check "mount the ESP" mount -t vfat "$md" /mnt/esp
mkdir -p /mnt/esp/vorlune
cp "$C" /mnt/esp/vorlune/keyfile.luks
cp /tmp/crypttab /mnt/esp/vorlune/lab-crypttab
cat /tmp/crypttab
check "unmount the ESP" umount /mnt/esp

check "export the pool" zpool export rpool
for s in $serials; do cryptsetup close "sn-$s"; done
check_eq "no mapping left" "" "$(ls /dev/mapper | grep -v '^control$')"
check "stop the ESP array" mdadm --stop "$md"
at "done"
lab_done
