#!/usr/bin/env bash
# The calibration of docs/simrun.md, timed from outside: data made by simrun
# itself (282 = 0.37, 97 = 1.3; the total of level 49 every 5 days to day
# 200, with 5% deterministic noise), then `simrun calibrate` fitting 282 and
# 97 on 1 thread and on all cores. Prints the median wall seconds of REPEAT
# fits (default 5) and the runs that one fit takes; nothing is judged.
# Usage: bench/calibrate.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
simrun=$(realpath "$build/simrun")
repeat=${REPEAT:-5}
[ -x "$simrun" ] || { echo "calibrate: $simrun not built" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
"$simrun" --set 282=0.37 --set 97=1.3 --columns 49 --every 20 --output truth.csv 2>/dev/null
awk -F, 'NR == 1 { print "time,V49[*]"; next }
         $1 <= 200 { s = 0; for (i = 2; i <= NF; ++i) s += $i
                     # a fixed pseudo-random factor in [0.95, 1.05]
                     f = 0.95 + 0.1 * ((NR * 7919) % 1000) / 1000
                     printf "%s,%.1f\n", $1, s * f }' truth.csv > observed.csv

for threads in 1 "$(nproc)"; do
  times=()
  for _ in $(seq "$repeat"); do
    start=$(date +%s.%N)
    "$simrun" calibrate --data observed.csv --fit 282=0.1:0.9 --fit 97=0.5:3 --threads "$threads" > fit.txt
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  runs=$(awk '/^runs/ { print $2 }' fit.txt)
  printf 'threads %-3s  median %.3f s over %s fits, %s runs of the model per fit\n' "$threads" "$median" "$repeat" "$runs"
done
