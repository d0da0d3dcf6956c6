#!/usr/bin/env bash
# Builds the lab's Debian root and its local apt repository, once per
# machine, and records where they are in CACHE/debian.path.
#
# The root is a `debootstrap --variant=minbase` of the machine's own Debian
# release, from the first mirror of the lab's apt sources (lab-apt.sh), with
# contrib for OpenZFS's tools (zfsutils-linux: the root mounts and manages its
# own pool) and the lab's packages at 1.0 (lab-packages.sh): the probe, the
# marker service with a locally changed conffile, the initramfs generator,
# the init system.
# Its only apt source is the local repository at /srv/vorlune-lab-repo,
# trusted by that entry alone; the guest has no network. Documentation,
# manual pages and translations are left out (dpkg's path-exclude), and so
# are apt's lists and downloads.
#
# The repository holds the versions the lab upgrades to: repo/v2 (probe and
# service 2.0) and repo/v3 (probe 3.0, whose start check fails).
#
# Kept outside the clone in STORE/KEY (STORE is $VMLAB_DEBIAN_STORE or
# /var/cache/vorlune-vmlab/debian): root.tar (numeric owners, to be unpacked
# by the guest), repo/ and info. KEY names the release, the versions of
# debootstrap and zfsutils-linux and a hash of this script and the package
# definitions; a build happens once per key on a machine, under a lock, in a
# temporary directory that is renamed into place when complete. Nothing is
# installed on the host.
#
# Exit status 77: Debian's mirror cannot be reached from this machine at all.
#   build-debian.sh CACHE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
store=${VMLAB_DEBIAN_STORE:-/var/cache/vorlune-vmlab/debian}
[ -n "${APT_CONFIG:-}" ] || { echo "vmlab: build-debian.sh needs the lab's APT_CONFIG (lab-apt.sh)" >&2; exit 1; }
# shellcheck source=lab-packages.sh
. "$here/lab-packages.sh"

candidate() { apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" {print $2; exit}'; }
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "vmlab: cannot tell this machine's release" >&2; exit 1; }
# The mirror: the first repository of the lab's lists that serves the release itself.
mirror=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
  awk -v c="$codename" '$1 == c {print $2; exit}')
[ -n "$mirror" ] || { echo "vmlab: no repository of $codename in the lab's apt lists" >&2; exit 77; }
dbs=$(dpkg-query -W -f='${Version}' debootstrap 2>/dev/null || true)
[ -n "$dbs" ] || { echo "vmlab: debootstrap is not installed (host-deps.sh)" >&2; exit 1; }
zver=$(candidate zfsutils-linux)
[ -n "$zver" ] || { echo "vmlab: zfsutils-linux is not in the lab's lists (is contrib enabled there?)" >&2; exit 1; }
sum=$(cat "$0" "$here/lab-packages.sh" | sha256sum | cut -c1-12)
key=$(printf '%s_debootstrap-%s_zfs-%s_%s' "$codename" "$dbs" "$zver" "$sum" | tr -c 'A-Za-z0-9._+\n-' '_')
built=$store/$key

# unmount_below DIR: unmounts whatever is mounted at or below DIR, deepest first.
unmount_below() {
  local m
  awk -v d="$1" '$5 == d || index($5, d "/") == 1 {print $5}' /proc/self/mountinfo | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
}

