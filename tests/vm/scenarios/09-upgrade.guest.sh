# Guest side of the upgrade scenario. The running boot environment is
# rpool/ROOT/default mounted at /newroot, with a child dataset for /var and a
# canmount=off container for /usr (its files live in the root dataset) that
# holds a dataset for /usr/local;
# vorlune-install runs chrooted there, where /proc/self/mountinfo and zfs both
# show that environment at /. A tmpfs at /newroot/esp stands in for the ESP.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
. /lab/zfs/zfs.sh
R=/newroot
# at WHAT: a progress line with the guest's uptime.
at() { echo "--- $(cut -d' ' -f1 /proc/uptime) s: $*"; }
# vlr ARGS...: like vl, with vorlune-install run inside the environment.
vlr() {
  echo "\$ (chroot) vorlune-install $*"
  out=$(chroot "$R" /lab/bin/vorlune-install "$@" 2>/tmp/vl.err); rc=$?
  err=$(cat /tmp/vl.err)
  printf '%s\n' "$out" | sed 's/^/  > /' | head -60
  [ -n "$err" ] && printf '%s\n' "$err" | sed 's/^/  ! /' | head -20
  return 0
}
# upgrade_mounts: lines of the mount table that lie below a mount directory of upgrade.
upgrade_mounts() { grep vorlune-upgrade /proc/self/mountinfo; }
# clone_file BE PATH: the content of PATH in the boot environment BE (its
# datasets mounted read-only for the look), or "(none)".
clone_file() {
  mkdir -p /mnt/look
  mount -t zfs -o zfsutil,ro "$1" /mnt/look || { echo "(cannot mount $1)"; return; }
  mount -t zfs -o zfsutil,ro "$1/var" /mnt/look/var 2>/dev/null
  mount -t zfs -o zfsutil,ro "$1/usr/local" /mnt/look/usr/local 2>/dev/null
  if [ -f "/mnt/look$2" ]; then cat "/mnt/look$2"; else echo "(none)"; fi
  umount /mnt/look/usr/local 2>/dev/null
  umount /mnt/look/var 2>/dev/null
  umount /mnt/look
}
exists() { zfs list -H -o name "$1" >/dev/null 2>&1 && echo yes || echo no; }
# wait_for FILE [NEEDLE]: waits (30 s at most) until FILE exists, or holds NEEDLE.
wait_for() {
  i=0
  while [ "$i" -lt 300 ]; do
    if [ -z "$2" ]; then [ -e "$1" ] && return 0; else grep -qF "$2" "$1" 2>/dev/null && return 0; fi
    sleep 0.1; i=$((i + 1))
  done
  return 1
}
# running WORDS: how many live processes have exactly this command line.
running() {
  for p in /proc/[0-9]*; do
    [ "$(cut -d' ' -f3 "$p/stat" 2>/dev/null)" = Z ] && continue
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null; echo
  done | grep -c "^$* \$"
}

