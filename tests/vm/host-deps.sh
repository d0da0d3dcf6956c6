#!/usr/bin/env bash
# Installs the host packages the VM lab needs: QEMU, the guest's tools (their
# binaries are copied into the guest's initramfs), GRUB's image builders for
# BIOS and UEFI, the UEFI firmware, and what building a kernel module needs
# (build-zfs.sh).
# Idempotent: installs only what is missing. Exits 77 when something is missing
# and this user cannot install it.
set -euo pipefail

packages=(
  qemu-system-x86
  busybox-static dash cpio kmod udev
  util-linux mdadm cryptsetup-bin dosfstools gdisk e2fsprogs
  mtools grub-pc-bin grub-common xorriso
  grub-efi-amd64-bin ovmf
  gcc libc6-dev
  make libelf1
  debootstrap wget dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "vmlab: missing packages: ${missing[*]} (and no way to install them here)" >&2
  exit 77
fi

echo "vmlab: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
