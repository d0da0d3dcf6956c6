#!/usr/bin/env bash
# Checks that every C++ file of the tree follows .clang-format (no file is
# changed); `--fix` rewrites the files in place instead.
# The formatter is pinned to one version: another version formats a few
# constructs differently and would fail a tree that is right.
set -euo pipefail

cd "$(dirname "$0")/.."
formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  echo "check-format: $formatter not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
else
  mapfile -t files < <(find src tests tools fuzz -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' | sort)
fi

if [ "${1:-}" = "--fix" ]; then
  "$formatter" -i -- "${files[@]}"
  exit 0
fi
"$formatter" --dry-run --Werror -- "${files[@]}"
echo "check-format: ${#files[@]} files follow .clang-format"
