#!/usr/bin/env bash
# `cmake --install` into a temporary prefix puts every file where an
# administrator expects it, and the installed program finds the installed
# install-os orchestrator.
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
         share/doc/vorlune-install/changelog.gz \
         share/vorlune/install-os/orchestrator.sh; do
  if [[ ! -f $prefix/$f ]]; then
    echo "missing after install: $f"
    status=1
  fi
done
[[ -x $prefix/bin/vorlune-install ]] || { echo "bin/vorlune-install is not executable"; status=1; }
orch=$prefix/share/vorlune/install-os/orchestrator.sh
if [[ -f $orch ]]; then
  [[ $(stat -c %a "$orch") == 755 ]] || { echo "orchestrator.sh has mode $(stat -c %a "$orch"), not 755"; status=1; }
  src=$(dirname "$0")/../../install-os/orchestrator.sh
  cmp -s "$orch" "$src" || { echo "the installed orchestrator.sh differs from $src"; status=1; }
fi
# Only the program and its documentation: no test or generator binaries.
extra=$(cd "$prefix" && find . -type f | sort | grep -v -x -e ./bin/vorlune-install \
  -e ./share/man/man8/vorlune-install.8.gz -e ./share/bash-completion/completions/vorlune-install \
  -e ./share/doc/vorlune-install/copyright -e ./share/doc/vorlune-install/changelog.gz \
  -e ./share/vorlune/install-os/orchestrator.sh || true)
if [[ -n $extra ]]; then
  echo "unexpected files installed:"
  echo "$extra"
  status=1
fi
((status == 0)) || exit 1

# The installed manual page is readable as it stands.
MANWIDTH=80 man -l "$prefix/share/man/man8/vorlune-install.8.gz" | grep -q 'vorlune-install' \
  || { echo "man -l cannot render the installed page"; exit 1; }

# The installed program finds the installed orchestrator, which answers its
# own --help (unless a system-wide one, searched first, exists on this machine).
if [[ ! -e /usr/share/vorlune/install-os/orchestrator.sh ]]; then
  out=$(env -u VORLUNE_INSTALL_OS_DIR "$prefix/bin/vorlune-install" install-os debian --help) \
    || { echo "install-os debian --help failed: $out"; exit 1; }
  if [[ $(head -n 1 <<<"$out") != "Usage: vorlune-install install-os debian --disk DISK [--disk DISK...] [OPTIONS]" ]]; then
    echo "install-os debian --help did not print the orchestrator's help; it printed: $out"
    exit 1
  fi
  # alpine is refused by the orchestrator itself, before anything is checked.
  err=$(env -u VORLUNE_INSTALL_OS_DIR "$prefix/bin/vorlune-install" install-os alpine --disk X 2>&1) && {
    echo "install-os alpine succeeded"; exit 1; }
  if [[ $err != "install-os: alpine is not installed by this orchestrator: it installs Debian only (vorlune-install install-os debian) — nothing was changed" ]]; then
    echo "install-os alpine printed: $err"
    exit 1
  fi
fi
echo "install layout ok"
