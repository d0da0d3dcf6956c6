#!/bin/sh
# The lab's hook inside the booted Debian root (the root's own /sbin/init runs
# it as /run/lab/hook once the services of runlevel 2 are up). Each boot of a
# QEMU run does the next step of /run/lab/steps; what it sees and what the
# commands print go into the results (/run/lab/results), which are written
# back onto the results disk before the init powers off or reboots. The
# checks themselves are made on the host.
#
# Nothing here writes into the running root's file systems except the lab's
# repository under /srv (before anything is recorded): /tmp is a tmpfs, the
# results and the clone's look-out mount live under /run.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH NO_COLOR=1
L=/run/lab
R=$L/results
VL=$L/bin/vorlune-install
boot=$(cat $L/boot)
mountpoint -q /tmp || mount -t tmpfs -o mode=1777 tmpfs /tmp
n=$(($(ls $R | grep -c '\.facts$') + 1))
step=$(sed -n "${n}p" $L/steps)
[ -n "$step" ] || step=extra-$n
. $L/vars 2>/dev/null
log() { echo "hook: boot $boot, step $step: $*"; }
log "starting"

# The ESP: the md array, read-only between the writes of vorlune-install.
md=$(awk '/^md/ {print $1; exit}' /proc/mdstat)
mountpoint -q /esp || mount -t vfat -o ro "/dev/$md" /esp || log "cannot mount /dev/$md at /esp"

