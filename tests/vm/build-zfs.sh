#!/usr/bin/env bash
# Builds OpenZFS for the lab's guest kernel and packs it as CACHE/zfs.cpio,
# an archive the ZFS scenarios append to the guest's initramfs: the kernel
# modules (under /lab/zfs/modules, loaded by guest/zfs.sh in the order of
# /lab/zfs/modules/order) and the user-space tools with their libraries.
#
# Nothing is installed on the host: Debian's zfs-dkms (module source),
# zfsutils-linux and its libraries, and the headers of the lab's kernel are
# downloaded through the lab's apt configuration (APT_CONFIG, see lab-apt.sh)
# and unpacked; the module is built against those headers, not against the
# running kernel. The stripped result is kept outside the clone in
# STORE/KEY (STORE is $VMLAB_ZFS_STORE or /var/cache/vorlune-vmlab/zfs), KEY
# naming the kernel's version string, the kernel package's version, the
# zfs-dkms version and a hash of the build steps; a build happens once per
# key on a machine, under a lock, in a temporary directory that is renamed
# into place when complete.
#   build-zfs.sh CACHE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
kroot=$cache/kernel
kver=$(cat "$kroot/ready")
store=${VMLAB_ZFS_STORE:-/var/cache/vorlune-vmlab/zfs}
[ -n "${APT_CONFIG:-}" ] || { echo "vmlab: build-zfs.sh needs the lab's APT_CONFIG (lab-apt.sh)" >&2; exit 1; }

