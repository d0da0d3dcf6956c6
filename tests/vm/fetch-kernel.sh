#!/usr/bin/env bash
# Fetches Debian's cloud kernel into CACHE without installing it on the host:
# downloads the versioned image package, unpacks it and builds its module
# index. Prints nothing when the cache is already complete.
#   fetch-kernel.sh CACHE
set -euo pipefail
cache=$1
root=$cache/kernel
[ -s "$root/ready" ] && exit 0

pkg=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [ -z "$pkg" ]; then
  apt-get update -qq
  pkg=$(apt-cache depends linux-image-cloud-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
fi
[ -n "$pkg" ] || { echo "vmlab: cannot resolve linux-image-cloud-amd64" >&2; exit 1; }
kver=${pkg#linux-image-}
echo "vmlab: fetching kernel $kver"

rm -rf "$root" && mkdir -p "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chown _apt "$work" 2>/dev/null || true # apt downloads as its own unprivileged user
(cd "$work" && apt-get download -qq "$pkg")
dpkg-deb -x "$work"/*.deb "$root"
depmod -b "$root" "$kver"
cp "$root/boot/vmlinuz-$kver" "$root/vmlinuz"
# The package's version: the ZFS build needs the headers of exactly this one.
dpkg-deb -f "$work"/*.deb Version >"$root/package-version"
echo "$kver" >"$root/ready"
