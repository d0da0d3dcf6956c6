#!/usr/bin/env bash
# The .deb that cpack builds holds the installed files, depends on the runtime
# libraries, recommends the programs the commands run, and lintian reports no
# errors on it. Built into a temporary directory; never installed here.
# Usage: deb.sh BUILD_DIR     (exit 77: a packaging tool is missing)
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps lintian objdump ldd; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp") >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; exit 1; }
debs=("$tmp"/*.deb)
[[ -f ${debs[0]} ]] || { echo "cpack made no .deb"; cat "$tmp/cpack.log"; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

status=0
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/vorlune-install \
         ./usr/share/man/man8/vorlune-install.8.gz \
         ./usr/share/bash-completion/completions/vorlune-install \
         ./usr/share/vorlune/install-os/ \
         ./usr/share/vorlune/install-os/orchestrator.sh \
         ./usr/share/doc/vorlune-install/copyright \
         ./usr/share/doc/vorlune-install/changelog.gz; do
  if ! grep -qxF "$f" <<<"$contents"; then
    echo "dpkg-deb -c does not list $f"
    status=1
  fi
done

# Depends names exactly the packages of the libraries the program links
# (whatever the build links statically is not among them) and the two it
# loads on first use, which no tool can see in the program.
depends=$(dpkg-deb -f "$deb" Depends)
dpkg-deb -x "$deb" "$tmp/root"
program=$tmp/root/usr/bin/vorlune-install
want=(libcryptsetup12 libudev1)
for so in $(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}'); do
  # "libc.so.6 => /lib/... (0x...)", or the loader as "/lib64/ld-linux-x86-64.so.2 (0x...)"
  path=$(ldd "$program" | awk -v so="$so" '$1 == so {print $3} $1 ~ "/" so "$" {print $1}')
  owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  if [[ -z $owner ]]; then
    echo "no package owns $so ($path)"
    status=1
    continue
  fi
  want+=("$owner")
done
# package names only: "libc6 (>= 2.34)" names libc6
got=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | sort -u)
expected=$(printf '%s\n' "${want[@]}" | sort -u)
if [[ $got != "$expected" ]]; then
  echo "Depends is '$depends'; its packages should be:" $expected
  status=1
fi
# Every command locks all the pages it has mapped, so each shared library
# the program needs costs its whole size on every run: only the C library.
needed=$(objdump -p "$program" | awk '$1 == "NEEDED" && $2 !~ /^ld-linux/ {print $2}' | sort | xargs)
if [[ $needed != "libc.so.6" ]]; then
  echo "the program needs $needed; it should need only libc.so.6 (and the loader)"
  status=1
fi
# Packed relocations (DT_RELR) load only with glibc 2.36 or later.
if objdump -p "$program" | grep -q GLIBC_ABI_DT_RELR && ! grep -qF 'libc6 (>= 2.36)' <<<"$depends"; then
  echo "the program has packed relocations but Depends allows a libc6 before 2.36: $depends"
  status=1
fi
recommends=$(dpkg-deb -f "$deb" Recommends)
want="gdisk, mdadm, dosfstools, cryptsetup-bin, grub-common, smartmontools"
if [[ $recommends != "$want" ]]; then
  echo "Recommends is '$recommends', expected '$want'"
  status=1
fi
suggests=$(dpkg-deb -f "$deb" Suggests)
want_suggests="debootstrap, zfsutils-linux, cryptsetup-bin, wget"
if [[ $suggests != "$want_suggests" ]]; then
  echo "Suggests is '$suggests', expected '$want_suggests'"
  status=1
fi
# The orchestrator is installed executable, as the program's search finds it.
mode=$(dpkg-deb -c "$deb" | awk '$NF == "./usr/share/vorlune/install-os/orchestrator.sh" {print $1}')
if [[ $mode != -rwxr-xr-x ]]; then
  echo "orchestrator.sh has mode '$mode' in the package, expected -rwxr-xr-x"
  status=1
fi
[[ $(dpkg-deb -f "$deb" Package) == vorlune-install ]] || { echo "wrong package name"; status=1; }

lintian --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || true
if grep -q '^E: ' "$tmp/lintian.log"; then
  echo "lintian reports errors:"
  grep '^E: ' "$tmp/lintian.log"
  status=1
fi
cat "$tmp/lintian.log"
exit $status
