# Guest side of the walkthrough scenario, first boot: the live environment.
# Sets the variables the walkthrough asks the reader to set, then runs its
# "install" commands (extracted from README.md on the host, /lab/walk/install)
# as written, under `set -eu`, with the passphrases piped on standard input,
# one line a prompt. `debootstrap` is the lab's stand-in
# (/lab/standin/debootstrap): it unpacks the lab's Debian root, made by the
# real debootstrap on the host, from the read-only disk whose serial is
# "debroot", and gives it stand-ins for GRUB's tools, which that root lacks.
# Then checks what the walkthrough left on the ESP.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/zfs/zfs.sh
check "the ZFS modules load" zfs_load
[ "$lab_failures" = 0 ] || lab_done

PASS=$(cat /lab/files/passphrase)
serials=$(for d in /sys/block/*; do
  s=$(cat "$d/serial" 2>/dev/null || cat "$d/device/serial" 2>/dev/null)
  s=$(printf '%s' "$s" | sed 's/^ *//; s/ *$//')
  case "$s" in WALK-*) echo "$s" ;; esac
done | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
check_eq "two pool disks" "WALK-1 WALK-2" "$serials"
# The answers to the prompts: keyfile create, enroll for each disk, the
# container's open.
{
  echo "$PASS"
  for s in $serials; do echo "$PASS"; done
  echo "$PASS"
} >/tmp/answers

echo "--- $(cut -d' ' -f1 /proc/uptime) s: the walkthrough"
{
  echo "SERIALS='$serials'"
  echo "TOPOLOGY='mirror 2'"
  echo "TARGET=/target"
  echo "STAGE_KERNEL=/lab/files/stage-vmlinuz"
  echo "STAGE_INITRAMFS=/lab/files/stage-initramfs"
  echo "set -x"
  cat /lab/walk/install
} >/tmp/walk.sh
mkdir -p /target
PATH=/lab/standin:/lab/bin:$PATH sh -eu /tmp/walk.sh </tmp/answers
rc=$?
echo "--- $(cut -d' ' -f1 /proc/uptime) s: the walkthrough ended with status $rc"
check_eq "the walkthrough's install commands run as written, exit 0" 0 "$rc"
[ "$rc" = 0 ] || lab_done

check_eq "no mapping left open" "" "$(ls /dev/mapper | grep -v '^control$')"
check_eq "the pool is exported" "no pools available" "$(zpool list -H 2>&1)"
md=$(readlink -f /dev/md/vorlune-esp)
mkdir -p /mnt/esp
check "the ESP mounts" mount -t vfat -o ro "$md" /mnt/esp
check "the container is on the ESP, where the boot stage reads it" test -s /mnt/esp/vorlune/keyfile.luks
check "it opens with the passphrase" cryptsetup open --test-passphrase --key-file /lab/files/passphrase \
  /mnt/esp/vorlune/keyfile.luks
check "slot A holds the boot stage's kernel" cmp /lab/files/stage-vmlinuz /mnt/esp/vorlune/A/vmlinuz
check "and its initramfs" cmp /lab/files/stage-initramfs /mnt/esp/vorlune/A/initramfs.img
check_contains "slot A is the known-good slot" "vorlune_slot=A" "$(grub-editenv /mnt/esp/vorlune/vorlune.env list)"
check_eq "GRUB went onto each disk" "$(for s in $serials; do disk_by_serial "$s"; done | tr '\n' ' ')" \
  "$(sed -n 's/^grub-install .* //p' /mnt/esp/lab-grub-install.log | tr '\n' ' ')"
check_contains "GRUB's configuration has the boot stage's entries" "vorlune/A/vmlinuz" "$(cat /mnt/esp/grub/grub.cfg)"
cp /mnt/esp/grub/grub.cfg /results/grub.cfg
umount /mnt/esp
check "stop the ESP array" mdadm --stop "$md"
lab_done
