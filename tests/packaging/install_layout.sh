#!/usr/bin/env bash
# `cmake --install` into a temporary prefix puts every file where an
# administrator expects it, and the installed program finds an install-os
# orchestrator placed in the directory made for it.
# Usage: install_layout.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }

status=0
for f in bin/vorlune-install \
         share/man/man8/vorlune-install.8.gz \
         share/bash-completion/completions/vorlune-install \
         share/doc/vorlune-install/copyright \
         share/doc/vorlune-install/changelog.gz; do
  if [[ ! -f $prefix/$f ]]; then
    echo "missing after install: $f"
    status=1
  fi
done
[[ -x $prefix/bin/vorlune-install ]] || { echo "bin/vorlune-install is not executable"; status=1; }
if [[ ! -d $prefix/share/vorlune/install-os ]]; then
  echo "missing after install: share/vorlune/install-os/"
  status=1
elif [[ -n $(ls -A "$prefix/share/vorlune/install-os") ]]; then
  echo "share/vorlune/install-os/ is not empty"
  status=1
fi
# Only the program and its documentation: no test or generator binaries.
extra=$(cd "$prefix" && find . -type f | sort | grep -v -x -e ./bin/vorlune-install \
  -e ./share/man/man8/vorlune-install.8.gz -e ./share/bash-completion/completions/vorlune-install \
  -e ./share/doc/vorlune-install/copyright -e ./share/doc/vorlune-install/changelog.gz || true)
if [[ -n $extra ]]; then
  echo "unexpected files installed:"
  echo "$extra"
  status=1
fi
((status == 0)) || exit 1

# The installed manual page is readable as it stands.
MANWIDTH=80 man -l "$prefix/share/man/man8/vorlune-install.8.gz" | grep -q 'vorlune-install' \
  || { echo "man -l cannot render the installed page"; exit 1; }

# An orchestrator dropped into {prefix}/share/vorlune/install-os/ is found
# (unless a system-wide one, which is searched first, exists on this machine).
if [[ ! -e /usr/share/vorlune/install-os/orchestrator.sh ]]; then
  printf '#!/bin/bash\necho "orchestrator $*"\n' >"$prefix/share/vorlune/install-os/orchestrator.sh"
  out=$(env -u VORLUNE_INSTALL_OS_DIR "$prefix/bin/vorlune-install" install-os debian --pool tank)
  if [[ $out != "orchestrator --distro debian --pool tank" ]]; then
    echo "install-os did not run the orchestrator under the prefix; it printed: $out"
    exit 1
  fi
fi
echo "install layout ok"
