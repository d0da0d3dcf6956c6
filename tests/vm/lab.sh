#!/usr/bin/env bash
# The VM lab: boots Debian's cloud kernel in QEMU with disks that carry
# serials, runs each scenario's script with the built vorlune-install inside
# the guest, and reports. Every disk the guests touch is an image file in a
# temporary directory that is removed afterwards; the host's own disks and
# boot files are never touched.
#
#   lab.sh --bin PATH [--cache DIR] [--jobs N] [SCENARIO...]
#
# --cache: the machine-wide store of what the lab builds once and reuses
# (default $VMLAB_CACHE, else /var/cache/vorlune-vmlab): the lab's apt lists,
# the kernel, OpenZFS and the Debian root, each under a key of its inputs
# and built under a lock, so that runs from any clone share them and two
# runs at once build nothing twice. What comes from the checkout (the base
# initramfs, the ZFS archive, the payload with the binary) is built per run.
# --jobs: guests at once (default: one less than the processors, 2 to 4).
#
# SCENARIO names a file under scenarios/ without its .sh (default: all but
# those marked "# vmlab: bench-only", which run only when named: `make bench`
# runs them, and those marked "# vmlab: named-only").
# Environment: VMLAB_ACCEL=kvm uses KVM instead of TCG; VMLAB_KEEP=1 keeps
# the work directories for inspection.
# Exit status: 0 all passed, 1 a scenario failed, 77 QEMU cannot be had here.
set -uo pipefail
LAB_DIR=$(cd "$(dirname "$0")" && pwd)
export LAB_DIR
# Guests at once: one less than the processors (each TCG guest keeps one
# busy), at least 2, at most 4.
procs=$(nproc 2>/dev/null || echo 2)
jobs=$((procs - 1))
[ "$jobs" -ge 2 ] || jobs=2
[ "$jobs" -le 4 ] || jobs=4
bin="" cache=""
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h | --help) sed -n '2,23p' "$0"; exit 0 ;;
    *) only+=("$1"); shift ;;
  esac
done
[ -n "$bin" ] && [ -x "$bin" ] || { echo "vmlab: --bin must name the built vorlune-install" >&2; exit 1; }
LAB_BIN=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
LAB_STORE=${cache:-${VMLAB_CACHE:-/var/cache/vorlune-vmlab}}
mkdir -p "$LAB_STORE"
LAB_STORE=$(cd "$LAB_STORE" && pwd)
export VMLAB_KERNEL_STORE=${VMLAB_KERNEL_STORE:-$LAB_STORE/kernel}
export VMLAB_INITRAMFS_STORE=${VMLAB_INITRAMFS_STORE:-$LAB_STORE/initramfs}
export VMLAB_ZFS_STORE=${VMLAB_ZFS_STORE:-$LAB_STORE/zfs}
export VMLAB_DEBIAN_STORE=${VMLAB_DEBIAN_STORE:-$LAB_STORE/debian}
start=$SECONDS

# The run's own directory: the scenarios' work directories and LAB_CACHE,
# which holds what this run builds from the checkout and links to the
# store's entries.
runs=$(mktemp -d "${TMPDIR:-/tmp}/vmlab.XXXXXX")
cleanup() {
  local j
  for j in $(jobs -p); do kill "$j" 2>/dev/null; done
  if [ "${VMLAB_KEEP:-0}" = 1 ]; then echo "vmlab: kept $runs"; else rm -rf "$runs"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
LAB_CACHE=$runs/cache
mkdir -p "$LAB_CACHE"
export LAB_BIN LAB_CACHE LAB_STORE

"$LAB_DIR/host-deps.sh"
rc=$?
if [ "$rc" -eq 77 ]; then
  echo "vmlab: SKIPPED — QEMU and the guest tools cannot be installed on this machine"
  exit 77
elif [ "$rc" -ne 0 ]; then
  echo "vmlab: FAILED to install the host packages" >&2
  exit 1
fi
# The lab's own apt configuration: the machine's sources plus contrib, with
# lists of its own; the kernel, its headers and OpenZFS all come from them.
if lab_apt=$("$LAB_DIR/lab-apt.sh" "$LAB_STORE/apt"); then
  export APT_CONFIG=$lab_apt
else
  echo "vmlab: the lab's apt lists are not available; the kernel comes from the machine's lists" >&2
fi
# bench_only FILE: the scenario runs only when named (a benchmark, or one
# marked "# vmlab: named-only").
bench_only() { grep -qx '# vmlab: bench-only\|# vmlab: named-only' "$1"; }
# selected_with MARK: the first scenario of this run whose file has the line
# "# vmlab: MARK" (nothing when none has).
selected_with() {
  local f s
  for f in "$LAB_DIR"/scenarios/[0-9]*.sh; do
    s=$(basename "$f" .sh)
    case $s in *.*) continue ;; esac
    if [ "${#only[@]}" -eq 0 ]; then
      bench_only "$f" && continue
    else
      case " ${only[*]} " in *" $s "*) ;; *) continue ;; esac
    fi
    grep -qx "# vmlab: $1" "$f" && { echo "$s"; return; }
  done
}
# The Debian root and its apt repository, built once per machine, for the
# scenarios marked "# vmlab: debian", beside the kernel and the ZFS build.
# Those scenarios are skipped (not failed) only when Debian's mirror cannot
# be reached from here at all.
debian_pid=""
if [ -n "$(selected_with debian)" ]; then
  "$LAB_DIR/build-debian.sh" "$LAB_CACHE" >"$LAB_CACHE/debian-build.log" 2>&1 &
  debian_pid=$!
