#!/usr/bin/env bash
# Builds the lab's base initramfs (uncompressed, padded to 512 bytes so that a
# payload archive can be appended): dash as /bin/sh, busybox for the basics,
# the real disk tools with their libraries, udevd with Debian's rules, and the
# kernel modules the scenarios need; and the small probe image GRUB boots.
# Both are kept once per machine in STORE/KEY (STORE is
# $VMLAB_INITRAMFS_STORE or /var/cache/vorlune-vmlab/initramfs), KEY a hash
# of this script, the guest's init and helpers, the kernel and the versions
# of the host packages whose files go in; a build happens under a lock, in a
# temporary directory renamed into place when complete. CACHE/base.cpio and
# CACHE/probe.img (the run's own directory) become links to the entry.
#   build-initramfs.sh CACHE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
kroot=$cache/kernel
kver=$(cat "$kroot/ready")
store=${VMLAB_INITRAMFS_STORE:-/var/cache/vorlune-vmlab/initramfs}

stamp=$( (cat "$0" "$here/guest/init" "$here/guest/probe-init" "$here/guest/lab-bench.c" "$here/../../scripts/mlock-preload.c"
  echo "$kver"
  dpkg-query -W -f='${Package} ${Version}\n' busybox-static dash kmod udev util-linux mdadm cryptsetup-bin \
    dosfstools gdisk e2fsprogs mtools grub-common tar coreutils libc6 gcc 2>/dev/null) | sha256sum | cut -c1-16)
entry=$store/$stamp
link() { ln -sfn "$entry/base.cpio" "$cache/base.cpio" && ln -sfn "$entry/probe.img" "$cache/probe.img"; }
mkdir -p "$store"
[ -s "$entry/base.cpio" ] && [ -s "$entry/probe.img" ] && { link; exit 0; }
exec 8>"$store/.lock"
flock -w 900 8 || { echo "vmlab: another run holds the initramfs lock" >&2; exit 1; }
[ -s "$entry/base.cpio" ] && [ -s "$entry/probe.img" ] && { link; exit 0; }
# Left by a run that was killed: nobody else builds while we hold the lock.
rm -rf "$store"/.build.*
tmp=$(mktemp -d "$store/.build.XXXXXX")
chmod 0755 "$tmp"
out=$tmp/base.cpio
echo "vmlab: building the base initramfs"

root=$(mktemp -d)
trap 'rm -rf "$root" "$tmp"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$root"/{usr/bin,usr/sbin,usr/lib,usr/lib64,proc,sys,dev,run,tmp,etc,results,lab/bin,mnt}
ln -s usr/bin "$root/bin"
ln -s usr/sbin "$root/sbin"
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"

# dest PATH: where a host path lands in the merged-/usr image.
dest() {
  case "$1" in
    /bin/* | /sbin/* | /lib/* | /lib64/*) echo "$root/usr$1" ;;
    *) echo "$root$1" ;;
  esac
}

# add_file PATH: copies a file (dereferenced) to the same path in the image.
add_file() {
  local d
  d=$(dest "$1")
  [ -e "$d" ] && return 0
  mkdir -p "$(dirname "$d")"
  cp -L "$1" "$d"
}

# add_exe PATH: copies an executable and every library ldd names for it.
add_exe() {
  add_file "$1"
  local lib
  for lib in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true); do
    add_file "$lib"
  done
}

# busybox first; real tools then replace the applets they shadow.
cp /bin/busybox "$root/usr/bin/busybox"
for applet in $(/bin/busybox --list); do
  [ -e "$root/usr/bin/$applet" ] || ln -s busybox "$root/usr/bin/$applet"
done
rm -f "$root/usr/bin/sh"
for f in "$root"/usr/bin/*; do
  [ -L "$f" ] || continue
  name=${f##*/}
  # drop applets that a real tool below replaces
  case " mount umount losetup blkid lsblk wipefs tar dd mkfs.vfat mdadm mke2fs " in
    *" $name "*) rm -f "$f" ;;
  esac
done

