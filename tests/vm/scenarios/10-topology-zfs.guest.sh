# Guest side of the topology scenario: for each plan, zpool create with the
# plan's vdev arguments over sparse files named by serial, then the pool's
# layout as `zpool status` shows it against the planned groups.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/zfs/zfs.sh
check "the ZFS modules load" zfs_load
V=/tmp/vdev
mkdir -p $V
for s in A B C D E F G H I J K L; do truncate -s 128M "$V/$s"; done

# layout POOL: the pool's vdevs as "C D mirror(A B) special: D logs: ...",
# disks by serial, group names without their index.
layout() {
  zpool status -P "$1" | awk -v dir="$V/" '
    /^\tNAME / { on = 1; next }
    on && !/^\t/ { exit }
    on {
      line = substr($0, 2); match(line, /^ */); depth = RLENGTH / 2
      split(substr(line, RLENGTH + 1), f, " "); name = f[1]
      if (index(name, dir) == 1) name = substr(name, length(dir) + 1)
      if (open && depth <= 1) { out = out ")"; open = 0 }
      if (depth == 0) { if (seen++) out = out " " name ":"; next }
      if (depth == 1) {
        if (name ~ /^(mirror|raidz[123])-[0-9]+$/) {
          sub(/-[0-9]+$/, "", name); out = out " " name "("; open = 1; first = 1
        } else out = out " " name
        next
      }
      out = out (first ? "" : " ") name; first = 0
    }
    END { if (open) out = out ")"; print substr(out, 2) }'
}

# pool NAME EXPECTED PLAN-ARGS...: plans, creates the pool with -f (zpool asks
# for it when plain disks stand beside a redundant vdev), compares its layout.
n=0
pool() {
  name=$1 want=$2; shift 2
  n=$((n + 1))
  vl topology plan --mapper-prefix "$V/" "$@"
  check_eq "$name: plan exits 0" 0 "$rc"
  args=$(printf '%s\n' "$out" | sed -n 's/^zpool vdev: //p')
  # shellcheck disable=SC2086
  check "$name: zpool create" zpool create -f -m none "lt$n" $args
  check_eq "$name: zpool builds the planned vdevs" "$want" "$(layout "lt$n")"
  zpool destroy "lt$n"
}

pool "a stripe after a mirror" "C D mirror(A B)" \
  --disk A --disk B --disk C --disk D --topology "mirror 2 | stripe 2"
# zpool asks for -f when plain disks stand beside a mirror (the arguments of
# the plan above are still in $args).
# shellcheck disable=SC2086
if zpool create -m none lt9 $args 2>/tmp/zpool.err; then
  fail "without -f zpool refuses plain disks beside a mirror"
  zpool destroy lt9
else
  check_contains "without -f zpool refuses plain disks beside a mirror" "replication level" \
    "$(cat /tmp/zpool.err)"
fi
pool "stripes between raidz and mirror, every class counted" \
  "A E raidz1(B C D) mirror(F G) special: mirror(H I) logs: J cache: K spares: L" \
  --disk A --disk B --disk C --disk D --disk E --disk F --disk G --disk H --disk I \
  --disk J --disk K --disk L --topology "stripe 1 | raidz1 3 | stripe 1 | mirror 2" \
  --special "mirror 2" --log "stripe 1" --cache 1 --spare 1
pool "named groups, plain special, mirrored log" \
  "C mirror(A B) special: D logs: mirror(E F) cache: G spares: H" \
  --disk A --disk B --disk C --disk D --disk E --disk F --disk G --disk H \
  --topology "mirror sn-A B | stripe C" --special "stripe D" --log "mirror E F" \
  --cache G --spare sn-H
pool "two raidz2 and plain special and log disks" \
  "raidz2(A B C D) raidz2(E F G H) special: I J logs: K L" \
  --disk A --disk B --disk C --disk D --disk E --disk F --disk G --disk H --disk I \
  --disk J --disk K --disk L --topology "raidz2 4 | raidz2 4" --special "stripe 2" --log "stripe 2"

# A plan without plain data disks needs no -f.
vl topology plan --mapper-prefix "$V/" --disk A --disk B --disk C --disk D --disk E --disk F \
  --topology "mirror 2 | mirror 2" --special "mirror 2"
args=$(printf '%s\n' "$out" | sed -n 's/^zpool vdev: //p')
# shellcheck disable=SC2086
check "the worked example: zpool create without -f" zpool create -m none lt0 $args
check_eq "the worked example: zpool builds the planned vdevs" \
  "mirror(A B) mirror(C D) special: mirror(E F)" "$(layout lt0)"
zpool destroy lt0
check_eq "no pool left" "" "$(zpool list -H 2>&1)"
lab_done