# vl NAME ARGS...: runs vorlune-install with stdin from /dev/null; its
# stdout, stderr and exit status go to NAME.out, NAME.err and NAME.rc.
vl() {
  name=$1
  shift
  log "vorlune-install $*"
  "$VL" "$@" </dev/null >"$R/$name.out" 2>"$R/$name.err"
  echo $? >"$R/$name.rc"
  sed 's/^/  > /' "$R/$name.out" | tail -n 40
  sed 's/^/  ! /' "$R/$name.err" | tail -n 20
}
# manifest: every file, link and directory of the root file system (not
# what is mounted below it) with its inode, mode, owner, size, modification
# and change times: any write to an entry's bytes or attributes moves its
# change time, which nothing can set back. The contents of /boot and /etc,
# where a trigger or a package script would write, are summed as well.
manifest() {
  find / -xdev \( -type d -printf 'd %i %m %U:%G %p\n' \) \
    -o \( -type l -printf 'l %i %C@ %p -> %l\n' \) \
    -o \( -type f -printf 'f %i %m %U:%G %s %T@ %C@ %p\n' \) -o -printf '%y %i %m %U:%G %C@ %p\n' |
    LC_ALL=C sort
  find /boot /etc -xdev -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum
}
# esp_manifest: the files of the ESP with their contents.
esp_manifest() { find /esp -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum; }
service_pid() { cat /run/vorlune-lab-service.pid 2>/dev/null; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && echo alive || echo gone; }
# use_repo VERSION: the lab's apt repository, as the root's sources name it.
use_repo() {
  rm -rf /srv/vorlune-lab-repo
  mkdir -p /srv/vorlune-lab-repo
  cp $L/repo/$1/* /srv/vorlune-lab-repo/
}
# facts: what this boot booted, as key=value lines.
facts() {
  f=$R/$step.facts
  {
    echo "boot=$boot"
    echo "root=$(awk '$2 == "/" {r = $1} END {print r}' /proc/mounts)"
    echo "probe=$(vorlune-lab-probe)"
    echo "audit=$(dpkg --audit 2>&1 | tr '\n' ' ')"
    echo "bootfs=$(zpool get -H -o value bootfs rpool)"
    echo "once_next=$(cat /esp/vorlune/once.next 2>/dev/null | head -1)"
    echo "service=$(alive "$(service_pid)")"
  } >"$f"
  sed 's/^/  /' "$f"
}
# clone_facts BE PREFIX: the same of the environment BE, mounted read-only
# for the look, plus what an upgrade is to keep or change there.
clone_facts() {
  c=$L/clone
  mkdir -p $c
  mount -t zfs -o ro,zfsutil "$1" $c || { echo "${2}mounted=no" >>"$R/$step.facts"; return; }
  {
    echo "${2}mounted=yes"
    echo "${2}probe=$(chroot $c vorlune-lab-probe)"
    echo "${2}service_version=$(dpkg-query --admindir=$c/var/lib/dpkg -W -f '${Version}' vorlune-lab-service)"
    echo "${2}audit=$(dpkg --admindir=$c/var/lib/dpkg --audit 2>&1 | tr '\n' ' ')"
    echo "${2}conf=$(grep -c 'changed by the administrator' $c/etc/vorlune-lab-service.conf)"
    echo "${2}conf_dist=$(head -1 $c/etc/vorlune-lab-service.conf.dpkg-dist 2>/dev/null)"
    echo "${2}initrd=$(cat $c/boot/initrd.img-lab)"
    echo "${2}policy_rc_d=$([ -e $c/usr/sbin/policy-rc.d ] && echo present || echo absent)"
  } >>"$R/$step.facts"
  cp $c/var/log/vorlune-lab-service.log "$R/$step.clone-service.log" 2>/dev/null
  cp $c/var/log/vorlune-lab-initramfs.log "$R/$step.clone-initramfs.log" 2>/dev/null
  ls -la $c/etc/ >"$R/$step.clone-etc.ls" 2>&1
  umount $c
}

facts
case "$step" in
  upgrade)
    use_repo v2
    pid=$(service_pid)
    cp /var/log/vorlune-lab-service.log "$R/service-before.log"
    cat /boot/initrd.img-lab >"$R/initrd-before"
    manifest >"$R/root-before.manifest"
    esp_manifest >"$R/esp-before.manifest"
    vl upgrade upgrade --confirm --no-reboot
    manifest >"$R/root-after.manifest"
    esp_manifest >"$R/esp-after.manifest"
    cp /var/log/vorlune-lab-service.log "$R/service-after.log"
    echo "service_pid_before=$pid" >>"$R/$step.facts"
    echo "service_pid_after=$(service_pid)" >>"$R/$step.facts"
    echo "service_after=$(alive "$pid")" >>"$R/$step.facts"
    echo "mounts_left=$(grep -c vorlune-upgrade /proc/self/mountinfo)" >>"$R/$step.facts"
    clone=$(sed -n 's/^upgraded .* into \([^ ]*\) via .*/\1/p' "$R/upgrade.out")
    echo "clone=$clone" >>"$R/$step.facts"
    echo "once_after=$(head -1 /esp/vorlune/once.next 2>/dev/null)" >>"$R/$step.facts"
    [ -n "$clone" ] && clone_facts "$clone" clone_
    vl list be list
    ;;
  once)
    /sbin/reboot
    ;;
  promote)
    vl promote be promote "$CLONE" --confirm
    /sbin/reboot
    ;;
  destroy)
    vl destroy be destroy rpool/ROOT/debian --yes
    vl list be list
    echo "debian_left=$(zfs list -H -o name rpool/ROOT/debian 2>/dev/null)" >>"$R/$step.facts"
    ;;
  broken)
    use_repo v3
    vl upgrade upgrade --confirm
    echo "reboot_request=$(cat /run/vorlune-lab-init.request 2>/dev/null)" >>"$R/$step.facts"
    broken=$(sed -n 's/^upgraded .* into \([^ ]*\) via .*/\1/p' "$R/upgrade.out")
    echo "broken=$broken" >>"$R/$step.facts"
    [ -n "$broken" ] && clone_facts "$broken" broken_
    ;;
  fallback)
    vl list be list
    ;;
esac
log "done"
echo 0 >$R/status
umount /esp 2>/dev/null
dev=$(cat $L/results-dev)
[ -n "$dev" ] && (cd $R && tar -cf "$dev" .)
sync
