#!/bin/sh
# The walkthrough scenario's hook inside the booted Debian root (the root's
# own /sbin/init runs it as /run/lab/hook once its services are up). Each
# boot of the QEMU run does the next step of /run/lab/steps:
#   booted    the walkthrough's "booted" commands (be list; upgrade --confirm,
#             which reboots into the clone once)
#   upgraded  its "upgraded" commands (be promote of the running clone, a new
#             boot stage on trial, vorlune rollback, be boot-next), then a reboot
#   check     what that boot booted
# The commands run as written under `set -eu`, with the variables the
# walkthrough asks for and vorlune-install on PATH; their output and exit
# status go to the results, with what each boot saw. Every check is made on
# the host.
PATH=/run/lab/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH NO_COLOR=1
L=/run/lab
R=$L/results
boot=$(cat $L/boot)
mountpoint -q /tmp || mount -t tmpfs -o mode=1777 tmpfs /tmp
n=$(($(ls $R | grep -c '\.facts$') + 1))
step=$(sed -n "${n}p" $L/steps)
[ -n "$step" ] || step=extra-$n
echo "hook: boot $boot, step $step: starting"

# /esp as the walkthrough's fstab line has it: read-only.
md=$(awk '/^md/ {print $1; exit}' /proc/mdstat)
mkdir -p /esp
mountpoint -q /esp || mount -t vfat -o ro "/dev/$md" /esp || echo "hook: cannot mount /dev/$md at /esp"

facts() {
  {
    echo "boot=$boot"
    echo "root=$(awk '$2 == "/" {r = $1} END {print r}' /proc/mounts)"
    echo "probe=$(vorlune-lab-probe)"
    echo "bootfs=$(zpool get -H -o value bootfs rpool)"
    echo "once_next=$(head -1 /esp/vorlune/once.next 2>/dev/null)"
    echo "esp=$(awk '$2 == "/esp" {split($4, o, ","); print o[1]}' /proc/mounts)"
  } >"$R/$1"
  sed 's/^/  /' "$R/$1"
}
# walk PART: runs the walkthrough's commands PART as written.
walk() {
  {
    echo "STAGE_KERNEL=$L/files/stage2-vmlinuz"
    echo "STAGE_INITRAMFS=$L/files/stage2-initramfs"
    echo "set -x"
    cat "$L/walk/$1"
  } >/tmp/walk.sh
  sh -eu /tmp/walk.sh </dev/null >"$R/$1.out" 2>&1
  echo $? >"$R/$1.rc"
  sed 's/^/  > /' "$R/$1.out" | tail -n 80
}

facts "$step.facts"
case "$step" in
  booted)
    # The lab's repository offers the 2.0 packages: the upgrade has work to do.
    rm -rf /srv/vorlune-lab-repo && mkdir -p /srv/vorlune-lab-repo && cp $L/repo/v2/* /srv/vorlune-lab-repo/
    walk booted
    echo "reboot_request=$(cat /run/vorlune-lab-init.request 2>/dev/null)" >>"$R/$step.facts"
    ;;
  upgraded)
    walk upgraded
    cp /esp/vorlune/vorlune.env "$R/vorlune.env"
    ls /esp/vorlune/B >"$R/slot-b" 2>&1
    cmp -s $L/files/stage2-vmlinuz /esp/vorlune/B/vmlinuz && echo same >>"$R/slot-b"
    facts after.facts
    /sbin/reboot
    ;;
esac
echo "hook: boot $boot, step $step: done"
echo 0 >$R/status
umount /esp 2>/dev/null
dev=$(cat $L/results-dev)
[ -n "$dev" ] && (cd $R && tar -cf "$dev" .)
sync
