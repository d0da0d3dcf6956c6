#!/usr/bin/env bash
# The .deb that cpack builds holds the installed files, depends on the runtime
# libraries, recommends the programs the commands run, and lintian reports no
# errors on it. Built into a temporary directory; never installed here.
# Usage: deb.sh BUILD_DIR     (exit 77: a packaging tool is missing)
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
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
         ./usr/share/doc/vorlune-install/copyright \
         ./usr/share/doc/vorlune-install/changelog.gz; do
  if ! grep -qxF "$f" <<<"$contents"; then
    echo "dpkg-deb -c does not list $f"
    status=1
  fi
done

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libcryptsetup12 libudev1 libfmt9; do
  # package names only: "libfmt9 (>= 9.1.0+ds1)" names libfmt9
  if ! sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -qxF "$lib"; then
    echo "Depends lacks $lib: $depends"
    status=1
  fi
done
recommends=$(dpkg-deb -f "$deb" Recommends)
want="gdisk, mdadm, dosfstools, cryptsetup-bin, grub-common, smartmontools"
if [[ $recommends != "$want" ]]; then
  echo "Recommends is '$recommends', expected '$want'"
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
