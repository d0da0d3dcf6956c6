# The lab's own Debian packages, built with dpkg-deb (sourced by
# build-debian.sh). They stand for the parts of a real system an upgrade
# must handle with care, each one leaving evidence when it is touched:
#
#   vorlune-lab-probe VERSION    /usr/bin/vorlune-lab-probe prints its version;
#                                `--check` is what the root's start runs: it
#                                passes up to 2.0 and fails from 3.0 on (a
#                                broken upgrade).
#   vorlune-lab-service VERSION  a System V service (/etc/init.d/vorlune-lab-service)
#                                whose daemon keeps its pid in /run; every
#                                start and stop is appended to
#                                /var/log/vorlune-lab-service.log of the root
#                                it ran in. Its maintainer scripts stop and
#                                restart it through invoke-rc.d and activate
#                                the update-initramfs trigger, as packaged
#                                services and kernel-related packages do; its
#                                conffile /etc/vorlune-lab-service.conf changes
#                                from 1.0 to 2.0.
#   vorlune-lab-initramfs 1.0    the root's initramfs generator: an
#                                update-initramfs that writes /boot/initrd.img-lab
#                                of the root it runs in, and the interest in
#                                the update-initramfs trigger that runs it.
#   vorlune-lab-init 1.0         the root's init system, small: /sbin/init runs
#                                the probe's start check (PID 1 ends, and the
#                                kernel panics, when it fails), starts the
#                                services of runlevel 2, runs the lab's hook
#                                /run/lab/hook when a boot brought one, and
#                                powers off or reboots; /sbin/runlevel and
#                                /sbin/reboot talk to it through /run, as
#                                System V init's tools do.

# lab_pkg_control DIR NAME VERSION DESCRIPTION [FIELD: VALUE]...: writes DIR/DEBIAN/control.
lab_pkg_control() {
  local dir=$1 name=$2 version=$3 desc=$4
  shift 4
  mkdir -p "$dir/DEBIAN"
  {
    printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: vorlune lab <lab@localhost>\n' \
      "$name" "$version"
    printf 'Section: admin\nPriority: optional\n'
    local f
    for f in "$@"; do printf '%s\n' "$f"; done
    printf 'Description: %s\n (vorlune-install VM lab)\n' "$desc"
  } >"$dir/DEBIAN/control"
}

# lab_pkg_script DIR NAME: DIR/DEBIAN/NAME from standard input, executable.
lab_pkg_script() { cat >"$1/DEBIAN/$2" && chmod 0755 "$1/DEBIAN/$2"; }

# lab_pkg_probe OUTDIR VERSION
lab_pkg_probe() {
  local out=$1 version=$2 dir
  dir=$(mktemp -d)
  mkdir -p "$dir/usr/bin"
  local verdict='exit 0'
  case "$version" in 1.* | 2.*) ;; *) verdict='echo "vorlune-lab-probe $version: the start check fails" >&2; exit 1' ;; esac
  cat >"$dir/usr/bin/vorlune-lab-probe" <<EOF
#!/bin/sh
# vorlune-lab-probe $version: prints its version; --check is the root's start check.
case "\${1:-}" in
  --check) $verdict ;;
  *) echo "$version" ;;
esac
EOF
  chmod 0755 "$dir/usr/bin/vorlune-lab-probe"
  lab_pkg_control "$dir" vorlune-lab-probe "$version" "probe of the lab's upgrades" \
    "Depends: vorlune-lab-service"
  dpkg-deb --root-owner-group -Zgzip -b "$dir" "$out/vorlune-lab-probe_${version}_all.deb" >/dev/null
  rm -rf "$dir"
}

# lab_pkg_service OUTDIR VERSION
lab_pkg_service() {
  local out=$1 version=$2 dir
  dir=$(mktemp -d)
  mkdir -p "$dir/etc/init.d" "$dir/usr/sbin"
  printf '# vorlune-lab-service %s\ninterval=5\n' "$version" >"$dir/etc/vorlune-lab-service.conf"
  cat >"$dir/usr/sbin/vorlune-lab-serviced" <<'EOF'
#!/bin/sh
# The lab service's daemon: does nothing, slowly, until it is stopped.
while :; do sleep 5; done
EOF
  chmod 0755 "$dir/usr/sbin/vorlune-lab-serviced"
  cat >"$dir/etc/init.d/vorlune-lab-service" <<'EOF'
#!/bin/sh
### BEGIN INIT INFO
# Provides:          vorlune-lab-service
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: the vorlune lab's marker service
### END INIT INFO
# Every start and stop is logged with the pid it concerns, in the log of the
# root this script runs in.
pidfile=/run/vorlune-lab-service.pid
log=/var/log/vorlune-lab-service.log
say() { echo "$(date -u +%FT%TZ) $*" >>"$log"; }
start() {
  /usr/sbin/vorlune-lab-serviced </dev/null >/dev/null 2>&1 &
  echo $! >"$pidfile"
  say "start pid=$!"
}
stop() {
  if [ -s "$pidfile" ]; then
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null
    rm -f "$pidfile"
    say "stop pid=$pid"
  else
    say "stop (not running)"
  fi
}
case "$1" in
  start) start ;;
  stop) stop ;;
  restart | force-reload) stop; start ;;
  status) [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null ;;
  *) echo "usage: $0 start|stop|restart|force-reload|status" >&2; exit 3 ;;