add_exe /usr/bin/dash
ln -sf dash "$root/usr/bin/sh"
add_exe /usr/bin/kmod
for t in modprobe insmod lsmod depmod rmmod; do ln -sf ../bin/kmod "$root/usr/sbin/$t"; done
for exe in /usr/sbin/sgdisk /usr/sbin/wipefs /usr/sbin/mdadm /usr/sbin/mkfs.vfat /usr/sbin/fsck.vfat \
  /usr/sbin/cryptsetup /usr/sbin/blkid /usr/bin/lsblk /usr/sbin/losetup /usr/sbin/blockdev \
  /usr/bin/mount /usr/bin/umount /usr/bin/udevadm /usr/lib/systemd/systemd-udevd \
  /usr/sbin/mke2fs /usr/bin/tar /usr/bin/dd /usr/bin/grub-editenv /usr/bin/mtype /usr/bin/mdir \
  /usr/sbin/dmsetup /usr/bin/sync; do
  add_exe "$exe"
done
ln -sf mke2fs "$root/usr/sbin/mkfs.ext4"
# libcryptsetup's threads need libgcc_s to unwind on exit.
add_file /lib/x86_64-linux-gnu/libgcc_s.so.1

# udev: Debian's rules and the helpers they run.
mkdir -p "$root/usr/lib/udev" "$root/etc/udev"
cp -a /usr/lib/udev/rules.d "$root/usr/lib/udev/"
for h in ata_id scsi_id cdrom_id; do add_exe "/usr/lib/udev/$h"; done
[ -e /etc/udev/udev.conf ] && cp /etc/udev/udev.conf "$root/etc/udev/"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
printf 'root:x:0:\ndisk:x:6:\ntty:x:5:\nkmem:x:15:\naudio:x:29:\nvideo:x:44:\ncdrom:x:24:\ntape:x:26:\ndialout:x:20:\ninput:x:101:\nrender:x:102:\nsgx:x:103:\nkvm:x:104:\n' >"$root/etc/group"

# Kernel modules with their dependencies, and a module index for the subset.
modules="virtio_pci virtio_blk virtio_scsi sd_mod nvme loop dm_mod dm_crypt md_mod raid1 vfat fat
  nls_cp437 nls_iso8859_1 nls_utf8 nls_ascii xts aesni_intel algif_skcipher algif_hash isofs"
for m in $modules; do
  modprobe -d "$kroot" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" {print $2}' | while read -r ko; do
    rel=${ko#"$kroot"/}
    rel=${rel#./}
    mkdir -p "$root/usr/$(dirname "$rel")"
    cp "$ko" "$root/usr/$rel"
  done
done
for f in modules.builtin modules.builtin.modinfo modules.order; do
  cp "$kroot/lib/modules/$kver/$f" "$root/usr/lib/modules/$kver/" 2>/dev/null || true
done
depmod -b "$root" "$kver"
echo $modules >"$root/lab-modules"

# A small timer for the benchmark (busybox's date has no sub-second field).
gcc -O2 -static -o "$root/usr/bin/lab-bench" "$here/guest/lab-bench.c"
# The memory lock of vorlune-install, for the C tools it is measured against
# (run as "ld.so --preload /usr/lib/lab/mlock-preload.so TOOL").
mkdir -p "$root/usr/lib/lab"
gcc -O2 -shared -fPIC -o "$root/usr/lib/lab/mlock-preload.so" "$here/../../scripts/mlock-preload.c"

install -m 0755 "$here/guest/init" "$root/init"

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$out.tmp"
size=$(stat -c %s "$out.tmp")
pad=$(( (512 - size % 512) % 512 ))
[ "$pad" -gt 0 ] && head -c "$pad" /dev/zero >>"$out.tmp"
mv "$out.tmp" "$out"

# The probe image GRUB boots: busybox, the virtio block driver and an init
# that records the command line. Small, because GRUB reads it through the
# firmware's disk calls, which are slow under emulation.
probe=$(mktemp -d)
mkdir -p "$probe"/{bin,proc,sys,dev,mod}
cp /bin/busybox "$probe/bin/busybox"
for a in sh mount insmod cat mkdir tar sync poweroff basename dirname sleep; do ln -s busybox "$probe/bin/$a"; done
: >"$probe/probe-modules"
for m in virtio_pci virtio_blk; do
  modprobe -d "$kroot" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$probe/mod/"
    echo "/mod/$(basename "$ko")" >>"$probe/probe-modules"
  done
install -m 0755 "$here/guest/probe-init" "$probe/init"
(cd "$probe" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -9 >"$tmp/probe.img"
rm -rf "$probe"
mv "$tmp" "$entry"
link
