# vmlab: zfs
# vmlab: debian
# vmlab: named-only
# (Runs only when named until it has passed on the lab once: it was written
# while the machine's first OpenZFS build was still running.)
# The walkthrough "From bare disks to a booted pool" of README.md, run as
# written: its commands are taken from between the walkthrough markers
# (walkthrough.sh), so the text cannot drift from the program, and the manual
# page's copy must be the same. Two bare virtio disks (serials WALK-1,
# WALK-2) and the lab's Debian root on a read-only disk.
#
#   install   first boot, the live environment (12-walkthrough.install.sh):
#             discover, plan, partition, the container on the ESP, enroll,
#             the disks opened as sn-SERIAL, zpool create with the plan's
#             arguments, the boot environment, the OS (the lab's debootstrap
#             stand-in unpacks the Debian root), slot A and GRUB (stand-ins
#             for GRUB's tools, which the root lacks)
#   booted    the lab's boot stage (guest/boot-stage.sh) opens the disks by
#             their partitions' names with the container's payload, imports
#             the pool and starts its bootfs; the root's hook
#             (12-walkthrough.root.sh) runs the "booted" commands: upgrade
#             --confirm reboots into the clone once
#   upgraded  in the clone: be promote, a new boot stage on trial in slot B,
#             vorlune rollback, be boot-next of the environment before
#   check     the next boot starts that environment, once
d=$LAB_WORK
deb=$(cat "$LAB_CACHE/debian.path" 2>/dev/null)
if [ -z "$deb" ] || [ ! -s "$deb/info" ]; then
  lab_log "SKIP: the lab's Debian root is not there (Debian's mirror cannot be reached from this machine)"
  exit 77
fi
readme=$LAB_DIR/../../README.md
man=$LAB_DIR/../../man/vorlune-install.8.scd
mkdir -p "$d/walk"
for part in install booted upgraded; do
  "$LAB_DIR/walkthrough.sh" "$readme" "$part" >"$d/walk/$part" || exit 1
  "$LAB_DIR/walkthrough.sh" "$man" "$part" >"$d/walk/$part.man" || exit 1
  host_check "the manual page's walkthrough ($part) is README's" cmp -s "$d/walk/$part" "$d/walk/$part.man"
  diff "$d/walk/$part" "$d/walk/$part.man" | head -10 | sed 's/^/  diff| /'
done
append="sysctl.kernel.hung_task_timeout_secs=15"
printf '%s' 'walkthrough passphrase' >"$d/passphrase"
lab_image "$d/w1.img" 3G
lab_image "$d/w2.img" 3G
disks=("virtio:WALK-1:$d/w1.img" "virtio:WALK-2:$d/w2.img")
stage=(--file "$LAB_CACHE/kernel/vmlinuz:/lab/files/stage-vmlinuz" --file "$LAB_CACHE/probe.img:/lab/files/stage-initramfs")

lab_boot walk-install "$LAB_DIR/scenarios/12-walkthrough.install.sh" --cpio "$LAB_CACHE/zfs.cpio" --timeout 900 \
  --file "$d/passphrase:/lab/files/passphrase" --file "$d/walk/install:/lab/walk/install" \
  --file "$LAB_DIR/guest/standin/debootstrap:/lab/standin/debootstrap" "${stage[@]}" --append "$append" \
  -- "${disks[@]}" "virtio-ro:debroot:$deb/root.tar"
rc=$?
lab_show walk-install
if [ "$rc" -ne 0 ]; then
  rm -f "$d"/w?.img
  exit "$rc"
fi
host_check "GRUB's configuration passes grub-script-check" grub-script-check "$LAB_WORK/walk-install.out/grub.cfg"

