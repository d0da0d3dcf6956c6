#!/usr/bin/env bash
# Fetches Debian's cloud kernel without installing it on the host: downloads
# the versioned image package, unpacks it and builds its module index. The
# result is kept once per machine in STORE/KEY (STORE is $VMLAB_KERNEL_STORE
# or /var/cache/vorlune-vmlab/kernel), KEY naming the kernel's version string,
# the package's version and a hash of this script: a new kernel in the lists
# or a change here fetches again. The fetch happens under a lock, in a
# temporary directory renamed into place when complete; CACHE/kernel (the
# run's own directory) becomes a link to the entry. Prints nothing when the
# entry is already there.
#   fetch-kernel.sh CACHE
set -euo pipefail
cache=$1
store=${VMLAB_KERNEL_STORE:-/var/cache/vorlune-vmlab/kernel}

pkg=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [ -z "$pkg" ]; then
  apt-get update -qq
  pkg=$(apt-cache depends linux-image-cloud-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
fi
[ -n "$pkg" ] || { echo "vmlab: cannot resolve linux-image-cloud-amd64" >&2; exit 1; }
kver=${pkg#linux-image-}
pver=$(apt-cache policy "$pkg" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" {print $2; exit}')
[ -n "$pver" ] || { echo "vmlab: no candidate version of $pkg" >&2; exit 1; }
sum=$(sha256sum <"$0" | cut -c1-12)
key=$(printf '%s_%s_%s' "$kver" "$pver" "$sum" | tr -c 'A-Za-z0-9._+\n-' '_')
entry=$store/$key

mkdir -p "$store"
if [ ! -s "$entry/ready" ]; then
  exec 8>"$store/.lock"
  flock -w 900 8 || { echo "vmlab: another run holds the kernel's lock" >&2; exit 1; }
  if [ ! -s "$entry/ready" ]; then
    # Left by a run that was killed: nobody else fetches while we hold the lock.
    rm -rf "$store"/.fetch.*
    work=$(mktemp -d "$store/.fetch.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
    echo "vmlab: fetching kernel $kver ($pver)"
    root=$work/out
    mkdir -p "$work/debs" "$root"
    chmod 0755 "$work"
    chown _apt "$work/debs" 2>/dev/null || true # apt downloads as its own unprivileged user
    (cd "$work/debs" && apt-get download -qq "$pkg=$pver")
    dpkg-deb -x "$work"/debs/*.deb "$root"
    depmod -b "$root" "$kver"
    cp "$root/boot/vmlinuz-$kver" "$root/vmlinuz"
    # The package's version: the ZFS build needs the headers of exactly this one.
    dpkg-deb -f "$work"/debs/*.deb Version >"$root/package-version"
    echo "$kver" >"$root/ready"
    mv "$root" "$entry"
    rm -rf "$work"
    trap - EXIT
  fi
  exec 8>&-
fi
mkdir -p "$cache"
rm -rf "$cache/kernel"
ln -s "$entry" "$cache/kernel"
