#!/usr/bin/env bash
# simrun-mpi against simrun sweep on the same cores, timed from outside:
#   - cases per second for 1, 2, 4 and 8 cores: simrun sweep --threads N
#     against mpirun -np N simrun-mpi sweep --threads 1 (one rank per core),
#     and against 2 ranks of N/2 threads; the MPI path's cost is the
#     shortfall of its rate against the threads' (both tables are compared
#     byte for byte on the way);
#   - what the table costs per case: its bytes, and the wall time that the
#     eleven levels' 264 summary values cost over one block's 24, on one
#     thread.
# The default scenario (a year, 1460 evaluation points) per case. Medians
# of REPEAT runs (default 3). Prints tables; nothing is judged.
# Usage: bench/mpi-scaling.sh [BUILD_DIR] [CASES]   (default build, 4000)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
cases=${2:-4000}
repeat=${REPEAT:-3}
simrun=$build/simrun
simrun_mpi=$build/simrun-mpi
[ -x "$simrun" ] || { echo "mpi-scaling: $simrun not built" >&2; exit 2; }
[ -x "$simrun_mpi" ] || { echo "mpi-scaling: $simrun_mpi not built (scripts/install-deps.sh mpi)" >&2; exit 2; }
command -v mpirun >/dev/null || { echo "mpi-scaling: mpirun missing (scripts/install-deps.sh mpi)" >&2; exit 2; }
# Open MPI refuses root unless told; shared memory and loopback only.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mpirun=(mpirun --oversubscribe --mca btl self,vader)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Two parameters, `cases` combinations.
side=$(awk -v n="$cases" 'BEGIN {s = int(sqrt(n)); while (s * s < n) s++; print s}')
cases=$((side * side))
plan=(--vary "282=0.2:0.7:$side" --vary "97=1:2:$side")

# median_wall NAME COMMAND...: runs COMMAND REPEAT times, prints the median
# wall seconds.
median_wall() {
  local name=$1; shift
  : > "$tmp/$name.times"
  local start end
  for _ in $(seq "$repeat"); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 ))e-6" >> "$tmp/$name.times"
  done
  sort -g "$tmp/$name.times" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $cases cases, median of $repeat"
echo
echo "Cases per second                 cores  threads   MPI ranks  MPI/threads   2 ranks  2r/threads"
for n in 1 2 4 8; do
  t=$(median_wall "threads$n" "$simrun" sweep "${plan[@]}" --threads "$n" --output "$tmp/threads.csv")
  m=$(median_wall "ranks$n" "${mpirun[@]}" --bind-to core -np "$n" "$simrun_mpi" sweep "${plan[@]}" --threads 1 \
        --output "$tmp/ranks.csv")
  cmp -s "$tmp/threads.csv" "$tmp/ranks.csv" || { echo "mpi-scaling: the tables differ at $n cores" >&2; exit 1; }
  if [ "$n" -ge 2 ]; then
    h=$(median_wall "hybrid$n" "${mpirun[@]}" --bind-to none -np 2 "$simrun_mpi" sweep "${plan[@]}" \
          --threads $((n / 2)) --output "$tmp/hybrid.csv")
    cmp -s "$tmp/threads.csv" "$tmp/hybrid.csv" || { echo "mpi-scaling: the tables differ (2 ranks)" >&2; exit 1; }
  else
    h=""
  fi
  awk -v n="$n" -v c="$cases" -v t="$t" -v m="$m" -v h="$h" 'BEGIN {
    printf "  %-30s %5d %8.0f %11.0f %11.3f", "simrun / simrun-mpi sweep", n, c / t, c / m, t / m
    if (h != "") printf " %9.0f %11.3f", c / h, t / h
    printf "\n" }'
done
echo

echo "What the table costs per case (one thread, simrun sweep)"
one=$(median_wall one_block "$simrun" sweep "${plan[@]}" --threads 1 --columns 49 --output "$tmp/one.csv")
all=$(median_wall all_levels "$simrun" sweep "${plan[@]}" --threads 1 --output "$tmp/all.csv")
awk -v c="$cases" -v one="$one" -v all="$all" -v b1="$(stat -c %s "$tmp/one.csv")" -v b2="$(stat -c %s "$tmp/all.csv")" 'BEGIN {
  printf "  %-34s %10s %12s\n", "", "bytes/case", "wall us/case"
  printf "  %-34s %10.0f %12.1f\n", "--columns 49 (24 values)", b1 / c, one / c * 1e6
  printf "  %-34s %10.0f %12.1f\n", "the eleven levels (264 values)", b2 / c, all / c * 1e6
  printf "  %-34s %10.0f %12.1f\n", "difference: 240 values", (b2 - b1) / c, (all - one) / c * 1e6 }'