# The booted system: three boots in one QEMU run.
printf '%s\n' booted upgraded check >"$d/steps"
files=()
for f in "$deb"/repo/v2/*; do files+=(--file "$f:/lab/repo/v2/$(basename "$f")"); done
# The "new" boot stage: the same kernel with another initramfs.
lab_panic_initrd "$d/stage2-initramfs"
lab_boot walk-booted "$LAB_DIR/scenarios/12-walkthrough.root.sh" --cpio "$LAB_CACHE/zfs.cpio" --reboot \
  --file "$d/passphrase:/lab/files/passphrase" --file "$LAB_DIR/guest/boot-stage.sh:/lab/stage" \
  --file "$LAB_DIR/scenarios/12-walkthrough.root.sh:/lab/hook" --file "$d/steps:/lab/steps" \
  --file "$d/walk/booted:/lab/walk/booted" --file "$d/walk/upgraded:/lab/walk/upgraded" \
  --file "$LAB_CACHE/kernel/vmlinuz:/lab/files/stage2-vmlinuz" --file "$d/stage2-initramfs:/lab/files/stage2-initramfs" \
  "${files[@]}" --timeout 900 --append "$append rdinit=/lab/stage" -- "${disks[@]}"
rc=$?
out=$LAB_WORK/walk-booted.out
sed 's/^/  stage| /' "$out/stage.log" 2>/dev/null
grep -a '^init: \|^hook: \|^  [>!] \|Kernel panic' "$LAB_WORK/walk-booted.console" | tr -d '\r' | sed 's/^/  console| /'
fact() { sed -n "s/^$2=//p" "$out/$1" 2>/dev/null | head -1; }
host_check_eq "the booted run ends well" 0 "$rc"
host_check_eq "boot 1: the stage opens the disks by name and starts the bootfs" \
  "boot 1: rpool/ROOT/debian by bootfs; bootfs rpool/ROOT/debian" "$(sed -n 1p "$out/stage.log")"
host_check_eq "boot 1: the walkthrough's booted commands exit 0" 0 "$(cat "$out/booted.rc" 2>/dev/null)"
host_check_eq "boot 1: upgrade asked for the reboot" reboot "$(fact booted.facts reboot_request)"
clone=$(sed -n 's/^upgraded .* into \([^ ]*\) via .*/\1/p' "$out/booted.out")
case "$clone" in
  rpool/ROOT/debian-upgrade-[0-9]*) host_ok "upgrade made the clone $clone" ;;
  *) host_fail "upgrade names its clone: [$clone]" ;;
esac
host_check_eq "boot 2: the clone, once" "boot 2: $clone by once.next (removed); bootfs rpool/ROOT/debian" \
  "$(sed -n 2p "$out/stage.log")"
host_check_eq "boot 2: it runs the upgraded probe" 2.0 "$(fact upgraded.facts probe)"
host_check_eq "boot 2: the walkthrough's upgraded commands exit 0" 0 "$(cat "$out/upgraded.rc" 2>/dev/null)"
host_check_contains "be promote made the running clone the bootfs" \
  "promoted $clone as bootfs on rpool (was rpool/ROOT/debian)" "$(cat "$out/upgraded.out")"
host_check_contains "the new boot stage went into slot B, on trial" "vorlune_try=B" "$(cat "$out/upgraded.out")"
host_check_eq "slot B holds it" "initramfs.img
version
vmlinuz
same" "$(cat "$out/slot-b")"
env=$(grub-editenv "$out/vorlune.env" list)
host_check_contains "after rollback: slot A is still the known-good one" "vorlune_slot=A" "$env"
host_check_lacks "after rollback: no trial armed" "vorlune_try=B" "$env"
host_check_eq "after: bootfs is the clone, the marker names debian, /esp read-only" \
  "$clone be=rpool/ROOT/debian ro" \
  "$(fact after.facts bootfs) $(fact after.facts once_next) $(fact after.facts esp)"
host_check_eq "boot 3: the environment be boot-next named, once" \
  "boot 3: rpool/ROOT/debian by once.next (removed); bootfs $clone" "$(sed -n 3p "$out/stage.log")"
host_check_eq "boot 3: with the probe from before the upgrade" "rpool/ROOT/debian 1.0" \
  "$(fact check.facts root) $(fact check.facts probe)"
rm -f "$d"/w?.img
host_done