esac
EOF
  chmod 0755 "$dir/etc/init.d/vorlune-lab-service"
  lab_pkg_control "$dir" vorlune-lab-service "$version" "marker service of the lab's upgrades"
  printf '/etc/vorlune-lab-service.conf\n/etc/init.d/vorlune-lab-service\n' >"$dir/DEBIAN/conffiles"
  # As a packaged System V service's scripts do.
  lab_pkg_script "$dir" postinst <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -x /etc/init.d/vorlune-lab-service ]; then
  update-rc.d vorlune-lab-service defaults >/dev/null
  if [ -n "$2" ]; then
    invoke-rc.d vorlune-lab-service restart || exit 1
  else
    invoke-rc.d vorlune-lab-service start || exit 1
  fi
fi
EOF
  lab_pkg_script "$dir" prerm <<'EOF'
#!/bin/sh
set -e
if [ -x /etc/init.d/vorlune-lab-service ]; then
  invoke-rc.d vorlune-lab-service stop || exit 1
fi
EOF
  echo 'activate-noawait update-initramfs' >"$dir/DEBIAN/triggers"
  dpkg-deb --root-owner-group -Zgzip -b "$dir" "$out/vorlune-lab-service_${version}_all.deb" >/dev/null
  rm -rf "$dir"
}

# lab_pkg_initramfs OUTDIR VERSION
lab_pkg_initramfs() {
  local out=$1 version=$2 dir
  dir=$(mktemp -d)
  mkdir -p "$dir/usr/sbin" "$dir/boot"
  cat >"$dir/usr/sbin/update-initramfs" <<'EOF'
#!/bin/sh
# The lab root's initramfs generator: writes /boot/initrd.img-lab of the root
# it runs in (a new one each time) and logs each run.
set -e
stamp="made $(date -u +%FT%TZ) by update-initramfs $* (pid $$)"
echo "$stamp" >/boot/initrd.img-lab.new
mv /boot/initrd.img-lab.new /boot/initrd.img-lab
echo "$stamp" >>/var/log/vorlune-lab-initramfs.log
echo "update-initramfs: Generating /boot/initrd.img-lab"
EOF
  chmod 0755 "$dir/usr/sbin/update-initramfs"
  lab_pkg_control "$dir" vorlune-lab-initramfs "$version" "initramfs generator of the lab's root"
  echo 'interest-noawait update-initramfs' >"$dir/DEBIAN/triggers"
  lab_pkg_script "$dir" postinst <<'EOF'
#!/bin/sh
set -e
case "$1" in
  configure | triggered) update-initramfs -u ;;
esac
EOF
  dpkg-deb --root-owner-group -Zgzip -b "$dir" "$out/vorlune-lab-initramfs_${version}_all.deb" >/dev/null
  rm -rf "$dir"
}

# lab_pkg_init OUTDIR VERSION
lab_pkg_init() {
  local out=$1 version=$2 dir
  dir=$(mktemp -d)
  mkdir -p "$dir/sbin"
  cat >"$dir/sbin/init" <<'INIT'
#!/bin/sh
# PID 1 of the lab's root. The boot stage may have mounted /run already (it
# brings the lab's files there); everything else is mounted here.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
say() { echo "init: $*"; }
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mountpoint -q /dev/pts || mount -t devpts devpts /dev/pts
mountpoint -q /run || mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/lock
hostname -F /etc/hostname 2>/dev/null
say "$(awk '$2 == "/" {r = $1} END {print r}' /proc/mounts) is / (probe $(vorlune-lab-probe))"
if ! vorlune-lab-probe --check; then
  say "the start check failed"
  exit 1
fi
echo "N 2" >/run/vorlune-lab-init.runlevel
for s in /etc/rc2.d/S*; do
  [ -x "$s" ] && "$s" start
done
say "runlevel 2"
if [ -x /run/lab/hook ]; then
  /run/lab/hook
fi
sync
if [ "$(cat /run/vorlune-lab-init.request 2>/dev/null)" = reboot ]; then
  say "rebooting"
  echo b >/proc/sysrq-trigger
else
  say "powering off"
  echo o >/proc/sysrq-trigger
fi
sleep 60
INIT
  cat >"$dir/sbin/runlevel" <<'RUNLEVEL'
#!/bin/sh
# The runlevel the lab's init reached ("N 2"); fails before it got there.
cat /run/vorlune-lab-init.runlevel 2>/dev/null || { echo unknown; exit 1; }
RUNLEVEL
  cat >"$dir/sbin/reboot" <<'REBOOT'
#!/bin/sh
# Asks the lab's init to reboot once the boot's work is done.
echo reboot >/run/vorlune-lab-init.request && echo "reboot: the lab's init reboots when its work is done"
REBOOT
  chmod 0755 "$dir/sbin/init" "$dir/sbin/runlevel" "$dir/sbin/reboot"
  lab_pkg_control "$dir" vorlune-lab-init "$version" "init system of the lab's root"
  dpkg-deb --root-owner-group -Zgzip -b "$dir" "$out/vorlune-lab-init_${version}_all.deb" >/dev/null
  rm -rf "$dir"
}

# lab_repo DIR: makes DIR (holding .deb files) a flat apt repository with
# Packages and Release; the lab's root trusts it by its sources entry.
lab_repo() {
  local dir=$1
  (cd "$dir" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
  gzip -9nk "$dir/Packages"
  {
    printf 'Origin: vorlune-lab\nLabel: vorlune-lab\nSuite: lab\nCodename: lab\n'
    printf 'Date: %s\nArchitectures: amd64 all\nSHA256:\n' "$(LC_ALL=C date -u -d @0 '+%a, %d %b %Y %H:%M:%S UTC')"
    local f
    for f in Packages Packages.gz; do
      printf ' %s %s %s\n' "$(sha256sum "$dir/$f" | cut -d' ' -f1)" "$(stat -c %s "$dir/$f")" "$f"
    done
  } >"$dir/Release"
}