check "the ZFS modules load" zfs_load
disk=$(disk_by_serial ZU-1)
check "zpool create rpool on $disk" zpool create -f -O mountpoint=none -O canmount=off rpool "$disk"
check "rpool/ROOT" zfs create -o mountpoint=none -o canmount=off rpool/ROOT
check "rpool/ROOT/default" zfs create -o mountpoint=/ -o canmount=noauto rpool/ROOT/default
check "rpool/ROOT/default/var" zfs create -o canmount=noauto rpool/ROOT/default/var
check "rpool/ROOT/default/usr, a container" zfs create -o canmount=off rpool/ROOT/default/usr
check "rpool/ROOT/default/usr/local" zfs create -o canmount=noauto rpool/ROOT/default/usr/local
check "rpool's bootfs is the environment" zpool set bootfs=rpool/ROOT/default rpool
mkdir -p $R
check "mount the environment" mount -t zfs -o zfsutil rpool/ROOT/default $R
mkdir -p $R/var $R/usr/local
check "mount its /var" mount -t zfs -o zfsutil rpool/ROOT/default/var $R/var
check "mount its /usr/local (its /usr is no mount)" mount -t zfs -o zfsutil rpool/ROOT/default/usr/local $R/usr/local
for x in /*; do
  case "$x" in /proc | /sys | /dev | /run | /tmp | /results | /mnt | /newroot) continue ;; esac
  cp -a "$x" $R/
done
mkdir -p $R/proc $R/sys $R/dev $R/run $R/tmp $R/mnt $R/esp $R/var/lib
echo "root copied: $(du -sh $R | cut -f1)"
# The stubs: each writes what it was called with into the root it runs in.
cat >$R/usr/bin/stub-upgrade <<'STUB'
#!/bin/sh
echo "stub-upgrade $*" >/upgrade-marker
echo "stub-upgrade $*" >/var/lib/upgrade-marker
echo "stub-upgrade $*" >/usr/local/upgrade-marker
echo "/usr $(grep -c ' /usr ' /proc/self/mountinfo), /usr/local $(grep -c ' /usr/local ' /proc/self/mountinfo)" >/mounts-seen
echo "stub-upgrade: upgraded"
STUB
cat >$R/usr/bin/apk <<'STUB'
#!/bin/sh
echo "apk $*" >>/pm-called
STUB
cat >$R/usr/bin/apt-get <<'STUB'
#!/bin/sh
echo "$DEBIAN_FRONTEND apt-get $*" >>/pm-called
STUB
# Sleeps in a child process, as package managers run their work.
cat >$R/usr/bin/slow-upgrade <<'STUB'
#!/bin/sh
: >/slow-started
sleep 121
STUB
# Leaves a process running in the root it ran in, as a service started by a
# package's scripts would be.
cat >$R/usr/bin/daemon-upgrade <<'STUB'
#!/bin/sh
sleep 122 </dev/null >/dev/null 2>&1 &
echo "daemon-upgrade" >/upgrade-marker
STUB
# Mounts below the chroot's /proc, as a package that registers binary formats does.
cat >$R/usr/bin/mounting-upgrade <<'STUB'
#!/bin/sh
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
  mount -t tmpfs inner /proc/sys/fs/binfmt_misc || exit 9
echo "mounting-upgrade" >/upgrade-marker
STUB
# Holds the first of two upgrades until the guest opens the gate. The gate
# lies in the clone's root: the chroot's /run is its own.
cat >$R/usr/bin/gate-upgrade <<'STUB'
#!/bin/sh
: >/lab-gate-started
i=0
while [ ! -e /lab-gate ] && [ "$i" -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
rm -f /lab-gate /lab-gate-started
echo "gate-upgrade" >/upgrade-marker
STUB
chmod 755 $R/usr/bin/stub-upgrade $R/usr/bin/apk $R/usr/bin/apt-get $R/usr/bin/slow-upgrade \
  $R/usr/bin/daemon-upgrade $R/usr/bin/mounting-upgrade $R/usr/bin/gate-upgrade
check "bind /dev into the environment" mount --bind /dev $R/dev
check "proc in the environment" mount -t proc proc $R/proc
check "its /proc shared, as systemd makes it" mount --make-shared $R/proc
check "sysfs in the environment" mount -t sysfs sysfs $R/sys
check "bind /run into the environment" mount --bind /run $R/run
check "a tmpfs stands in for the ESP" mount -t tmpfs -o size=1m esp $R/esp
check "the ESP is read-only between writes" mount -o remount,ro $R/esp
tab=$(printf '\t')
check_eq "zfs sees the environment at /" "rpool/ROOT/default$tab/${tab}yes" \
  "$(zfs list -H -o name,mountpoint,mounted rpool/ROOT/default)"

at "ready"
mounts_before=$(grep -c . /proc/self/mountinfo)
vlr upgrade --no-reboot --package-manager stub-upgrade --new-be up0
check_eq "the dry run exits 0" 0 "$rc"
check_contains "the dry run logs the chroot" "[dry-run] chroot /tmp/vorlune-upgrade.XXXXXX /bin/sh -c stub-upgrade" "$out"
check_eq "the dry run makes no clone" no "$(exists rpool/ROOT/up0)"
check_eq "the dry run makes no mount directory" "" "$(ls $R/tmp | grep vorlune-upgrade)"

at "upgrade --confirm with a stub"
vlr upgrade --confirm --no-reboot --package-manager stub-upgrade --new-be up1
check_eq "upgrade --confirm exits 0" 0 "$rc"
check_contains "the package manager's output reaches the terminal" "stub-upgrade: upgraded" "$out"
check_contains "the outcome names the clone" "upgraded rpool/ROOT/default into rpool/ROOT/up1 via snapshot" "$out"
check_eq "the clone exists with its /var" "yes yes" "$(exists rpool/ROOT/up1) $(exists rpool/ROOT/up1/var)"
check_eq "the marker is in the clone" "stub-upgrade " "$(clone_file rpool/ROOT/up1 /upgrade-marker)"
check_eq "the clone's /var dataset got its marker" "stub-upgrade " "$(clone_file rpool/ROOT/up1 /var/lib/upgrade-marker)"
check_eq "the clone's /usr/local dataset got its marker" "stub-upgrade " "$(clone_file rpool/ROOT/up1 /usr/local/upgrade-marker)"
check_eq "the chroot had /usr/local mounted and no dataset over /usr (canmount=off)" "/usr 0, /usr/local 1" \
  "$(clone_file rpool/ROOT/up1 /mounts-seen)"
check_eq "the running environment has no marker" "no no" \
  "$([ -e $R/upgrade-marker ] && echo yes || echo no) $([ -e $R/var/lib/upgrade-marker ] && echo yes || echo no)"
check_eq "once.next names the clone" "be=rpool/ROOT/up1" "$(head -1 $R/esp/vorlune/once.next)"
check_eq "nothing stays mounted" "" "$(upgrade_mounts)"
check_eq "the mount table is as before" "$mounts_before" "$(grep -c . /proc/self/mountinfo)"
check_eq "the mount directory is gone" "" "$(ls $R/tmp | grep vorlune-upgrade)"
check_contains "the ESP is read-only again" " ro," "$(grep " $R/esp " /proc/self/mountinfo)"

at "drop the clone as printed"
drop=$(printf '%s\n' "$out" | sed -n 's/^drop it: *//p')
check_contains "the drop line disarms the one-shot boot first" \
  "vorlune-install be boot-next rpool/ROOT/default --confirm && vorlune-install be destroy rpool/ROOT/up1 --yes && vorlune-install be destroy rpool/ROOT/default@pre-clone-" "$drop"
