# Disk preparation: dry runs of `partition` and `wipe` over this machine's
# disks. Neither switch (--wipe, --yes-really-wipe) is ever given, and PATH
# points at an empty directory, so not one program can run. A dry run makes
# the real run's checks: a disk that holds a mounted file system, swap, an
# array or a pool is refused by name, so on a machine whose only disk holds /
# each line below shows that refusal.
mkdir -p "$SCRATCH/no-programs"
demo_disks=()
for entry in /sys/block/*; do
  name=${entry##*/}
  case "$name" in loop* | ram* | dm-* | md* | zram*) continue ;; esac
  if [ -e "$entry/device" ] || [[ "$name" == nvme* || "$name" == vd* ]]; then
    demo_disks+=("/dev/$name")
  fi
done
if [ "${#demo_disks[@]}" -eq 0 ]; then
  demo_disks=(/dev/sda) # no disk here: the commands show their error
fi
PATH="$SCRATCH/no-programs" show partition "${demo_disks[@]}"
PATH="$SCRATCH/no-programs" show --json partition --esp-size +1G --esp-array boot0 "${demo_disks[@]}"
PATH="$SCRATCH/no-programs" show partition --esp-serial no-such-serial "${demo_disks[@]}"
PATH="$SCRATCH/no-programs" show wipe "${demo_disks[@]}"
PATH="$SCRATCH/no-programs" show --json wipe "${demo_disks[@]}"
