#!/usr/bin/env bash
# The analyses of simrun, timed from outside (not a test: nothing is judged):
#   - a Monte Carlo of 10,000 samples of the default year (two sampled
#     inputs, a Latin hypercube) with percentile bands of one block at every
#     step, the band CSV and the band plot, on all cores and on one;
#   - the same without bands (the table alone), which shows what the bands
#     add (holding 10,000 × 1461 × 8 values and their percentiles);
#   - a sensitivity analysis of two inputs with 1,000 base samples (4,000
#     runs) and its bootstrap.
# Prints wall seconds, user+sys seconds and the peak resident memory of the
# median of REPEAT runs (default 3).
# Usage: bench/analysis.sh [BUILD_DIR] [THREADS]   (default build, all cores)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
threads=${2:-$(nproc)}
repeat=${REPEAT:-3}
simrun=$build/simrun
[ -x "$simrun" ] || { echo "analysis: $simrun not built" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "analysis: /usr/bin/time missing (scripts/install-deps.sh bench)" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

measure() {
  local name=$1; shift
  : > "$tmp/$name.times"
  for _ in $(seq "$repeat"); do
    /usr/bin/time -f '%e %U %S %M' -o "$tmp/time" "$simrun" "$@" >/dev/null 2>"$tmp/err" ||
      { cat "$tmp/err" >&2; exit 1; }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$tmp/time" >> "$tmp/$name.times"
  done
  sort -n "$tmp/$name.times" | awk -v n="$repeat" -v name="$name" \
    'NR == int((n + 1) / 2) { printf "%-34s %8.2f s wall %8.2f s cpu %8.0f MiB\n", name, $1, $2, $3 / 1024 }'
}

mc=(sweep --sample '97=uniform(1,2)' --sample '242=lognormal(-7.6,0.3)' --samples 10000 --seed 7 --design lhs
    --columns 49 --measure peak:49 --output "$tmp/mc.csv")
echo "simrun analyses, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at the start"
measure "monte carlo 10k, bands, $threads thr" "${mc[@]}" --threads "$threads" --bands 49 \
  --bands-output "$tmp/bands.csv" --plot "$tmp/bands.png"
measure "monte carlo 10k, bands, 1 thr" "${mc[@]}" --threads 1 --bands 49 --bands-output "$tmp/bands.csv"
measure "monte carlo 10k, table only" "${mc[@]}" --threads "$threads"
if "$simrun" --help | grep -q "^  sensitivity"; then
  measure "sensitivity 2 inputs, N=1000" sensitivity --sample '97=uniform(1,2)' --sample '242=lognormal(-7.6,0.3)' \
    --samples 1000 --measure peak:49[7] --threads "$threads" --output "$tmp/indices.csv"
fi