snap=$(printf '%s\n' "$drop" | sed 's/.*be destroy \(rpool[^ ]*@[^ ]*\) --yes$/\1/')
printf '%s\n' "$drop" | sed 's/ && /\n/g' >/tmp/drop.cmds
drop_rcs=
while read -r cmd; do
  echo "\$ (chroot) $cmd"
  chroot $R /lab/bin/$cmd </dev/null >/tmp/drop.out 2>&1
  drop_rcs="$drop_rcs$? "
  sed 's/^/  > /' /tmp/drop.out
  echo
done </tmp/drop.cmds
check_eq "each printed command exits 0" "0 0 0 " "$drop_rcs"
check_eq "the clone is gone" no "$(exists rpool/ROOT/up1)"
check_eq "its snapshot is gone" no "$(exists "$snap")"
check_eq "once.next names the bootfs" "be=rpool/ROOT/default" "$(head -1 $R/esp/vorlune/once.next)"

at "a failing package manager"
rm -f $R/esp/vorlune/once.next 2>/dev/null || { mount -o remount,rw $R/esp; rm -f $R/esp/vorlune/once.next; mount -o remount,ro $R/esp; }
vlr upgrade --confirm --no-reboot --package-manager 'echo half-done >/upgrade-marker; exit 3' --new-be up2
check_eq "a failing package manager fails the command" 1 "$rc"
check_contains "the error names the clone and how to destroy it" \
  "the new boot environment rpool/ROOT/up2 is kept for inspection" "$err"
