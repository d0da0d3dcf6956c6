#!/usr/bin/env bash
# `make bench`: each read-only command of the release build side by side with
# the C tool that does the same read, one hyperfine run per pair, and the
# peak resident memory of each; then the VM lab's three scales (64 disks, a
# thousand snapshots, a 64 MiB boot stage). Prints one table per scale and
# exits 1 when a figure misses its goal. A person runs this before a release,
# on a quiet machine; no test runs it.
#
#   bench.sh BUILD_DIR
#
# vorlune-install locks all its pages before any command work (no secret may
# reach swap), so each C tool also runs a second time under the same lock: the
# loader preloads scripts/mlock-preload.c, which makes the same mlockall call
# at start. Goals hold our figures against that locked peer; the unlocked
# peer's figures stand beside them for reference.
#
# Results under BUILD_DIR/bench/: {NAME}.md and {NAME}.json (hyperfine's
# exports), lab/ (the guests' raw figures), lab.log, summary.md (the tables)
# and summary.json (every row).
# Within its hyperfine run a pair alternates in blocks (ours, peer, locked
# peer, ours, ...), so that a burst of load on a shared machine falls on all
# of them; the medians are taken over all runs of each command.
#
# Environment: BENCH_RUNS runs of each command (default 60, at least 30),
# BENCH_BLOCKS blocks they are split into (5), BENCH_WARMUP warm-up runs
# before each block (3), BENCH_RSS_RUNS (9), BENCH_LAB=0 leaves the lab out,
# BENCH_LAB_ROUNDS runs of each command per lab point (15),
# BENCH_LAB_FILE_ROUNDS runs of the 64 MiB install and its peer (7),
# BENCH_LAB_FIGURES=DIR judges the guests' figures of an earlier run (a copy
# of its bench/lab directory) instead of running the lab.
# Exit status: 0 every goal held, 1 a goal was missed, 2 the bench could not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/vorlune-install
out=$build/bench
runs=${BENCH_RUNS:-60}
blocks=${BENCH_BLOCKS:-5}
warmup=${BENCH_WARMUP:-3}
rss_runs=${BENCH_RSS_RUNS:-9}

die() {
  echo "bench: $*" >&2
  exit 2
}

[ -x "$bin" ] || die "no program at $bin (make bench builds it)"
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" 2>/dev/null ||
  die "$build is not a release build"
if grep -qx 'VORLUNE_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  die "$build is a sanitized build"
fi
[ "$runs" -ge 30 ] || die "BENCH_RUNS must be at least 30"
[ "$blocks" -ge 1 ] && [ $((runs % blocks)) -eq 0 ] || die "BENCH_RUNS must be a multiple of BENCH_BLOCKS"
for tool in hyperfine jq /usr/bin/time grub-editenv lsblk blkid uname cc ldd; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

rm -rf "$out"
mkdir -p "$out"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorlune-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The memory lock for the peers: the program loader run directly, preloading
# the library ("ld.so --preload LIB TOOL ARGS"), so that no wrapper process
# adds to the peer's cost.
preload=$out/mlock-preload.so
cc -O2 -shared -fPIC -o "$preload" "$root/scripts/mlock-preload.c" || die "cannot build $preload"
loader=$(ldd /bin/true | awk '$1 ~ /\/ld-linux/ { print $1; exit }')
[ -x "$loader" ] || die "cannot find the program loader of /bin/true"
locked_lines=$("$loader" --preload "$preload" /bin/grep VmLck /proc/self/status || true)
case "$locked_lines" in
  *VmLck:*" 0 kB"*) die "the preloaded memory lock locks nothing here (mlockall refused?)" ;;
  *VmLck:*) ;;
  *) die "the program loader does not run a locked peer" ;;
esac

# The boot directory that `vorlune list` reads: both slots staged, B on trial.
boot=$tmp/boot
for slot in A B; do
  mkdir -p "$boot/vorlune/$slot"
  head -c 65536 /dev/zero >"$boot/vorlune/$slot/vmlinuz"
  head -c 131072 /dev/zero >"$boot/vorlune/$slot/initramfs.img"
  echo "bench-$slot" >"$boot/vorlune/$slot/version"
done
env_file=$boot/vorlune/vorlune.env
grub-editenv "$env_file" create
grub-editenv "$env_file" set vorlune_slot=A vorlune_try=B vorlune_try_left=1

