#!/usr/bin/env bash
# What the machine's cores give when all of them work at once: a sweep's
# parallel efficiency t1 / (n * tn) can be no better than that, however
# little of the sweep is serial.
#   - the same one-thread sweep on each core alone, one core at a time;
#   - then on every core at once, each copy pinned to its own core;
# in turns, REPEAT times (default 3). Prints, per core, the median wall time
# alone and together, and the ceiling that follows: the cores' summed rate
# together over n times the rate of one alone (medians over all cores).
# Usage: bench/core-capacity.sh [BUILD_DIR] [CASES]   (default build-bench, 1000)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-bench}
cases=${2:-1000}
repeat=${REPEAT:-3}
simrun=$build/simrun
[ -x "$simrun" ] || { echo "core-capacity: $simrun not built" >&2; exit 2; }
command -v taskset >/dev/null || { echo "core-capacity: taskset missing (util-linux)" >&2; exit 2; }
cores=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# one CORE FILE: a pinned one-thread sweep; appends its wall seconds to FILE.
one() {
  local start end
  start=$(date +%s%N)
  taskset -c "$1" "$simrun" sweep --vary "282=0.2:0.6:$cases" --threads 1 >/dev/null
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 ))e-6" >> "$2"
}

echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$repeat"); do
  for c in $(seq 0 $((cores - 1))); do one "$c" "$tmp/alone.$c"; done
  for c in $(seq 0 $((cores - 1))); do one "$c" "$tmp/together.$c" & done
  wait
done
median() { sort -g "$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo
echo "One-thread sweep of $cases cases (median of $repeat)"
echo "  core   alone s   together s   together/alone"
for c in $(seq 0 $((cores - 1))); do
  a=$(median "$tmp/alone.$c"); t=$(median "$tmp/together.$c")
  echo "$c $a $t" >> "$tmp/table"
  awk -v c="$c" -v a="$a" -v t="$t" 'BEGIN {printf "  %4d %9.3f %12.3f %16.2f\n", c, a, t, t / a}'
done
# With cases handed out as threads ask, n threads together do the sum of
# their rates; one thread alone, unpinned, runs at the median core's rate.
alone=$(cut -d' ' -f2 "$tmp/table" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
awk -v alone="$alone" '{rate += 1 / $3} END {printf "\n  efficiency ceiling on %d cores: %.1f%% (the cores together do %.2f times one alone)\n", NR, 100 * rate * alone / NR, rate * alone}' "$tmp/table"