check_contains "the error gives the destroy command" "vorlune-install be destroy rpool/ROOT/up2 --yes" "$err"
check_contains "the error says why" "package manager failed (exit 3)" "$err"
check_eq "the clone is kept" yes "$(exists rpool/ROOT/up2)"
check_eq "the clone holds what the package manager did" "half-done" "$(clone_file rpool/ROOT/up2 /upgrade-marker)"
check_eq "no boot-next is armed" no "$([ -e $R/esp/vorlune/once.next ] && echo yes || echo no)"
check_eq "the running environment is unchanged" no "$([ -e $R/upgrade-marker ] && echo yes || echo no)"
check_eq "nothing stays mounted after the failure" "" "$(upgrade_mounts)"
check_eq "the mount directory is gone after the failure" "" "$(ls $R/tmp | grep vorlune-upgrade)"

at "the default package manager by os-release"
printf 'NAME="Alpine Linux"\nID=alpine\n' >$R/etc/os-release
vlr upgrade --confirm --no-reboot --new-be up3
check_eq "alpine: upgrade exits 0" 0 "$rc"
check_eq "alpine: apk ran in the clone" "apk upgrade --available" "$(clone_file rpool/ROOT/up3 /pm-called)"
printf 'ID=ubuntu\nID_LIKE="debian"\n' >$R/etc/os-release
vlr upgrade --confirm --no-reboot --new-be up4
check_eq "debian-like: upgrade exits 0" 0 "$rc"
check_eq "debian-like: apt-get update, then full-upgrade, non-interactive, keeping changed conffiles" \
  "noninteractive apt-get update
noninteractive apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold full-upgrade" \
  "$(clone_file rpool/ROOT/up4 /pm-called)"
