#!/usr/bin/env bash
# Installs the Debian packages that a job needs: building, running the demo,
# the developer's check, or every test (the default).
# Usage: install-deps.sh [build|demo|check|all]
#   build  configuring and building the program and its test suite
#   demo   build, plus what the demo runs: the manual page, the completion
#          and the programs its commands read
#   check  demo, plus the format check (what `make check` runs)
#   all    check, plus the fuzzers, the .deb check and `make bench`
# Idempotent: installs only what is missing, and runs apt-get update once
# when something is.
set -euo pipefail

group=${1:-all}

build=(
  cmake make g++ pkg-config
  libcryptsetup-dev libudev-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  # configuring the tree configures its test suite too
  libgtest-dev
)
demo=(
  # the manual page and bash completion installed with the program
  scdoc man-db groff-base bash gzip
  # real peers the program runs (and the tests use)
  grub-common cryptsetup-bin gdisk dosfstools fdisk util-linux
  mount   # losetup, for the loop-device tests of partition and wipe
)
check=(
  # the format check of the sources (one pinned version)
  clang-format-14
)
all=(
  # the .deb and its check
  dpkg-dev lintian
  # fuzzing (clang 16 provides what the C++23 library needs)
  clang-16 libclang-rt-16-dev
  # make bench: timings against the C tools, peak memory, reading the results
  hyperfine time jq
)

case $group in
  build) packages=("${build[@]}") ;;
  demo) packages=("${build[@]}" "${demo[@]}") ;;
  check) packages=("${build[@]}" "${demo[@]}" "${check[@]}") ;;
  all) packages=("${build[@]}" "${demo[@]}" "${check[@]}" "${all[@]}") ;;
  *)
    echo "usage: install-deps.sh [build|demo|check|all]" >&2
    exit 2
    ;;
esac

# One query for every package: the installed ones are listed as such.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  if ! grep -qxF -- "$p" <<<"$installed"; then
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
