#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent: installs only what is missing, and runs apt-get update once
# when something is.
set -euo pipefail

packages=(
  # build
  cmake make g++ pkg-config
  libcryptsetup-dev libudev-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  # tests
  libgtest-dev
  # manual page, bash completion and the .deb (built and checked by the tests)
  scdoc man-db groff-base bash dpkg-dev lintian gzip
  # the format check of the sources (one pinned version)
  clang-format-14
  # fuzzing (clang 16 provides what the C++23 library needs)
  clang-16 libclang-rt-16-dev
  # real peers used by the tests
  grub-common cryptsetup-bin gdisk dosfstools fdisk util-linux
  mount   # losetup, for the loop-device tests of partition and wipe
  # make bench: timings against the C tools, peak memory, reading the results
  hyperfine time jq
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