build() {
  local tmp=$1 t0=$SECONDS target=$1/root
  echo "vmlab: building the Debian $codename root for the lab in $tmp (a few minutes, once per machine)"
  mkdir -p "$target/etc/dpkg/dpkg.cfg.d"
  # Left out of every package dpkg unpacks from the second stage on.
  cat >"$target/etc/dpkg/dpkg.cfg.d/vorlune-lab-slim" <<'EOF'
path-exclude=/usr/share/doc/*
path-include=/usr/share/doc/*/copyright
path-exclude=/usr/share/man/*
path-exclude=/usr/share/info/*
path-exclude=/usr/share/locale/*
path-include=/usr/share/locale/locale.alias
path-exclude=/usr/share/lintian/*
EOF
  local try
  for try in 1 2 3; do
    if debootstrap --variant=minbase --components=main,contrib --include=zfsutils-linux \
      "$codename" "$target" "$mirror" >"$tmp/debootstrap.log" 2>&1; then
      break
    fi
    unmount_below "$target"
    tail -n 20 "$tmp/debootstrap.log" >&2
    [ "$try" -lt 3 ] || { echo "vmlab: debootstrap failed three times" >&2; return 1; }
    echo "vmlab: RETRY: debootstrap failed (a flaky mirror?); trying again from scratch ($try of 3)"
    find "$target" -mindepth 1 -maxdepth 1 ! -name etc -exec rm -rf --one-file-system {} +
    sleep 10
  done
  unmount_below "$target"
  echo "vmlab: debian: debootstrap done after $((SECONDS - t0)) s"

  # The lab's packages at 1.0. No service starts while the root is built.
  mkdir -p "$tmp/debs"
  lab_pkg_service "$tmp/debs" 1.0
  lab_pkg_probe "$tmp/debs" 1.0
  lab_pkg_initramfs "$tmp/debs" 1.0
  lab_pkg_init "$tmp/debs" 1.0
  printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
  chmod 0755 "$target/usr/sbin/policy-rc.d"
  mkdir -p "$target/tmp/lab-debs"
  cp "$tmp"/debs/*.deb "$target/tmp/lab-debs/"
  mount -t proc proc "$target/proc"
  local rc=0
  chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    dpkg -i /tmp/lab-debs/vorlune-lab-init_1.0_all.deb /tmp/lab-debs/vorlune-lab-initramfs_1.0_all.deb /tmp/lab-debs/vorlune-lab-service_1.0_all.deb \
    /tmp/lab-debs/vorlune-lab-probe_1.0_all.deb >"$tmp/dpkg.log" 2>&1 || rc=$?
  umount "$target/proc"
  [ "$rc" -eq 0 ] || { cat "$tmp/dpkg.log" >&2; return 1; }
  rm -rf "$target/tmp/lab-debs" "$target/usr/sbin/policy-rc.d"
  # The administrator's own change, which an upgrade must keep.
  echo 'interval=7 # changed by the administrator' >>"$target/etc/vorlune-lab-service.conf"

  # The only apt source: the lab's repository, inside the root.
  rm -f "$target/etc/apt/sources.list"
  echo 'deb [trusted=yes] file:/srv/vorlune-lab-repo ./' >"$target/etc/apt/sources.list.d/vorlune-lab.list"
  mkdir -p "$target/srv/vorlune-lab-repo" "$target/esp"
  echo vorlune-lab >"$target/etc/hostname"
  # The boot stage imports the pool without a host id; the root uses it with
  # the same (none), or every boot would find the pool in use elsewhere.
  rm -f "$target/etc/hostid"
  : >"$target/etc/fstab"
  rm -rf "$target"/var/lib/apt/lists/* "$target"/var/cache/apt/*.bin "$target"/var/cache/apt/archives/*.deb
  find "$target/usr/share/doc" -mindepth 1 ! -name copyright ! -type d -delete 2>/dev/null || true
  rm -rf "$target"/usr/share/man/* "$target"/usr/share/info/* "$target"/var/log/*.log "$target"/var/log/apt/*
  find "$target/usr/share/locale" -mindepth 1 -maxdepth 1 ! -name locale.alias -exec rm -rf {} + 2>/dev/null || true
  tar --numeric-owner --xattrs -C "$target" -cf "$tmp/out/root.tar" .
  chroot "$target" dpkg-query -W -f='${Package} ${Version}\n' >"$tmp/out/packages"

  # The repository: the versions the lab upgrades to.
  mkdir -p "$tmp/out/repo/v2" "$tmp/out/repo/v3"
  lab_pkg_probe "$tmp/out/repo/v2" 2.0
  lab_pkg_service "$tmp/out/repo/v2" 2.0
  lab_pkg_probe "$tmp/out/repo/v3" 3.0
  lab_pkg_service "$tmp/out/repo/v3" 2.0
  lab_repo "$tmp/out/repo/v2"
  lab_repo "$tmp/out/repo/v3"
  printf 'release %s\nmirror %s\ndebootstrap %s\nzfsutils-linux %s\npackages %s\nroot bytes %s\nbuild seconds %s\n' \
    "$codename" "$mirror" "$dbs" "$zver" "$(wc -l <"$tmp/out/packages")" \
    "$(stat -c %s "$tmp/out/root.tar")" "$((SECONDS - t0))" >"$tmp/out/info"
  echo "vmlab: debian: built the root ($(du -h "$tmp/out/root.tar" | cut -f1), $(wc -l <"$tmp/out/packages") packages) in $((SECONDS - t0)) s"
}

mkdir -p "$store"
if [ ! -s "$built/info" ]; then
  # Can Debian's mirror be reached at all? Only then is a failure a failure.
  if ! wget -q -T 30 -t 3 -O /dev/null "${mirror%/}/dists/$codename/Release"; then
    echo "vmlab: Debian's mirror cannot be reached from this machine" >&2
    exit 77
  fi
  exec 8>"$store/.lock"
  flock -w 3600 8 || { echo "vmlab: another run holds the Debian root's build lock" >&2; exit 1; }
  if [ ! -s "$built/info" ]; then
    for old in "$store"/.build.*; do
      [ -d "$old" ] || continue
      unmount_below "$old"
      rm -rf --one-file-system "$old"
    done
    tmp=$(mktemp -d "$store/.build.XXXXXX")
    chmod 0755 "$tmp"
    mkdir -p "$tmp/out"
    trap 'unmount_below "$tmp"; rm -rf --one-file-system "$tmp"' EXIT
    trap 'exit 130' INT TERM
    build "$tmp"
    mv "$tmp/out" "$built"
    unmount_below "$tmp"
    rm -rf --one-file-system "$tmp"
    trap - EXIT
  fi
  exec 8>&-
fi
echo "$built" >"$cache/debian.path"
