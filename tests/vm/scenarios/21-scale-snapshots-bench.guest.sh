# Guest side of the snapshot scale. First it loads ZFS, builds the two pools
# and mounts rpool's bootfs as the root of a chroot with this guest's own
# trees bound into it; then it runs itself there ("inside"), where the mount
# table names the running boot environment as on a real host, and checks and
# measures be list and be gc.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/bench.sh
# at WHAT: a progress line with the guest's uptime.
at() { echo "--- $(cut -d' ' -f1 /proc/uptime) s: $*"; }

if [ "${1:-}" != inside ]; then
  . /lab/zfs/zfs.sh
  check "the ZFS modules load" zfs_load
  # make_pool POOL DISK: a pool with 40 boot environments, the first its bootfs.
  make_pool() {
    check "zpool create $1" zpool create -f -o ashift=12 -O mountpoint=none -O canmount=off "$1" "$2"
    zfs create -o mountpoint=none -o canmount=off "$1/ROOT"
    for i in $(seq -w 1 40); do zfs create -o mountpoint=/ -o canmount=noauto "$1/ROOT/be$i"; done
    zpool set "bootfs=$1/ROOT/be01" "$1"
    check_eq "$1 has 40 boot environments" 40 "$(zfs list -H -o name -d 1 "$1/ROOT" | grep -c /ROOT/)"
  }
  make_pool rpool "$(disk_by_serial ZBIG)"
  make_pool tpool "$(disk_by_serial ZSMALL)"
  at "pools made"
  # tpool: one snapshot on each of ten environments; rpool: 25 on each of
  # the 40, taken in 25 rounds so that their creation times differ.
  zfs snapshot $(for i in $(seq -w 1 10); do echo "tpool/ROOT/be$i@s01"; done)
  for j in $(seq -w 1 25); do
    zfs snapshot $(for i in $(seq -w 1 40); do echo "rpool/ROOT/be$i@s$j"; done)
  done
  check_eq "tpool has 10 snapshots" 10 "$(zfs list -H -t snapshot -o name -r tpool | wc -l)"
  check_eq "rpool has 1000 snapshots" 1000 "$(zfs list -H -t snapshot -o name -r rpool | wc -l)"
  at "snapshots taken"
  r=/mnt/root
  mkdir -p $r
  check "mount rpool/ROOT/be01 as the root" mount -t zfs -o zfsutil rpool/ROOT/be01 $r
  for t in usr lab etc dev proc sys run tmp results; do mkdir -p "$r/$t" && mount --bind "/$t" "$r/$t"; done
  for l in bin sbin lib lib64; do ln -s "usr/$l" "$r/$l"; done
  chroot $r /bin/sh /lab/scenario.sh inside
  check_eq "every check inside the boot environment passed" 0 "$?"
  lab_done
fi

ZFS=$(command -v zfs)
check_eq "the mount table names the running boot environment" "zfs rpool/ROOT/be01" \
  "$(awk '$5 == "/" { for (i = 7; i <= NF; i++) if ($i == "-") { print $(i + 1), $(i + 2); break } }' /proc/self/mountinfo | tail -1)"

# A zfs that counts its calls, first on PATH for the gc runs.
mkdir -p /tmp/count
printf '#!/bin/sh\necho "$*" >>/tmp/zfs-calls\nexec %s "$@"\n' "$ZFS" >/tmp/count/zfs
chmod 0755 /tmp/count/zfs
# gc POOL ARGS...: be gc on POOL with the counting zfs; sets calls,
# destroy_calls and destroyed (the names the outcome lists as destroyed).
gc() {
  pool=$1; shift
  : >/tmp/zfs-calls
  echo "\$ vorlune-install be gc --pool $pool $*"
  PATH=/tmp/count:$PATH "$VL" be gc --pool "$pool" "$@" >/tmp/gc.out 2>&1
  rc=$?
  calls=$(wc -l </tmp/zfs-calls)
  destroy_calls=$(grep -c '^destroy ' /tmp/zfs-calls)
  destroyed=$(sed -n 's/^destroyed (\([0-9]*\)):$/\1/p' /tmp/gc.out)
  echo "  > exit $rc, $calls zfs calls ($destroy_calls destroy), $destroyed destroyed"
}

for point in "tpool 10" "rpool 1000"; do
  set -- $point
  pool=$1 n=$2
  at "$pool: $n snapshots"
  vl be list --pool "$pool"
  check_eq "be list --pool $pool exits 0" 0 "$rc"
  check_eq "it lists the 40 environments and their $n snapshots" \
    "$("$ZFS" list -H -t all -o name -r "$pool/ROOT" | grep "^$pool/ROOT/[^/]*$")" \
    "$(printf '%s\n' "$out" | tail -n +5 | cut -c1-60 | sed 's/ *$//')"
  check_contains "it names the running environment" "running: rpool/ROOT/be01" "$out"
  figures "$n" be-list "$VL be list --pool $pool" \
    zfs-list "$ZFS list -H -t all -o name,creation,used,mountpoint -r $pool/ROOT" \
    zfs-list-locked "$LOCKED $ZFS list -H -t all -o name,creation,used,mountpoint -r $pool/ROOT"
  gc "$pool" --keep 5
  check_eq "gc --keep 5 dry run exits 0" 0 "$rc"
  check_eq "the dry run destroys nothing" 0 "$destroy_calls"
  echo "count gc-dry-run $n $calls $destroy_calls $destroyed" | tee -a /results/bench.txt
done
# Queries do not grow with the snapshots: the two dry runs make as many calls.
dry=$(awk '$1 == "count" && $2 == "gc-dry-run" { print $4 }' /results/bench.txt | sort -u | wc -l)
check_eq "the dry runs at 10 and 1000 snapshots make as many zfs calls" 1 "$dry"

for point in "tpool 10" "rpool 1000"; do
  set -- $point
  pool=$1 n=$2
  at "$pool: gc --keep 5 --confirm"
  gc "$pool" --keep 5 --confirm
  check_eq "gc --keep 5 --confirm on $pool exits 0" 0 "$rc"
  echo "count gc-confirm $n $calls $destroy_calls $destroyed" | tee -a /results/bench.txt
  check_eq "besides its destroys, it makes the dry run's calls" \
    "$(awk -v n="$n" '$2 == "gc-dry-run" && $3 == n { print $4 }' /results/bench.txt)" \
    "$((calls - destroy_calls))"
  "$ZFS" list -H -t all -o name -r "$pool/ROOT" | grep "^$pool/ROOT/[^/]*$" | LC_ALL=C sort >/tmp/left
  sed -n '/^destroyed (/,$ s/^  //p' /tmp/gc.out | LC_ALL=C sort >/tmp/destroyed
  check_eq "nothing it destroyed is left" "" "$(LC_ALL=C comm -12 /tmp/left /tmp/destroyed)"
  echo "  (kept $(sed -n 's/^kept (\([0-9]*\)):$/\1/p' /tmp/gc.out), left $(wc -l </tmp/left))"
done
at "done"
lab_done
