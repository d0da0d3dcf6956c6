#!/usr/bin/env bash
# `make bench`: each read-only command of the release build side by side with
# the C tool that does the same read, one hyperfine run per pair, and the
# peak resident memory of each; then the VM lab's discover benchmark. Prints
# one table and exits 1 when a ratio misses its goal. A person runs this
# before a release, on a quiet machine; no test runs it.
#
#   bench.sh BUILD_DIR
#
# Results: BUILD_DIR/bench/{NAME}.md and {NAME}.json (hyperfine's exports),
# rss.txt, lab/ (the lab's raw figures) and summary.md (the table).
# Within its hyperfine run a pair alternates in blocks (ours, peer, ours, ...),
# so that a burst of load on a shared machine falls on both commands; the
# medians are taken over all runs of each command.
#
# Environment: BENCH_RUNS runs of each command (default 60, at least 30),
# BENCH_BLOCKS blocks they are split into (5), BENCH_WARMUP warm-up runs
# before each block (3), BENCH_RSS_RUNS (9), BENCH_LAB=0 leaves the lab out,
# BENCH_LAB_ROUNDS (31).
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
for tool in hyperfine jq /usr/bin/time grub-editenv lsblk blkid uname; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

rm -rf "$out"
mkdir -p "$out"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorlune-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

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

# Rows of the table, tab-separated:
# label, peer label, ours s, peer s, ratio, goal, rss ours KiB, rss peer KiB, rss ratio, rss goal, verdict
rows=()
missed=0

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# within VALUE GOAL: true when VALUE <= GOAL (a goal of "-" always holds).
within() { [ "$2" = - ] || awk -v v="$1" -v g="$2" 'BEGIN { exit !(v != "-" && v <= g) }'; }
# quoted WORD...: the words as one command line for hyperfine -N.
quoted() { printf '%q ' "$@"; }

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
# run of both commands, their peak RSS, and one row of the table.
pair() {
  local name=$1 label=$2 peer_label=$3 goal=$4 rss_goal=$5
  local -n ours_cmd=$6 peer_cmd=$7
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
  echo "== $label against $peer_label"
  local commands=() b
  for ((b = 0; b < blocks; b++)); do
    commands+=(--command-name="$label" "$(quoted "${ours_cmd[@]}")"
      --command-name="$peer_label" "$(quoted "${peer_cmd[@]}")")
  done
  hyperfine -N --style basic --warmup "$warmup" --runs $((runs / blocks)) "${ignore[@]}" \
    --export-json "$out/$name.json" --export-markdown "$out/$name.md" "${commands[@]}" |
    grep -E '^(Benchmark|  Time)' || true
  local ours_s peer_s
  ours_s=$(median_of "$out/$name.json" "$label")
  peer_s=$(median_of "$out/$name.json" "$peer_label")
  local r rss_o rss_p rss_r verdict=ok misses=()
  r=$(ratio "$ours_s" "$peer_s")
  rss_o=$(peak_rss "${ours_cmd[@]}")
  rss_p=$(peak_rss "${peer_cmd[@]}")
  rss_r=$(ratio "$rss_o" "$rss_p")
  printf '%s\t%s KiB\t%s KiB\n' "$name" "$rss_o" "$rss_p" >>"$out/rss.txt"
  within "$r" "$goal" || misses+=(wall)
  if [ "$rss_goal" != - ] && ! within "$rss_r" "$rss_goal"; then
    misses+=(RSS)
  fi
  if [ "${#misses[@]}" -gt 0 ]; then
    verdict="MISSED (${misses[*]})"
    missed=1
  fi
  rows+=("$label	$peer_label	$ours_s	$peer_s	$r	$goal	$rss_o	$rss_p	$rss_r	$rss_goal	$verdict")
}

list_ours=("$bin" vorlune list --boot-dir "$boot")
list_peer=(grub-editenv "$env_file" list)
pair list "vorlune list --boot-dir D" "grub-editenv D/vorlune/vorlune.env list" 1.2 1.5 list_ours list_peer

discover_ours=("$bin" disk discover)
discover_peer=(lsblk -dno NAME,SERIAL)
pair discover "disk discover" "lsblk -dno NAME,SERIAL" 1.2 1.5 discover_ours discover_peer

scan_ours=("$bin" disk scan-luks)
scan_peer=(blkid)
pair scan-luks "disk scan-luks" "blkid" 1.2 1.5 scan_ours scan_peer

mode_ours=("$bin" system boot-mode)
mode_peer=(uname -m)
pair boot-mode "system boot-mode" "uname -m" 1.3 - mode_ours mode_peer

