# Assertion helpers for scenario scripts inside the lab guest (sourced).
# Every check prints one "ok" or "FAIL" line; lab_done ends the script with
# status 1 when any check failed.
lab_failures=0
lab_checks=0
VL=/lab/bin/vorlune-install
export NO_COLOR=1

# ok DESCRIPTION: records a passing check.
ok() { lab_checks=$((lab_checks + 1)); echo "ok   - $*"; }
# fail DESCRIPTION: records a failing check.
fail() { lab_checks=$((lab_checks + 1)); lab_failures=$((lab_failures + 1)); echo "FAIL - $*"; }

# check DESCRIPTION COMMAND...: passes when the command exits 0.
check() {
  desc=$1; shift
  if "$@" >/tmp/check.out 2>&1; then ok "$desc"; else fail "$desc (exit $?: $*)"; sed 's/^/     | /' /tmp/check.out | head -20; fi
}

# check_eq DESCRIPTION EXPECTED ACTUAL: passes when both strings are equal.
check_eq() {
  if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: expected [$2], got [$3]"; fi
}

# check_contains DESCRIPTION NEEDLE HAYSTACK: passes when HAYSTACK contains NEEDLE.
check_contains() {
  case "$3" in
    *"$2"*) ok "$1" ;;
    *) fail "$1: [$2] not in:"; printf '%s\n' "$3" | sed 's/^/     | /' | head -30 ;;
  esac
}

# check_lacks DESCRIPTION NEEDLE HAYSTACK: passes when HAYSTACK lacks NEEDLE.
check_lacks() {
  case "$3" in
    *"$2"*) fail "$1: [$2] found in:"; printf '%s\n' "$3" | sed 's/^/     | /' | head -30 ;;
    *) ok "$1" ;;
  esac
}

# vl ARGS...: runs vorlune-install, keeping its output in $out and status in $rc.
vl() {
  echo "\$ vorlune-install $*"
  out=$("$VL" "$@" 2>/tmp/vl.err); rc=$?
  err=$(cat /tmp/vl.err)
  printf '%s\n' "$out" | sed 's/^/  > /' | head -60
  [ -n "$err" ] && printf '%s\n' "$err" | sed 's/^/  ! /' | head -20
  return 0
}

# vl_in STDIN ARGS...: like vl, with STDIN piped to the command.
vl_in() {
  input=$1; shift
  echo "\$ vorlune-install $* <<< (stdin)"
  out=$(printf '%s' "$input" | "$VL" "$@" 2>/tmp/vl.err); rc=$?
  err=$(cat /tmp/vl.err)
  printf '%s\n' "$out" | sed 's/^/  > /' | head -60
  [ -n "$err" ] && printf '%s\n' "$err" | sed 's/^/  ! /' | head -20
  return 0
}

# disk_by_serial SERIAL: prints /dev/NAME of the disk whose serial is SERIAL.
disk_by_serial() {
  for d in /sys/block/*; do
    n=${d##*/}
    s=
    [ -r "$d/serial" ] && s=$(cat "$d/serial")
    [ -z "$s" ] && [ -r "$d/device/serial" ] && s=$(cat "$d/device/serial")
    s=$(printf '%s' "$s" | sed 's/^ *//; s/ *$//')
    if [ "$s" = "$1" ]; then echo "/dev/$n"; return 0; fi
  done
  for l in /dev/disk/by-id/*"$1"; do
    # A device-mapper name such as sn-SERIAL ends in the serial too.
    case ${l##*/} in dm-*) continue ;; esac
    [ -e "$l" ] && { readlink -f "$l"; return 0; }
  done
  return 1
}

# md_array: the name (md127, ...) of the md array udev's rules assembled, or
# of the one mdadm assembles where they did not; nothing without an array.
md_array() {
  udevadm settle
  md=$(awk '/^md/ {print $1; exit}' /proc/mdstat)
  if [ -z "$md" ]; then
    mdadm --assemble --scan >/dev/null 2>&1
    md=$(awk '/^md/ {print $1; exit}' /proc/mdstat)
  fi
  echo "$md"
}

# md_mismatches MD: runs md's check of the array MD (it reads and compares
# every member) and prints the number of mismatched sectors it counted.
md_mismatches() {
  echo check >"/sys/block/$1/md/sync_action"
  i=0
  while [ "$(cat "/sys/block/$1/md/sync_action")" != idle ] && [ "$i" -lt 300 ]; do sleep 1; i=$((i + 1)); done
  cat "/sys/block/$1/md/mismatch_cnt"
}

# lab_done: ends the scenario, failing when any check failed.
lab_done() {
  echo "checks: $lab_checks, failures: $lab_failures"
  [ "$lab_failures" -eq 0 ] && [ "$lab_checks" -gt 0 ]
  exit $?
}