fi
# stop_debian_build: ends the Debian root's build when the setup fails elsewhere.
stop_debian_build() { [ -z "$debian_pid" ] || { kill "$debian_pid" 2>/dev/null; wait "$debian_pid"; }; }
"$LAB_DIR/fetch-kernel.sh" "$LAB_CACHE" || { echo "vmlab: FAILED to fetch the kernel" >&2; stop_debian_build; exit 1; }
# OpenZFS, built once per machine, for the scenarios marked "# vmlab: zfs".
if [ -n "$(selected_with zfs)" ]; then
  "$LAB_DIR/build-zfs.sh" "$LAB_CACHE" || {
    echo "vmlab: FAILED to build OpenZFS for the lab kernel" >&2; stop_debian_build; exit 1; }
fi
"$LAB_DIR/build-initramfs.sh" "$LAB_CACHE" || { echo "vmlab: FAILED to build the initramfs" >&2; stop_debian_build; exit 1; }
if [ -n "$debian_pid" ]; then
  wait "$debian_pid"
  rc=$?
  cat "$LAB_CACHE/debian-build.log"
  if [ "$rc" -eq 77 ]; then
    echo "vmlab: the Debian root cannot be built here; its scenarios are SKIPPED"
  elif [ "$rc" -ne 0 ]; then
    echo "vmlab: FAILED to build the lab's Debian root" >&2
    exit 1
  fi
fi
echo "vmlab: store $LAB_STORE, kernel $(cat "$LAB_CACHE/kernel/ready"), accelerator ${VMLAB_ACCEL:-tcg}, binary $LAB_BIN"
echo "vmlab: setup took $((SECONDS - start)) s"

# The benchmark first and alone (a second guest beside it would disturb its
# timings), then the longest first, so that two at a time finish close together.
order=(06-discover-bench 11-debian-upgrade 12-walkthrough 07-zfs 09-upgrade 05-grub-ab-raid 03-keyfile 08-grub-ab-raid-uefi 04-grub-ab 02-partition 01-disk)
scenarios=()
if [ "${#only[@]}" -gt 0 ]; then
  scenarios=("${only[@]}")
else
  for s in "${order[@]}"; do
    [ -f "$LAB_DIR/scenarios/$s.sh" ] && ! bench_only "$LAB_DIR/scenarios/$s.sh" && scenarios+=("$s")
  done
  # A scenario is NN-name.sh; NN-name.PART.sh files are its guest-side scripts.
  for f in "$LAB_DIR"/scenarios/[0-9]*.sh; do
    s=$(basename "$f" .sh)
    case $s in *.*) continue ;; esac
    bench_only "$f" && continue
    case " ${scenarios[*]} " in *" $s "*) ;; *) scenarios+=("$s") ;; esac
  done
fi

# run_scenario NAME: runs one scenario in its own work directory; its log and
# exit status land in $runs/NAME.log and $runs/NAME.rc.
run_scenario() {
  local name=$1
  local work=$runs/$name
  mkdir -p "$work"
  (
    export LAB_SCENARIO=$name LAB_WORK=$work
    # shellcheck source=vm.sh
    . "$LAB_DIR/vm.sh"
    t0=$SECONDS
    set +e
    # shellcheck disable=SC1090
    ( . "$LAB_DIR/scenarios/$name.sh" )
    rc=$?
    echo "[$name] finished with status $rc after $((SECONDS - t0)) s"
    exit "$rc"
  ) >"$runs/$name.log" 2>&1
  echo $? >"$runs/$name.rc"
  # Disk images are big: drop them as soon as the scenario ends.
  [ "${VMLAB_KEEP:-0}" = 1 ] || find "$work" -name '*.img' -delete 2>/dev/null
}

for s in "${scenarios[@]}"; do
  case $s in
    *.* | */*) echo "vmlab: $s is not a scenario (guest-side scripts run inside a guest)" >&2; exit 1 ;;
  esac
  if [ ! -f "$LAB_DIR/scenarios/$s.sh" ]; then echo "vmlab: no scenario $s" >&2; exit 1; fi
  case $s in
    *-bench)
      wait
      echo "vmlab: running $s alone"
      run_scenario "$s"
      continue ;;
  esac
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  echo "vmlab: starting $s"
  run_scenario "$s" &
done
wait

passed=0 failed=0 skipped=0
result=()
for s in "${scenarios[@]}"; do
  rc=$(cat "$runs/$s.rc" 2>/dev/null || echo 1)
  echo
  echo "==================== $s ===================="
  cat "$runs/$s.log"
  case "$rc" in
    0) passed=$((passed + 1)); result[${#result[@]}]="PASS    $s" ;;
    77) skipped=$((skipped + 1)); result[${#result[@]}]="SKIP    $s (it says why)" ;;
    *) failed=$((failed + 1)); result[${#result[@]}]="FAIL    $s (status $rc)" ;;
  esac
done
echo
echo "==================== vmlab summary ===================="
printf '%s\n' "${result[@]}"
echo "vmlab: wall time $((SECONDS - start)) s"
# A scenario that ran again after a known failure says so in a RETRY line.
retries=$(cat "$runs"/*.log 2>/dev/null | grep -c '^\[[^]]*\] RETRY: running')
echo "vmlab: retries: $retries"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] || exit 1
exit 0