# candidate PACKAGE: the version apt would fetch, empty when unknown.
candidate() { apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" {print $2; exit}'; }

# The kernel package's version, as fetch-kernel.sh recorded it; the headers
# of exactly that version must still be in the lists, or the kernel is
# fetched again, together with its headers, from the lab's lists.
kpkg=$(cat "$kroot/package-version" 2>/dev/null || true)
hpkg=$(candidate "linux-headers-$kver")
if [ -z "$kpkg" ] || [ "$kpkg" != "$hpkg" ]; then
  echo "vmlab: the lab kernel $kver (package ${kpkg:-unknown}) has no matching headers in the lab's lists (${hpkg:-none}): fetching the kernel again"
  rm -rf "$kroot"
  "$here/fetch-kernel.sh" "$cache"
  kver=$(cat "$kroot/ready")
  kpkg=$(cat "$kroot/package-version")
  [ "$(candidate "linux-headers-$kver")" = "$kpkg" ] || {
    echo "vmlab: no headers for kernel $kver ($kpkg) in the lab's lists" >&2; exit 1; }
fi
zver=$(candidate zfs-dkms)
[ -n "$zver" ] || { echo "vmlab: zfs-dkms is not in the lab's lists (is contrib enabled there?)" >&2; exit 1; }

build() {
  local tmp=$1 t0=$SECONDS tree src arch common ko
  tree=$tmp/tree
  mkdir -p "$tmp/debs" "$tree" "$tmp/out/modules" "$tmp/out/root"
  chown _apt "$tmp/debs" 2>/dev/null || true # apt downloads as its own unprivileged user
  echo "vmlab: building OpenZFS $zver for kernel $kver ($kpkg) in $tmp (several minutes, once per machine)"
  local pkgs=("linux-headers-$kver=$kpkg" "linux-headers-${kver%-cloud-amd64}-common=$kpkg"
    "linux-kbuild-${kver%%.*}.$(echo "$kver" | cut -d. -f2)=$kpkg" "zfs-dkms=$zver")
  local tools
  for p in zfsutils-linux libzfs4linux libzpool5linux libnvpair3linux libuutil3linux; do
    tools=$(candidate "$p")
    [ "$tools" = "$zver" ] || { echo "vmlab: $p is at ${tools:-no version}, zfs-dkms at $zver" >&2; return 1; }
    pkgs+=("$p=$zver")
  done
  (cd "$tmp/debs" && apt-get download -qq "${pkgs[@]}")
  for deb in "$tmp"/debs/*.deb; do dpkg-deb -x "$deb" "$tree"; done
  echo "vmlab: zfs: downloaded and unpacked ${#pkgs[@]} packages after $((SECONDS - t0)) s"

  arch=$tree/usr/src/linux-headers-$kver
  common=$(ls -d "$tree"/usr/src/linux-headers-*-common | head -1)
  # The arch headers' Makefile includes the common tree by its absolute
  # installed path: point it into the unpacked tree instead.
  sed -i "s|/usr/src/linux-headers-[^/ ]*-common|$common|g" "$arch/Makefile"

  src=$(ls -d "$tree"/usr/src/zfs-* | head -1)
  (cd "$src" && ./configure --with-config=kernel --with-linux="$common" --with-linux-obj="$arch") \
    >"$tmp/configure.log" 2>&1 || { tail -n 40 "$tmp/configure.log" >&2; return 1; }
  echo "vmlab: zfs: configured after $((SECONDS - t0)) s"
  make -C "$src" -j"$(nproc)" >"$tmp/make.log" 2>&1 || { tail -n 40 "$tmp/make.log" >&2; return 1; }
  echo "vmlab: zfs: built after $((SECONDS - t0)) s"

  find "$src/module" -name '*.ko' | while read -r ko; do
    strip --strip-debug -o "$tmp/out/modules/$(basename "$ko")" "$ko"
  done
  # Load order: each module after those of its dependencies that are ZFS's own.
  local order=() pending next m d ok
  local -A placed=()
  pending=$(find "$tmp/out/modules" -name '*.ko' -printf '%f\n' | sed 's/\.ko$//' | LC_ALL=C sort | tr '\n' ' ')
  pending=${pending% }
  while [ -n "$pending" ]; do
    next=""
    for m in $pending; do
      ok=1
      for d in $(modinfo -F depends "$tmp/out/modules/$m.ko" | tr ',' ' '); do
        if [ -e "$tmp/out/modules/$d.ko" ] && [ -z "${placed[$d]:-}" ]; then ok=0; fi
      done
      if [ "$ok" = 1 ]; then order+=("$m"); placed[$m]=1; else next="$next $m"; fi
    done
    next=${next# }
    [ "$next" != "$pending" ] || { echo "vmlab: zfs: the modules depend on each other in a loop: $next" >&2; return 1; }
    pending=$next
  done
  printf '%s\n' "${order[@]}" >"$tmp/out/modules/order"
  # Kernel modules the ZFS modules need beyond their own.
  for m in "${order[@]}"; do modinfo -F depends "$tmp/out/modules/$m.ko" | tr ',' '\n'; done |
    grep -v '^$' | sort -u | while read -r d; do [ -e "$tmp/out/modules/$d.ko" ] || echo "$d"; done \
    >"$tmp/out/modules/kernel-deps"
  modinfo -F vermagic "$tmp/out/modules/zfs.ko" | grep -q "^$kver " ||
    { echo "vmlab: zfs.ko was built for another kernel: $(modinfo -F vermagic "$tmp/out/modules/zfs.ko")" >&2; return 1; }

  # User space: the tools and the ZFS libraries from the packages; the other
  # libraries they need come from the host when the archive is packed.
  local f
  for f in sbin/zpool sbin/zfs sbin/mount.zfs; do
    [ -e "$tree/$f" ] || f=usr/$f
    mkdir -p "$tmp/out/root/usr/sbin"
    strip -s -o "$tmp/out/root/usr/sbin/$(basename "$f")" "$tree/$f"
  done
  mkdir -p "$tmp/out/root/usr/lib/x86_64-linux-gnu"
  find "$tree/lib" "$tree/usr/lib" -name 'lib*.so.*' \( -type f -o -type l \) 2>/dev/null |
    while read -r f; do cp -a "$f" "$tmp/out/root/usr/lib/x86_64-linux-gnu/"; done
  printf 'kernel %s\nkernel package %s\nzfs-dkms %s\nbuild seconds %s\n' "$kver" "$kpkg" "$zver" \
    "$((SECONDS - t0))" >"$tmp/out/info"
  echo "vmlab: zfs: built OpenZFS $zver for $kver in $((SECONDS - t0)) s ($(du -sh "$tmp/out" | cut -f1) kept)"
}

# The key: the kernel, its package, OpenZFS's version and a hash of the build
# steps above (a change to them builds again; the packing below does not).
sum=$(declare -f build | sha256sum | cut -c1-12)
key=$(printf '%s_%s_zfs-%s_%s' "$kver" "$kpkg" "$zver" "$sum" | tr -c 'A-Za-z0-9._+\n-' '_')
built=$store/$key

mkdir -p "$store"
if [ ! -s "$built/info" ]; then
  exec 8>"$store/.lock"
  flock -w 3600 8 || { echo "vmlab: another run holds the ZFS build lock" >&2; exit 1; }
  if [ ! -s "$built/info" ]; then
    # Left by a run that was killed: nobody else builds while we hold the lock.
    rm -rf "$store"/.build.*
    tmp=$(mktemp -d "$store/.build.XXXXXX")
    chmod 0755 "$tmp"
    trap 'rm -rf "$tmp"' EXIT
    trap 'exit 130' INT TERM
    build "$tmp"
    mv "$tmp/out" "$built"
    rm -rf "$tmp"
    trap - EXIT
  fi
  exec 8>&-
fi

# The archive the scenarios append: rebuilt when the build, this script or
# the guest helper changed.
out=$cache/zfs.cpio
stamp=$( (cat "$0" "$here/guest/zfs.sh" "$built/info"; echo "$key") | sha256sum | cut -c1-16)
[ -s "$out" ] && [ "$(cat "$cache/zfs.stamp" 2>/dev/null)" = "$stamp" ] && exit 0
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/lab/zfs/modules" "$root/etc/zfs" "$root/usr/lib/x86_64-linux-gnu" "$root/usr/sbin"
cp "$built"/modules/* "$root/lab/zfs/modules/"
# The kernel's own modules the ZFS modules need, with their dependencies.
while read -r d; do
  modprobe -d "$kroot" -S "$kver" --show-depends "$d" | awk '$1 == "insmod" {print $2}'
done <"$built/modules/kernel-deps" | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" "$root/lab/zfs/modules/"
  basename "$ko" | sed 's/\.ko.*$//'
done >"$root/lab/zfs/modules/kernel-order"
cp -a "$built/root/." "$root/"
for exe in "$root"/usr/sbin/zpool "$root"/usr/sbin/zfs "$root"/usr/sbin/mount.zfs; do
  LD_LIBRARY_PATH=$built/root/usr/lib/x86_64-linux-gnu ldd "$exe" | grep -o '/[^ ]*' | while read -r lib; do
    case "$lib" in "$built"/*) continue ;; esac
    d=$root/usr${lib#/usr}
    [ -e "$d" ] || { mkdir -p "$(dirname "$d")"; cp -L "$lib" "$d"; }
  done
  if LD_LIBRARY_PATH=$built/root/usr/lib/x86_64-linux-gnu ldd "$exe" | grep -q 'not found'; then
    echo "vmlab: $exe lacks libraries:" >&2
    LD_LIBRARY_PATH=$built/root/usr/lib/x86_64-linux-gnu ldd "$exe" | grep 'not found' >&2
    exit 1
  fi
done
echo "$kver" >"$root/lab/zfs/kernel"
install -m 0644 "$here/guest/zfs.sh" "$root/lab/zfs/zfs.sh"
# The base image owns the top-level links (/lib, /sbin) these paths go through.
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$out.tmp"
size=$(stat -c %s "$out.tmp")
pad=$(( (512 - size % 512) % 512 ))
[ "$pad" -gt 0 ] && head -c "$pad" /dev/zero >>"$out.tmp"
mv "$out.tmp" "$out"
echo "$stamp" >"$cache/zfs.stamp"
echo "vmlab: ZFS archive for the guest: $(du -h "$out" | cut -f1) ($key)"
