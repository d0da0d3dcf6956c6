# Guest side of the discover benchmark.
. /lab/lib.sh
rounds=15
n=$(sed -n 's/.*vmlab\.bench=\([0-9]*\).*/\1/p' /proc/cmdline)

# measure: one line "point DISKS discover_med discover_min lsblk_med lsblk_min".
measure() {
  count=$(lsblk -dn -o NAME | grep -vc '^sr')
  vl disk discover >/dev/null
  lab_waiting_on disk discover
  check_eq "discover lists all $count disks" "$count" "$(printf '%s\n' "$out" | grep -c '^/dev/')"
  set -- $(lab-bench "$rounds" "$VL" disk discover) $(lab-bench "$rounds" lsblk -dno NAME,SERIAL)
  echo "point $count $1 $2 $3 $4" | tee -a /results/bench.txt
}

# Warm the page cache once, then measure.
"$VL" disk discover >/dev/null 2>&1; lsblk -dno NAME,SERIAL >/dev/null
measure
if [ "$n" = 24 ]; then
  # Remove disks the way hot-unplug does, then measure again.
  for b in /sys/block/sd*; do
    [ -e "$b" ] && echo 1 >"$b/device/delete"
  done
  udevadm settle
  measure
  for b in /sys/block/nvme*; do
    [ -e "$b" ] && echo 1 >"$(readlink -f "$b/device/device")/remove"
  done
  udevadm settle
  measure
  kept=0
  for b in /sys/block/vd*; do
    [ "$(cat "$b/serial")" = results ] && continue
    kept=$((kept + 1))
    [ "$kept" -le 3 ] && continue
    echo 1 >"$(readlink -f "$b/device/..")/remove"
  done
  udevadm settle
  measure
  # The cost per added disk, low range (4 -> 16) against high range (16 -> 24);
  # a cost that grows with the square of the count doubles it.
  awk '$1 == "point" {t[$2] = $3}
    END {
      lo = (t[16] - t[4]) / 12; hi = (t[24] - t[16]) / 8
      printf "linear: discover costs %.0f us per disk from 4 to 16 disks, %.0f us per disk from 16 to 24 (x%.2f)\n", lo, hi, hi / lo
      exit !(hi <= 1.6 * lo + 0.02 * t[24] / 8)
    }' /results/bench.txt >/tmp/linear
  linear=$?
  cat /tmp/linear | tee -a /results/bench.txt
  check_eq "discover's cost per disk does not climb with the disk count" 0 "$linear"
fi
lab_done
