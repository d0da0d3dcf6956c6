# Guest side of the disk scale: checks what discover and scan-luks report at
# 64, 32 and 8 pool disks and measures them beside their peers.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/bench.sh
LSBLK=$(command -v lsblk)
BLKID=$(command -v blkid)

# pool_disks: the disks of the three buses, the results disk left out.
pool_disks() {
  for b in /sys/block/sd* /sys/block/vd* /sys/block/nvme*; do
    [ -e "$b" ] || continue
    [ "$(cat "$b/serial" 2>/dev/null)" = results ] && continue
    echo "/dev/${b##*/}"
  done
}

# point N: with N pool disks attached, what discover and scan-luks find, then
# their figures.
point() {
  n=$1
  check_eq "$n pool disks attached" "$n" "$(pool_disks | wc -l)"
  vl disk discover
  check_eq "discover lists the $n pool disks and the results disk" $((n + 1)) "$(printf '%s\n' "$out" | grep -c '^/dev/')"
  vl --json disk scan-luks
  check_eq "scan-luks finds every LUKS partition blkid finds" \
    "$(blkid -t TYPE=crypto_LUKS -o device | LC_ALL=C sort)" \
    "$(printf '%s\n' "$out" | sed -n 's/^ *"device": "\(.*\)",*$/\1/p' | LC_ALL=C sort)"
  figures "$n" discover "$VL disk discover" lsblk "$LSBLK -dno NAME,SERIAL" \
    lsblk-locked "$LOCKED $LSBLK -dno NAME,SERIAL"
  figures "$n" scan-luks "$VL disk scan-luks" blkid "$BLKID" blkid-locked "$LOCKED $BLKID"
}

# unplug_to V N S: removes pool disks until V virtio-blk, N NVMe and S SCSI
# disks are left (SCSI delete, PCI remove), as hot-unplug does.
unplug_to() {
  for b in $(ls -d /sys/block/sd* | tail -n +$(($3 + 1))); do echo 1 >"$b/device/delete"; done
  for b in $(ls -d /sys/block/nvme* | tail -n +$(($2 + 1))); do
    echo 1 >"$(readlink -f "$b/device/device")/remove"
  done
  kept=0
  for b in /sys/block/vd*; do
    [ "$(cat "$b/serial")" = results ] && continue
    kept=$((kept + 1))
    [ "$kept" -le "$1" ] && continue
    echo 1 >"$(readlink -f "$b/device/..")/remove"
  done
  udevadm settle
}

# udev may still be busy with 64 disks and their partitions after the
# guest's own wait: every figure needs its properties in place.
check "udev has processed every disk" udevadm settle --timeout=900
# Warm the page cache once, then measure.
"$VL" disk discover >/dev/null 2>&1; "$VL" disk scan-luks >/dev/null 2>&1
lsblk -dno NAME,SERIAL >/dev/null; blkid >/dev/null
point 64

# A partition dry run over 24 disks and a plan over all 64 serials.
devs=$(pool_disks | head -n 24 | tr '\n' ' ')
vl partition $devs
check_eq "the partition dry run over 24 disks exits 0" 0 "$rc"
check_eq "it plans sgdisk on each of them" 24 \
  "$(printf '%s\n' "$out" | grep '\[dry-run\] sgdisk' | grep -o '/dev/[a-z0-9]*$' | LC_ALL=C sort -u | wc -l)"
serials=$("$VL" disk discover | awk '$2 != "results" { print "--disk " $2 }' | tr '\n' ' ')
groups="raidz2 8"; for g in 2 3 4 5 6 7 8; do groups="$groups | raidz2 8"; done
vl topology plan $serials --topology "$groups"
check_eq "the plan over 64 serials exits 0" 0 "$rc"
check_eq "it has eight raidz2 groups" 8 "$(printf '%s\n' "$out" | head -1 | grep -o raidz2 | wc -l)"
figures 24 partition-dry-run "$VL partition $devs"
SEP=';'
figures 64 topology-plan "$VL;topology;plan;$(echo $serials | tr ' ' ';');--topology;$groups"
SEP=

unplug_to 2 2 28
point 32
unplug_to 1 1 6
point 8
lab_done
