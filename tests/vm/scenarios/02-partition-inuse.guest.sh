# Guest side of the disks-in-use scenario.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/zfs/zfs.sh
A=$(disk_by_serial IU-1); B=$(disk_by_serial IU-2); C=$(disk_by_serial IU-3); D=$(disk_by_serial IU-4)
echo "disks: A=$A B=$B C=$C D=$D"

# refused WHAT DISK USE: wipe (dry and authorised) and partition (dry and
# --wipe) of DISK all exit 1 with "refusing to {verb} DISK: USE", print
# nothing, and leave the disk's table as it was.
refused() {
  what=$1 disk=$2 use=$3
  before=$(sgdisk -p "$disk" 2>&1)
  for args in "wipe $disk" "wipe --yes-really-wipe $disk" "partition $disk" "partition --wipe $disk"; do
    vl $args
    verb=${args%% *}
    check_eq "$what: $args exits 1" 1 "$rc"
    check_eq "$what: $args prints nothing" "" "$out"
    check_eq "$what: $args names the use" "vorlune-install: refusing to $verb $disk: $use" "$err"
  done
  check_eq "$what: the table is unchanged" "$before" "$(sgdisk -p "$disk" 2>&1)"
}

# A mounted file system on a partition.
sgdisk -n1:0:+64M -n2:0:+64M "$A" >/dev/null && udevadm settle && mkfs.vfat "${A}1" >/dev/null
mkdir -p /mnt/a && mount "${A}1" /mnt/a
refused "mounted" "$A" "${A}1 is mounted at /mnt/a"
link=/dev/disk/by-id/virtio-IU-1
vl wipe --yes-really-wipe "$link"
check_eq "through $link: refused" \
  "vorlune-install: refusing to wipe $link: ${A}1 is mounted at /mnt/a" "$err"
check "the file system is still mounted" grep -q " /mnt/a " /proc/mounts
umount /mnt/a

# Active swap.
if command -v swapon >/dev/null && mkswap "${A}2" >/dev/null 2>&1 && swapon "${A}2"; then
  refused "swap" "$A" "${A}2 is active swap"
  swapoff "${A}2"
else
  echo "finding: no swap on this guest (swapon missing or refused)"
fi

# A dm-crypt mapping over a partition.
printf '%s' 'lab' >/tmp/pw
cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 \
  --key-file /tmp/pw "${A}1" && cryptsetup open --key-file /tmp/pw "${A}1" sn-IU-1
dm=$(basename "$(readlink -f /dev/mapper/sn-IU-1)")
refused "mapped" "$A" "${A}1 is held by /dev/$dm (device-mapper sn-IU-1)"
cryptsetup close sn-IU-1
vl wipe --yes-really-wipe "$A"
check_eq "released: wipe exits 0" 0 "$rc"

# A running md array (the ESP array partition builds).
vl partition --wipe "$B" "$C"
check_eq "partition --wipe exits 0" 0 "$rc"
udevadm settle
md=$(readlink -f /dev/md/vorlune-esp)
cat /proc/mdstat
for p in "${B}2" "${C}2"; do echo "holders of $p: $(ls /sys/class/block/${p#/dev/}/holders | tr '\n' ' ')"; done
# The member the kernel shows in the array (the other one has been seen
# missing from a freshly created array under a slow emulator).
member=$B
ls /sys/class/block/${B#/dev/}2/holders | grep -q . || member=$C
refused "md member" "$member" "${member}2 is a member of the md array $md"
vl partition "$B" "$C"
check_eq "partition of both names the first member" \
  "vorlune-install: refusing to partition $B: ${B}2 is a member of the md array $md" "$err"
check_contains "the array still runs" "active raid1" "$(grep "^${md#/dev/} " /proc/mdstat)"

# partition stops only arrays on its own disks: an unrelated array on A
# stays up while B and C are partitioned again. The old members' signatures
# are cleared first: udev assembles them again whenever the new tables
# appear, and whether that happens before or after partition looks for
# arrays to stop is a race (seen here: "mdadm: cannot open /dev/sda2:
# Device or resource busy").
sgdisk -n1:0:+32M -n2:0:+32M "$A" >/dev/null && udevadm settle
mdadm --create /dev/md/other --level=1 --raid-devices=2 --metadata=0.90 --run --force \
  "${A}1" "${A}2" >/dev/null 2>&1
other=$(readlink -f /dev/md/other)
check "an unrelated array runs" test -b "$other"
mdadm --stop "$md" >/dev/null 2>&1
udevadm settle
for m in /sys/block/md*; do
  # Whatever udev assembled again from B or C.
  ls "$m/slaves" 2>/dev/null | grep -q "^${B#/dev/}\|^${C#/dev/}" && mdadm --stop "/dev/${m##*/}" >/dev/null 2>&1
done
mdadm --zero-superblock "${B}2" "${C}2" >/dev/null 2>&1
udevadm settle
vl partition --wipe "$B" "$C"
check_eq "partition --wipe again exits 0" 0 "$rc"
check_contains "the unrelated array still runs" "active raid1" "$(grep "^${other#/dev/} " /proc/mdstat)"
cat /proc/mdstat
mdadm --stop "$other" >/dev/null 2>&1

# An imported ZFS pool on a whole disk.
check "the ZFS modules load" zfs_load
zpool create -f tank "$D"
echo "zpool list -H -v -P:"; zpool list -H -v -P | sed 's/^/  | /'
refused "zfs" "$D" "${D}1 belongs to the imported ZFS pool tank"
zpool export tank
vl wipe --yes-really-wipe "$D"
check_eq "exported: wipe exits 0" 0 "$rc"
lab_done
