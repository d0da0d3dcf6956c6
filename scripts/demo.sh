#!/usr/bin/env bash
# Runs every demo/*.sh in order against the built binary, inside a scratch
# directory. Nothing here touches a real disk or boot file: changing commands
# run as dry runs or against files under the scratch directory.
set -euo pipefail
bin=$(realpath "${1:-build/vorlune-install}")
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d /tmp/vorlune-demo.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export VL="$bin" SCRATCH="$scratch" NO_COLOR=1

show() {
  printf '\n$ vorlune-install %s\n' "$*"
  "$VL" "$@" || printf '(exit status %s)\n' "$?"
}
export -f show

cd "$scratch"
for part in "$root"/demo/*.sh; do
  # shellcheck disable=SC1090
  source "$part"
done