check_eq "the running environment ran no package manager" no "$([ -e $R/pm-called ] && echo yes || echo no)"
check_eq "once.next names the last clone" "be=rpool/ROOT/up4" "$(head -1 $R/esp/vorlune/once.next)"
printf 'ID=arch\n' >$R/etc/os-release
vlr upgrade --confirm --no-reboot --new-be up5
check_eq "an unknown distribution is refused" 1 "$rc"
check_eq "refused before the clone is made" no "$(exists rpool/ROOT/up5)"
vlr upgrade --confirm --no-reboot --package-manager stub-upgrade --new-be up3
check_eq "an existing name is refused" "vorlune-install: refusing to upgrade into rpool/ROOT/up3 — it exists already" "$err"
long=
while [ ${#long} -lt 242 ]; do long="${long}n"; done
for mode in "" --confirm; do
  vlr upgrade $mode --no-reboot --package-manager stub-upgrade --new-be "$long"
  check_eq "a name whose children pass 255 characters is refused ${mode:-(dry run)}" 1 "$rc"
  check_contains "it names the dataset that would be too long ${mode:-(dry run)}" \
    "would be 257 characters long, over ZFS's limit of 255" "$err"
done
check_eq "nothing of that name was made" no "$(exists rpool/ROOT/$long)"

at "a package manager that leaves a process running in the clone"
vlr upgrade --confirm --no-reboot --package-manager daemon-upgrade --new-be up7
check_eq "upgrade with a leftover process exits 0" 0 "$rc"
check_contains "the leftover process is named" "left running in /tmp/vorlune-upgrade." "$out"
check_eq "the leftover process is stopped" 0 "$(running sleep 122)"
check_eq "nothing stays mounted after stopping it" "" "$(upgrade_mounts)"
check_eq "once.next names that clone" "be=rpool/ROOT/up7" "$(head -1 $R/esp/vorlune/once.next)"

at "a mount made inside the chroot"
before_proc=$(grep -c " $R/proc/" /proc/self/mountinfo)
vlr upgrade --confirm --no-reboot --package-manager mounting-upgrade --new-be up8
check_eq "upgrade with a mount inside the chroot exits 0" 0 "$rc"
check_eq "the package manager ran" "mounting-upgrade" "$(clone_file rpool/ROOT/up8 /upgrade-marker)"
check_eq "nothing stays mounted, the submount included" "" "$(upgrade_mounts)"
check_eq "the mount directory is gone" "" "$(ls $R/tmp | grep vorlune-upgrade)"
check_eq "the submount never reached the running system's /proc" "$before_proc" \
  "$(grep -c " $R/proc/" /proc/self/mountinfo)"

at "two upgrades at once"
# gate_started: the first upgrade's package manager is waiting at the gate.
gate_started() { ls $R/tmp/vorlune-upgrade.*/lab-gate-started >/dev/null 2>&1; }
# until_true CMD...: waits up to 30 s for CMD to succeed.
until_true() { i=0; until "$@"; do [ "$i" -lt 300 ] || return 1; sleep 0.1; i=$((i + 1)); done; }
chroot $R /lab/bin/vorlune-install upgrade --confirm --no-reboot --package-manager gate-upgrade --new-be upA \
  >/tmp/a.out 2>&1 &
pa=$!
check "the first upgrade runs its package manager" until_true gate_started
chroot $R /lab/bin/vorlune-install upgrade --confirm --no-reboot --package-manager stub-upgrade --new-be upB \
  >/tmp/b.out 2>&1 &
pb=$!
check "the second upgrade waits for the first" wait_for /tmp/b.out "waiting for /run/vorlune-upgrade.lock: another vorlune-install run holds its lock"
check_eq "the second made nothing while it waits" "no" "$(exists rpool/ROOT/upB)"
for g in $R/tmp/vorlune-upgrade.*/lab-gate-started; do : >"${g%-started}"; done
wait "$pa"; ra=$?
wait "$pb"; rb=$?
sed 's/^/  a> /' /tmp/a.out | tail -8
sed 's/^/  b> /' /tmp/b.out | tail -8
check_eq "the first upgrade exits 0, then the second" "0 0" "$ra $rb"
check_eq "both clones exist" "yes yes" "$(exists rpool/ROOT/upA) $(exists rpool/ROOT/upB)"
check_eq "once.next names the second" "be=rpool/ROOT/upB" "$(head -1 $R/esp/vorlune/once.next)"
check_eq "nothing stays mounted after both" "" "$(upgrade_mounts)"

at "--json"
vlr upgrade --json --confirm --no-reboot --package-manager stub-upgrade --new-be upJ
check_eq "upgrade --json exits 0" 0 "$rc"
check_eq "standard output is the document alone" "{ }" \
  "$(printf '%s\n' "$out" | head -1) $(printf '%s\n' "$out" | tail -1)"
check_lacks "no log line on standard output" "INFO" "$out"
check_lacks "no package manager output on standard output" "stub-upgrade: upgraded" "$out"
check_contains "the package manager's output is on standard error" "stub-upgrade: upgraded" "$err"
check_contains "the log is on standard error" "INFO arming a one-shot boot of rpool/ROOT/upJ" "$err"

at "SIGTERM while the package manager runs"
rm -f /tmp/vl.err
chroot $R /lab/bin/vorlune-install upgrade --confirm --no-reboot --package-manager slow-upgrade --new-be up6 \
  >/tmp/slow.out 2>/tmp/slow.err &
pid=$!
i=0
while ! ls $R/tmp/vorlune-upgrade.*/slow-started >/dev/null 2>&1 && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
check_contains "the package manager runs in a mounted clone" "vorlune-upgrade" "$(upgrade_mounts)"
kill -TERM "$pid"
wait "$pid"
check_eq "the command ends by SIGTERM" 143 "$?"
sed 's/^/  ! /' /tmp/slow.err
check_contains "it said which clone stays" "rpool/ROOT/up6 is kept for inspection" "$(cat /tmp/slow.err)"
check_eq "nothing stays mounted after the signal" "" "$(upgrade_mounts)"
check_eq "the mount directory is gone after the signal" "" "$(ls $R/tmp | grep vorlune-upgrade)"
check_eq "no part of the package manager is left running" 0 "$(running sleep 121)"
check_eq "once.next still names the last good clone" "be=rpool/ROOT/upJ" "$(head -1 $R/esp/vorlune/once.next)"

at "done"
for m in esp run sys proc dev var usr/local; do umount $R/$m; done
umount $R
zpool export rpool
lab_done