# Rows of the tables, tab-separated:
#   scale, size, what, against, ours, peer (locked), peer unlocked, unit,
#   ratio, goal, RSS ours KiB, RSS peer locked KiB, RSS peer unlocked KiB,
#   RSS ratio, RSS goal, verdict
# ours, peer and unlocked are in the row's unit; "-" where there is nothing.
rows=()
missed=0

# ratio A B: A / B with two decimals; "-" when either is missing or A < 0 or B <= 0
# (a slope that noise turned negative judges nothing).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b != "-" && a >= 0 && b > 0) printf "%.2f", a / b; else print "-" }'; }
# within VALUE GOAL: true when VALUE <= GOAL (a goal of "-" always holds).
within() { [ "$2" = - ] || awk -v v="$1" -v g="$2" 'BEGIN { exit !(v != "-" && v <= g) }'; }
# quoted WORD...: the words as one command line for hyperfine -N.
quoted() { printf '%q ' "$@"; }
# ms SECONDS: milliseconds with three decimals.
ms() { awk -v s="$1" 'BEGIN { if (s == "-") print "-"; else printf "%.3f", s * 1000 }'; }

# row SCALE SIZE WHAT AGAINST OURS PEER UNLOCKED UNIT GOAL RSS_O RSS_P RSS_U RSS_GOAL:
# one row of the tables with its ratios and verdict.
row() {
  local scale=$1 size=$2 what=$3 against=$4 o=$5 p=$6 u=$7 unit=$8 goal=$9
  local rss_o=${10} rss_p=${11} rss_u=${12} rss_goal=${13}
  local r rr verdict=ok misses=()
  r=$(ratio "$o" "$p")
  rr=$(ratio "$rss_o" "$rss_p")
  within "$r" "$goal" || misses+=(wall)
  within "$rr" "$rss_goal" || misses+=(RSS)
  if [ "${#misses[@]}" -gt 0 ]; then
    verdict="MISSED (${misses[*]})"
    missed=1
  fi
  [ "$goal" != - ] || [ "$rss_goal" != - ] || verdict=-
  rows+=("$scale	$size	$what	$against	$o	$p	$u	$unit	$r	$goal	$rss_o	$rss_p	$rss_u	$rr	$rss_goal	$verdict")
}

# median_of JSON NAME: the median in seconds of every run of the command NAME.
median_of() {
  jq -r --arg name "$2" '[.results[] | select(.command == $name) | .times[]] | sort |
    if length % 2 == 1 then .[(length - 1) / 2] else (.[length / 2 - 1] + .[length / 2]) / 2 end' "$1"
}

