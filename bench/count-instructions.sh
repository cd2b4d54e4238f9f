#!/usr/bin/env bash
# Instructions per call of each pass, per evaluation point and per floor, for
# the shipped library and every fence variant, counted by callgrind (the same
# on a loaded machine as on an idle one).
# Usage: bench/count-instructions.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-bench}
tool=$build/sim_instructions
[ -x "$tool" ] || { echo "count-instructions: $tool not built (cmake --build --preset bench)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "count-instructions: valgrind is not installed" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
sections="comp_init comp_aux comp_rate evaluation_point plain_point exp_floor"
printf '%-10s' library
for s in $sections; do printf ' %17s' "$s"; done
printf '\n'
for lib in "$build/SIM.so" "$build"/fence-variants/*/SIM.so; do
  name=shipped
  [ "$lib" = "$build/SIM.so" ] || name=$(basename "$(dirname "$lib")")
  rm -f "$out"/*
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.%p" \
    "$tool" "$lib" >"$out/log" 2>&1 || { cat "$out/log" >&2; exit 1; }
  calls=$(sed -n 's/^calls per section: //p' "$out/log")
  printf '%-10s' "$name"
  for s in $sections; do
    # Each dump names its section in its trigger line and totals its events.
    file=$(grep -l "^desc: Trigger: Client Request: $s\$" "$out"/cg.* | head -1)
    total=$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$file")
    printf ' %17s' "$((total / calls))"
  done
  printf '\n'
done
echo "(instructions per call; evaluation_point = comp_aux + comp_rate + the Euler update)"
