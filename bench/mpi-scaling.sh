#!/usr/bin/env bash
# simrun-mpi against simrun sweep on the same cores, timed from outside:
#   - cases per second for 1, 2, 4 and 8 cores: simrun sweep --threads N
#     against mpirun -np N simrun-mpi sweep --threads 1 (one rank per core,
#     unbound, as the threads are) and against 2 ranks of N/2 threads; both
#     tables are compared byte for byte on the way. Besides the wall-clock
#     rate: the CPU time per case (user + system of every process), and the
#     job's start-up (mpirun -np N simrun-mpi --version: launching the ranks
#     and loading the library on each), which a longer sweep pays once;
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
[ -x /usr/bin/time ] || { echo "mpi-scaling: /usr/bin/time missing (scripts/install-deps.sh bench)" >&2; exit 2; }
# Open MPI refuses root unless told; shared memory and loopback only.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mpirun=(mpirun --oversubscribe --mca btl self,vader --bind-to none)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Two parameters, `cases` combinations.
side=$(awk -v n="$cases" 'BEGIN {s = int(sqrt(n)); while (s * s < n) s++; print s}')
cases=$((side * side))
plan=(--vary "282=0.2:0.7:$side" --vary "97=1:2:$side")

# measure NAME COMMAND...: runs COMMAND REPEAT times; prints the median wall
# seconds and the median CPU seconds (user + system, the process and the
# children it waited for: every rank).
measure() {
  local name=$1; shift
  : > "$tmp/$name.times"
  local start end
  for _ in $(seq "$repeat"); do
    start=$(date +%s%N)
    /usr/bin/time -o "$tmp/one" -f '%U %S' "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 ))e-6 $(cat "$tmp/one")" >> "$tmp/$name.times"
  done
  local wall cpu
  wall=$(awk '{print $1}' "$tmp/$name.times" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  cpu=$(awk '{print $2+$3}' "$tmp/$name.times" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  echo "$wall $cpu"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $cases cases, median of $repeat"
echo
echo "Cases per second (wall clock) and CPU ms per case"
printf "  %5s %9s %9s %7s %9s %7s %9s   %7s %7s %7s   %8s\n" cores threads "N ranks" ratio "2 ranks" ratio \
  "N r. -su" "thr ms" "N r. ms" "2 r. ms" "start-up"
for n in 1 2 4 8; do
  read -r t tc < <(measure "threads$n" "$simrun" sweep "${plan[@]}" --threads "$n" --output "$tmp/threads.csv")
  read -r m mc < <(measure "ranks$n" "${mpirun[@]}" -np "$n" "$simrun_mpi" sweep "${plan[@]}" --threads 1 \
                     --output "$tmp/ranks.csv")
  cmp -s "$tmp/threads.csv" "$tmp/ranks.csv" || { echo "mpi-scaling: the tables differ at $n cores" >&2; exit 1; }
  read -r s _ < <(measure "startup$n" "${mpirun[@]}" -np "$n" "$simrun_mpi" --version)
  if [ "$n" -ge 2 ]; then
    read -r h hc < <(measure "hybrid$n" "${mpirun[@]}" -np 2 "$simrun_mpi" sweep "${plan[@]}" \
                       --threads $((n / 2)) --output "$tmp/hybrid.csv")
    cmp -s "$tmp/threads.csv" "$tmp/hybrid.csv" || { echo "mpi-scaling: the tables differ (2 ranks)" >&2; exit 1; }
  else
    h=""; hc=""
  fi
  awk -v n="$n" -v c="$cases" -v t="$t" -v tc="$tc" -v m="$m" -v mc="$mc" -v h="$h" -v hc="$hc" -v s="$s" 'BEGIN {
    hr = h == "" ? "-" : sprintf("%.0f", c / h); hq = h == "" ? "-" : sprintf("%.3f", t / h)
    hm = h == "" ? "-" : sprintf("%.3f", hc / c * 1e3)
    printf "  %5d %9.0f %9.0f %7.3f %9s %7s %9.0f   %7.3f %7.3f %7s   %7.2fs\n", n, c / t, c / m, t / m, hr, hq,
      c / (m - s), tc / c * 1e3, mc / c * 1e3, hm, s }'
done
echo "  (ratio: rate against the threads'; N r. -su: the N ranks' rate without their start-up)"
echo

echo "What the table costs per case (one thread, simrun sweep)"
read -r one _ < <(measure one_block "$simrun" sweep "${plan[@]}" --threads 1 --columns 49 --output "$tmp/one.csv")
read -r all _ < <(measure all_levels "$simrun" sweep "${plan[@]}" --threads 1 --output "$tmp/all.csv")
awk -v c="$cases" -v one="$one" -v all="$all" -v b1="$(stat -c %s "$tmp/one.csv")" -v b2="$(stat -c %s "$tmp/all.csv")" 'BEGIN {
  printf "  %-34s %10s %12s\n", "", "bytes/case", "wall us/case"
  printf "  %-34s %10.0f %12.1f\n", "--columns 49 (24 values)", b1 / c, one / c * 1e6
  printf "  %-34s %10.0f %12.1f\n", "the eleven levels (264 values)", b2 / c, all / c * 1e6
  printf "  %-34s %10.0f %12.1f\n", "difference: 240 values", (b2 - b1) / c, (all - one) / c * 1e6 }'
