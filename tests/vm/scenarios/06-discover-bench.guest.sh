# Guest side of the discover benchmark. It checks only what discover reports;
# its timings are printed, never judged here (`make bench` judges them).
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
n=$(sed -n 's/.*vmlab\.bench=\([0-9]*\).*/\1/p' /proc/cmdline)
rounds=$(sed -n 's/.*vmlab\.rounds=\([0-9]*\).*/\1/p' /proc/cmdline)
rounds=${rounds:-15}

# measure: one line "point DISKS discover_med discover_min lsblk_med lsblk_min".
measure() {
  count=$(lsblk -dn -o NAME | grep -vc '^sr')
  vl disk discover >/dev/null
  check_eq "discover lists all $count disks" "$count" "$(printf '%s\n' "$out" | grep -c '^/dev/')"
  set -- $(lab-bench "$rounds" "$VL" disk discover) $(lab-bench "$rounds" lsblk -dno NAME,SERIAL)
  echo "point $count $1 $2 $3 $4" | tee -a /results/bench.txt
}

# unplug_two: removes two disks of each bus the way hot-unplug does (SCSI
# delete, PCI remove), so that every measured point keeps the same mix.
unplug_two() {
  for b in $(ls -d /sys/block/sd* | head -n 2); do echo 1 >"$b/device/delete"; done
  for b in $(ls -d /sys/block/nvme* | head -n 2); do
    echo 1 >"$(readlink -f "$b/device/device")/remove"
  done
  gone=0
  for b in /sys/block/vd*; do
    [ "$(cat "$b/serial")" = results ] && continue
    [ "$gone" -ge 2 ] && break
    echo 1 >"$(readlink -f "$b/device/..")/remove"
    gone=$((gone + 1))
  done
  udevadm settle
}

# Warm the page cache once, then measure.
"$VL" disk discover >/dev/null 2>&1; lsblk -dno NAME,SERIAL >/dev/null
measure
if [ "$n" = 24 ]; then
  unplug_two; measure   # 18
  unplug_two; measure   # 12
  unplug_two; measure   # 6
  # The cost of six more disks of the same mix, at the low end (6 -> 12)
  # against the high end (18 -> 24): a cost that grows with the square of the
  # count makes the second about three times the first. The fastest of the
  # rounds stands for the cost: it is the one least disturbed by the host.
  # Printed for a person to read; timings on a shared host decide nothing.
  awk '$1 == "point" {t[$2] = $4}
    END {
      lo = (t[12] - t[6]) / 6; hi = (t[24] - t[18]) / 6
      printf "growth: discover costs %.0f us per disk from 6 to 12 disks, %.0f us per disk from 18 to 24\n", lo, hi
    }' /results/bench.txt | tee -a /results/bench.txt
fi
lab_done
