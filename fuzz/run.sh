#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly over its
# checked-in corpus (fuzz/corpus/{name}/). Longer runs:
#   FUZZ_SECONDS=600 ./fuzz/run.sh [name...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DVORLUNE_FUZZ=ON -DVORLUNE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    names+=("$(basename "$src" .cpp)")
  done
fi

for name in "${names[@]}"; do
  corpus="fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/" 2>/dev/null || true
  if [ -n "${FUZZ_SECONDS:-}" ]; then
    limit=(-max_total_time="$FUZZ_SECONDS")
  else
    limit=(-runs="${FUZZ_RUNS:-20000}")
  fi
  echo "fuzz: $name ${limit[*]}"
  "$build/$name" "${limit[@]}" -print_final_stats=1 "$work" 2>"$work.log" || {
    tail -n 60 "$work.log" >&2
    echo "fuzz: $name FAILED" >&2
    exit 1
  }
  grep -E 'stat::number_of_executed_units' "$work.log" | sed "s/^/fuzz: $name /"
  rm -rf "$work" "$work.log"
  trap - EXIT
done
echo "fuzz: all targets passed"
