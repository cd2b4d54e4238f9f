#!/usr/bin/env bash
# The decision study of docs/simrun.md, timed from outside: `simrun optimize`
# choosing the day T from which block 282 takes a new value, and that value,
# for the lowest 90th-percentile peak of level 49's total over 50 draws of
# the uncertain 97 and 242, with level 25's total at least 3e6 in nine draws
# of ten; on 1 thread and on all cores. Prints the median wall seconds of
# REPEAT searches (default 5) and the runs that one search takes; nothing is
# judged.
# Usage: bench/optimize.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
simrun=$(realpath "$build/simrun")
repeat=${REPEAT:-5}
[ -x "$simrun" ] || { echo "optimize: $simrun not built" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

for threads in 1 "$(nproc)"; do
  times=()
  for _ in $(seq "$repeat"); do
    start=$(date +%s.%N)
    "$simrun" optimize --decide 282@T=40:120 --decide-value 282=0.1:0.6 --minimize 'peak:49[*]' \
      --subject-to 'final:25[*] >= 3e6' --sample '97=uniform(1,2)' --sample '242=lognormal(-7.6,0.3)' \
      --samples 50 --over p90 --threads "$threads" > search.txt
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  runs=$(awk '/^runs/ { print $2 }' search.txt)
  printf 'threads %-3s  median %.3f s over %s searches, %s runs of the model per search\n' "$threads" "$median" \
    "$repeat" "$runs"
done