plan_ours=("$bin" topology plan --disk A --disk B --disk C)
true_peer=(/bin/true)
pair plan "topology plan --disk A --disk B --disk C" "/bin/true" 1.5 - plan_ours true_peer

version_ours=("$bin" --version)
pair version "--version" "/bin/true" 1.3 - version_ours true_peer

# The lab's discover benchmark: 24 disks on three buses in a QEMU guest.
lab_note=""
if [ "${BENCH_LAB:-1}" != 0 ]; then
  echo
  echo "== VM lab: disk discover against lsblk -dno NAME,SERIAL (log: $out/lab.log)"
  lab_rc=0
  VMLAB_BENCH_OUT=$out/lab VMLAB_BENCH_ROUNDS=${BENCH_LAB_ROUNDS:-31} \
    "$root/tests/vm/lab.sh" --bin "$bin" --cache "$build/vmlab-cache" 06-discover-bench \
    >"$out/lab.log" 2>&1 || lab_rc=$?
  sed -n '/^benchmark:/,/^$/p' "$out/lab.log" | grep -v '^$' | grep -v '^\[' || true
  if [ "$lab_rc" -eq 77 ]; then
    lab_note="lab: skipped (QEMU cannot be had on this machine)"
  elif [ "$lab_rc" -ne 0 ] || [ ! -s "$out/lab/bench24.txt" ]; then
    tail -n 40 "$out/lab.log" >&2
    echo "bench: the VM lab failed (status $lab_rc)" >&2
    missed=1
    lab_note="lab: FAILED (status $lab_rc)"
  else
    # "point DISKS discover_median discover_min lsblk_median lsblk_min", in microseconds.
    d=- l=-
    read -r d l < <(awk '$1 == "point" && $2 == 24 { print $3 / 1e6, $5 / 1e6 }' "$out/lab/bench24.txt") || true
    r=$(ratio "$d" "$l")
    verdict=ok
    within "$r" 1.3 || { verdict="MISSED (wall)"; missed=1; }
    rows+=("lab: disk discover, 24 disks	lsblk -dno NAME,SERIAL	$d	$l	$r	1.3	-	-	-	-	$verdict")
  fi
else
  lab_note="lab: left out (BENCH_LAB=0)"
fi

# ms SECONDS: milliseconds with three decimals.
ms() { awk -v s="$1" 'BEGIN { printf "%.3f", s * 1000 }'; }
# mib KIB: MiB with one decimal, or "-".
mib() { if [ "$1" = - ]; then echo -; else awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; fi; }
# goal G: "<= G", or "-" without one.
goal() { if [ "$1" = - ]; then echo -; else echo "<= $1"; fi; }

{
  echo "| command | C peer | ours ms | peer ms | ratio | goal | RSS ours / peer MiB | RSS ratio | RSS goal | verdict |"
  echo "|---|---|---:|---:|---:|---|---:|---:|---|---|"
  for row in "${rows[@]}"; do
    IFS=$'\t' read -r label peer o p r g ro rp rr rg v <<<"$row"
    printf '| `%s` | `%s` | %s | %s | %s | %s | %s / %s | %s | %s | %s |\n' "$label" "$peer" \
      "$(ms "$o")" "$(ms "$p")" "$r" "$(goal "$g")" "$(mib "$ro")" "$(mib "$rp")" "$rr" \
      "$(goal "$rg")" "$v"
  done
} >"$out/summary.md"

echo
echo "== Summary: medians of $runs runs in $blocks alternating blocks (lab: of ${BENCH_LAB_ROUNDS:-31} rounds), peak RSS median of $rss_runs runs"
printf '%-42s %-40s %9s %9s %6s %7s %13s %6s %7s  %s\n' command "C peer" "ours ms" "peer ms" ratio goal \
  "RSS MiB" ratio goal verdict
for row in "${rows[@]}"; do
  IFS=$'\t' read -r label peer o p r g ro rp rr rg v <<<"$row"
  printf '%-42s %-40s %9s %9s %6s %7s %13s %6s %7s  %s\n' "$label" "$peer" "$(ms "$o")" "$(ms "$p")" \
    "$r" "$(goal "$g")" "$(mib "$ro") / $(mib "$rp")" "$rr" "$(goal "$rg")" "$v"
done
[ -z "$lab_note" ] || echo "$lab_note"
echo "results: $out"
if [ "$missed" -ne 0 ]; then
  echo "bench: a goal was missed"
  exit 1
fi
echo "bench: every goal held"