# peak_rss WORD...: the median peak resident set in KiB of rss_runs runs.
peak_rss() {
  local i
  for ((i = 0; i < rss_runs; i++)); do
    /usr/bin/time -f %M -o "$tmp/rss" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$tmp/rss"
  done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# pair NAME LABEL PEER_LABEL GOAL RSS_GOAL OURS_ARRAY PEER_ARRAY: one hyperfine
# run of ours, the peer and the locked peer, their peak RSS, and one row.
pair() {
  local name=$1 label=$2 peer_label=$3 goal=$4 rss_goal=$5
  local -n ours_cmd=$6 peer_cmd=$7
  local locked_cmd=("$loader" --preload "$preload" "$(command -v "${peer_cmd[0]}")" "${peer_cmd[@]:1}")
  local ignore=()
  if ! "${ours_cmd[@]}" >/dev/null 2>"$tmp/err"; then
    cat "$tmp/err" >&2
    die "$label fails"
  fi
  # A peer that finds nothing may say so with its status (blkid exits 2).
  if ! "${peer_cmd[@]}" >/dev/null 2>&1; then
    ignore=(--ignore-failure)
  fi
  echo
  echo "== $label against $peer_label, unlocked and locked"
  local commands=() b
  for ((b = 0; b < blocks; b++)); do
    commands+=(--command-name="$label" "$(quoted "${ours_cmd[@]}")"
      --command-name="$peer_label" "$(quoted "${peer_cmd[@]}")"
      --command-name="$peer_label (locked)" "$(quoted "${locked_cmd[@]}")")
  done
  hyperfine -N --style basic --warmup "$warmup" --runs $((runs / blocks)) "${ignore[@]}" \
    --export-json "$out/$name.json" --export-markdown "$out/$name.md" "${commands[@]}" |
    grep -E '^(Benchmark|  Time)' || true
  local ours_s peer_s locked_s rss_o rss_p rss_l
  ours_s=$(median_of "$out/$name.json" "$label")
  peer_s=$(median_of "$out/$name.json" "$peer_label")
  locked_s=$(median_of "$out/$name.json" "$peer_label (locked)")
  rss_o=$(peak_rss "${ours_cmd[@]}")
  rss_p=$(peak_rss "${peer_cmd[@]}")
  rss_l=$(peak_rss "${locked_cmd[@]}")
  row host - "$label" "$peer_label" "$(ms "$ours_s")" "$(ms "$locked_s")" "$(ms "$peer_s")" ms "$goal" \
    "$rss_o" "$rss_l" "$rss_p" "$rss_goal"
}

list_ours=("$bin" vorlune list --boot-dir "$boot")
list_peer=(grub-editenv "$env_file" list)
pair list "vorlune list --boot-dir D" "grub-editenv D/vorlune/vorlune.env list" 1.2 1.2 list_ours list_peer

discover_ours=("$bin" disk discover)
discover_peer=(lsblk -dno NAME,SERIAL)
pair discover "disk discover" "lsblk -dno NAME,SERIAL" 1.2 1.2 discover_ours discover_peer

scan_ours=("$bin" disk scan-luks)
scan_peer=(blkid)
pair scan-luks "disk scan-luks" "blkid" 1.2 1.2 scan_ours scan_peer

mode_ours=("$bin" system boot-mode)
mode_peer=(uname -m)
pair boot-mode "system boot-mode" "uname -m" 1.3 - mode_ours mode_peer

plan_ours=("$bin" topology plan --disk A --disk B --disk C)
true_peer=(/bin/true)
pair plan "topology plan --disk A --disk B --disk C" "/bin/true" 1.3 - plan_ours true_peer

version_ours=("$bin" --version)
pair version "--version" "/bin/true" 1.3 - version_ours true_peer

# --- The VM lab's scales ---

# fig FILE NAME SIZE FIELD: a figure of a guest (FIELD 1 median us, 2 fastest
# us, 3 peak RSS KiB), or "-".
fig() { awk -v n="$2" -v s="$3" -v f="$4" '$1 == "figure" && $2 == n && $3 == s { v = $(3 + f) } END { print (v == "" ? "-" : v) }' "$1"; }
# count FILE NAME SIZE FIELD: a count of a guest (FIELD 1 zfs calls, 2 destroy calls, 3 names destroyed).
count() { awk -v n="$2" -v s="$3" -v f="$4" '$1 == "count" && $2 == n && $3 == s { v = $(3 + f) } END { print (v == "" ? "-" : v) }' "$1"; }
# us2ms MICROSECONDS
us2ms() { awk -v u="$1" 'BEGIN { if (u == "-") print "-"; else printf "%.1f", u / 1000 }'; }
# slope FILE NAME LOW HIGH: the cost in microseconds of one more disk between LOW and HIGH disks.
slope() {
  local lo hi
  lo=$(fig "$1" "$2" "$3" 1)
  hi=$(fig "$1" "$2" "$4" 1)
  awk -v a="$lo" -v b="$hi" -v n=$(($4 - $3)) 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.0f", (b - a) / n }'
}
# lab_pair SCALE FILE SIZE LABEL OURS PEER_LABEL PEER GOAL RSS_GOAL: one row from
# a guest's figures of ours, the peer and the locked peer ("PEER-locked").
lab_pair() {
  local f=$2 size=$3
  row "$1" "$size" "$4" "$6" "$(us2ms "$(fig "$f" "$5" "$size" 1)")" "$(us2ms "$(fig "$f" "$7-locked" "$size" 1)")" \
    "$(us2ms "$(fig "$f" "$7" "$size" 1)")" ms "$8" \
    "$(fig "$f" "$5" "$size" 3)" "$(fig "$f" "$7-locked" "$size" 3)" "$(fig "$f" "$7" "$size" 3)" "$9"
}

lab_note=""
if [ "${BENCH_LAB:-1}" != 0 ]; then
  lab_rc=0
  if [ -n "${BENCH_LAB_FIGURES:-}" ]; then
    echo
    echo "== VM lab: the figures in $BENCH_LAB_FIGURES"
    mkdir -p "$out/lab"
    cp "$BENCH_LAB_FIGURES"/*.txt "$out/lab/" || die "no figures in $BENCH_LAB_FIGURES"
    lab_note="lab: figures of an earlier run ($BENCH_LAB_FIGURES)"
  else
    echo
    echo "== VM lab: the disk, snapshot and file-size scales (log: $out/lab.log)"
    VMLAB_BENCH_OUT=$out/lab VMLAB_BENCH_ROUNDS=${BENCH_LAB_ROUNDS:-15} \
      VMLAB_BENCH_FILE_ROUNDS=${BENCH_LAB_FILE_ROUNDS:-7} \
      "$root/tests/vm/lab.sh" --bin "$bin" --cache "$build/vmlab-cache" \
      20-scale-disks-bench 21-scale-snapshots-bench 22-scale-files-bench >"$out/lab.log" 2>&1 || lab_rc=$?
    grep -E '^(PASS|FAIL) |^vmlab: wall time' "$out/lab.log" || true
  fi
  if [ "$lab_rc" -eq 77 ]; then
    lab_note="lab: skipped (QEMU cannot be had on this machine)"
  elif [ "$lab_rc" -ne 0 ]; then
    grep -E '^FAIL|FAIL -' "$out/lab.log" | head -n 40 >&2 || true
    echo "bench: the VM lab failed (status $lab_rc)" >&2
    missed=1
    lab_note="lab: FAILED (status $lab_rc), see $out/lab.log"
  fi
  if [ "$lab_rc" -ne 77 ]; then
    f=$out/lab/disks.txt
    if [ -s "$f" ]; then
      for n in 8 32 64; do
        goal=- && [ "$n" = 64 ] && goal=1.2
        lab_pair disks "$f" "$n" "disk discover" discover "lsblk -dno NAME,SERIAL" lsblk "$goal" "$goal"
        lab_pair disks "$f" "$n" "disk scan-luks" scan-luks "blkid" blkid "$goal" "$goal"
      done
      for what in discover:lsblk scan-luks:blkid; do
        name=${what%%:*} peer=${what#*:}
        row disks "32->64" "$name: us per added disk" "the same, 8->32" "$(slope "$f" "$name" 32 64)" \
          "$(slope "$f" "$name" 8 32)" - "us/disk" 1.25 - - - -
        row disks "32->64" "$peer: us per added disk" "the same, 8->32" "$(slope "$f" "$peer" 32 64)" \
          "$(slope "$f" "$peer" 8 32)" - "us/disk" - - - - -
      done
      row disks 24 "partition (dry run), 24 disks" "1 s" "$(us2ms "$(fig "$f" partition-dry-run 24 1)")" 1000 - ms 0.5 \
        "$(fig "$f" partition-dry-run 24 3)" - - -
      row disks 64 "topology plan, 64 serials" "1 s" "$(us2ms "$(fig "$f" topology-plan 64 1)")" 1000 - ms 0.5 \
        "$(fig "$f" topology-plan 64 3)" - - -
    else
      row disks - "the disk scale" "(no figures)" - - - - 0 - - - -
    fi
    f=$out/lab/snapshots.txt
    if [ -s "$f" ]; then
      zfs_q="zfs list -H -t all -o name,creation,used,mountpoint -r P/ROOT"
      lab_pair snapshots "$f" 10 "be list" be-list "$zfs_q" zfs-list - -
      lab_pair snapshots "$f" 1000 "be list" be-list "$zfs_q" zfs-list 1.3 1.2
      row snapshots 1000 "be list: peak RSS" "be list at 10 snapshots" - - - KiB - \
        "$(fig "$f" be-list 1000 3)" "$(fig "$f" be-list 10 3)" - 1.5
      row snapshots "10->1000" "be gc --keep 5 (dry run): zfs calls" "the same at 10 snapshots" \
        "$(count "$f" gc-dry-run 1000 1)" "$(count "$f" gc-dry-run 10 1)" - calls 1.0 - - - -
      for n in 10 1000; do
        c=$(count "$f" gc-confirm "$n" 1) dc=$(count "$f" gc-confirm "$n" 2)
        queries=$(awk -v c="$c" -v d="$dc" 'BEGIN { print (c == "-" || d == "-") ? "-" : c - d }')
        row snapshots "$n" "be gc --keep 5 --confirm: zfs calls besides destroys" "the dry run's calls" \
          "$queries" "$(count "$f" gc-dry-run "$n" 1)" - calls 1.0 - - - -
        row snapshots "$n" "be gc --keep 5 --confirm: destroy calls" "names destroyed" \
          "$dc" "$(count "$f" gc-confirm "$n" 3)" - calls 1.0 - - - -
      done
    else
      row snapshots - "the snapshot scale" "(no figures)" - - - - 0 - - - -
    fi
    f=$out/lab/files.txt
    if [ -s "$f" ]; then
      o=$(fig "$f" install 64 1) p=$(fig "$f" cp-sync 64 1)
      rate() { awk -v u="$1" 'BEGIN { if (u == "-" || u == 0) print "-"; else printf "%.1f", 64 / (u / 1e6) }'; }
      row "large files" "64 MiB" "install --slot inactive --confirm ($(rate "$o") MiB/s)" \
        "cp + sync ($(rate "$p") MiB/s)" "$(us2ms "$o")" "$(us2ms "$p")" - ms 1.3 - - - -
    else
      row "large files" - "the file-size scale" "(no figures)" - - - - 0 - - - -
    fi
  fi
else
  lab_note="lab: left out (BENCH_LAB=0)"
fi

# --- Tables ---

# mib KIB: MiB with two decimals, or "-".
mib() { awk -v k="$1" 'BEGIN { if (k == "-") print "-"; else printf "%.2f", k / 1024 }'; }
# goal G: "<= G", or "-" without one.
goal() { if [ "$1" = - ]; then echo -; else echo "<= $1"; fi; }
scales=()
for r in "${rows[@]}"; do
  s=${r%%	*}
  case " ${scales[*]-} " in *" $s "*) ;; *) scales+=("$s") ;; esac
done
header="| size | command | against | ours | peer (locked) | peer | ratio | goal | RSS ours / locked / unlocked MiB | RSS ratio | RSS goal | verdict |"
{
  for s in "${scales[@]}"; do
    echo
    echo "### $s"
    echo
    echo "$header"
    echo "|---|---|---|---:|---:|---:|---:|---|---:|---:|---|---|"
    for r in "${rows[@]}"; do
      IFS=$'\t' read -r scale size what against o p u unit rt g ro rp ru rr rg v <<<"$r"
      [ "$scale" = "$s" ] || continue
      printf '| %s | `%s` | `%s` | %s %s | %s | %s | %s | %s | %s / %s / %s | %s | %s | %s |\n' "$size" "$what" \
        "$against" "$o" "$unit" "$p" "$u" "$rt" "$(goal "$g")" "$(mib "$ro")" "$(mib "$rp")" "$(mib "$ru")" \
        "$rr" "$(goal "$rg")" "$v"
    done
  done
} >"$out/summary.md"
printf '%s\n' "${rows[@]}" | jq -R -s '[split("\n")[] | select(length > 0) | split("\t") |
  {scale: .[0], size: .[1], command: .[2], against: .[3], ours: .[4], peer_locked: .[5],
   peer_unlocked: .[6], unit: .[7], ratio: .[8], goal: .[9], rss_ours_kib: .[10],
   rss_peer_locked_kib: .[11], rss_peer_unlocked_kib: .[12], rss_ratio: .[13], rss_goal: .[14],
   verdict: .[15]}]' >"$out/summary.json"

echo
echo "== Summary: host medians of $runs runs in $blocks alternating blocks, peak RSS median of $rss_runs runs;"
echo "   lab medians of ${BENCH_LAB_ROUNDS:-15} rounds (${BENCH_LAB_FILE_ROUNDS:-7} for large files); ratios against the locked peer"
for s in "${scales[@]}"; do
  echo
  echo "-- $s"
  printf '%-7s %-58s %-34s %12s %10s %10s %6s %7s %20s %6s %7s  %s\n' size command against ours "peer lock" \
    peer ratio goal "RSS MiB o/lock/unl" ratio goal verdict
  for r in "${rows[@]}"; do
    IFS=$'\t' read -r scale size what against o p u unit rt g ro rp ru rr rg v <<<"$r"
    [ "$scale" = "$s" ] || continue
    printf '%-7s %-58s %-34s %12s %10s %10s %6s %7s %20s %6s %7s  %s\n' "$size" "$what" "$against" "$o $unit" \
      "$p" "$u" "$rt" "$(goal "$g")" "$(mib "$ro")/$(mib "$rp")/$(mib "$ru")" "$rr" "$(goal "$rg")" "$v"
  done
done
[ -z "$lab_note" ] || echo "$lab_note"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "results: $out"
if [ "$missed" -ne 0 ]; then
  echo "bench: a goal was missed"
  exit 1
fi
echo "bench: every goal held"
