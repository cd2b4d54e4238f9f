#!/usr/bin/env bash
# simrun-mpi against simrun sweep on the same cores, timed from outside:
#   - cases per second for 1, 2, 4 and 8 cores: simrun sweep --threads N
#     against mpirun -np N simrun-mpi sweep --threads 1 (one rank per core,
#     unbound, as the threads are) and against 2 ranks of N/2 threads; both
#     tables are compared byte for byte on the way. Besides the wall-clock
#     rate: the CPU time per case (user + system of every process), and the
#     job's start-up (mpirun -np N simrun-mpi --version: launching the ranks
#     and loading the library on each), which a longer sweep pays once;
#   - what the table costs per case: its bytes, and the CPU time that the
#     eleven levels' 264 summary values cost over one block's 24, on one
#     thread.
# The default scenario (a year, 1460 evaluation points) per case. Each
# configuration runs REPEAT times (default 3), the ones compared taking
# turns; medians. Each row ends with the machine's load average after its
# runs (what else ran shows there). Prints tables; nothing is judged.
# Usage: bench/mpi-scaling.sh [BUILD_DIR] [CASES]   (default build, 4000)
#   REPEAT=N (default 3) runs each configuration N times; CORES="4 8" (default
#   "1 2 4 8") measures only those core counts; TABLE=0 leaves out what the
#   table costs per case.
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
# Open MPI refuses root unless told; shared memory and loopback only, through
# Open MPI's own messaging layer (ob1): probing for a cluster network's layer
# (UCX) costs a quarter of a second at every start on a machine that has none.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mpirun=(mpirun --oversubscribe --mca btl self,vader --mca pml ob1 --bind-to none)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Two parameters, `cases` combinations.
side=$(awk -v n="$cases" 'BEGIN {s = int(sqrt(n)); while (s * s < n) s++; print s}')
cases=$((side * side))
plan=(--vary "282=0.2:0.7:$side" --vary "97=1:2:$side")

# once NAME COMMAND...: runs COMMAND once; appends its wall seconds and CPU
# seconds (user + system, the process and the children it waited for: every
# rank) to $tmp/NAME.times.
once() {
  local name=$1; shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -o "$tmp/one" -f '%U %S' "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 ))e-6 $(awk '{print $1 + $2}' "$tmp/one")" >> "$tmp/$name.times"
}
# median NAME COLUMN: the median of a column of $tmp/NAME.times (1 wall, 2 CPU).
median() {
  awk -v c="$2" '{print $c}' "$tmp/$1.times" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}
# median_ratio A B: the median over the repetitions of A's wall / B's wall
# (runs taken side by side, so that both saw the same state of the machine).
median_ratio() {
  paste "$tmp/$1.times" "$tmp/$2.times" | awk '{print $1 / $3}' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $cases cases, median of $repeat"
echo
echo "Cases per second (wall clock), the rate against the threads' (median of side-by-side"
echo "ratios), CPU ms per case, and the job's start-up"
printf "  %5s %9s %9s %7s %9s %7s %9s   %7s %7s %7s   %8s  %s\n" cores threads "N ranks" ratio "2 ranks" ratio \
  "N r. -su" "thr ms" "N r. ms" "2 r. ms" "start-up" "load (1, 5, 15 min) after the row"
for n in ${CORES:-1 2 4 8}; do
  for _ in $(seq "$repeat"); do
    once "threads$n" "$simrun" sweep "${plan[@]}" --threads "$n" --output "$tmp/threads.csv"
    once "ranks$n" "${mpirun[@]}" -np "$n" "$simrun_mpi" sweep "${plan[@]}" --threads 1 --output "$tmp/ranks.csv"
    cmp -s "$tmp/threads.csv" "$tmp/ranks.csv" || { echo "mpi-scaling: the tables differ at $n cores" >&2; exit 1; }
    once "startup$n" "${mpirun[@]}" -np "$n" "$simrun_mpi" --version
    if [ "$n" -ge 2 ]; then
      once "hybrid$n" "${mpirun[@]}" -np 2 "$simrun_mpi" sweep "${plan[@]}" --threads $((n / 2)) \
        --output "$tmp/hybrid.csv"
      cmp -s "$tmp/threads.csv" "$tmp/hybrid.csv" || { echo "mpi-scaling: the tables differ (2 ranks)" >&2; exit 1; }
    fi
  done
  t=$(median "threads$n" 1); tc=$(median "threads$n" 2)
  m=$(median "ranks$n" 1); mc=$(median "ranks$n" 2); mq=$(median_ratio "threads$n" "ranks$n")
  s=$(median "startup$n" 1)
  if [ "$n" -ge 2 ]; then
    h=$(median "hybrid$n" 1); hc=$(median "hybrid$n" 2); hq=$(median_ratio "threads$n" "hybrid$n")
  else
    h=""; hc=""; hq=""
  fi
  awk -v n="$n" -v c="$cases" -v t="$t" -v tc="$tc" -v m="$m" -v mc="$mc" -v mq="$mq" -v h="$h" -v hc="$hc" \
      -v hq="$hq" -v s="$s" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    hr = h == "" ? "-" : sprintf("%.0f", c / h); hq = h == "" ? "-" : sprintf("%.3f", hq)
    hm = h == "" ? "-" : sprintf("%.3f", hc / c * 1e3)
    printf "  %5d %9.0f %9.0f %7.3f %9s %7s %9.0f   %7.3f %7.3f %7s   %7.2fs  %s\n", n, c / t, c / m, mq, hr, hq,
      c / (m - s), tc / c * 1e3, mc / c * 1e3, hm, s, load }'
done
echo "  (ratio: threads' wall over the ranks'; N r. -su: the N ranks' rate without their start-up)"
echo

[ "${TABLE:-1}" = 0 ] && exit 0
echo "What the table costs per case (one thread, simrun sweep)"
for _ in $(seq "$repeat"); do
  once one_block "$simrun" sweep "${plan[@]}" --threads 1 --columns 49 --output "$tmp/one.csv"
  once all_levels "$simrun" sweep "${plan[@]}" --threads 1 --output "$tmp/all.csv"
done
one=$(median one_block 2)
all=$(median all_levels 2)
awk -v c="$cases" -v one="$one" -v all="$all" -v b1="$(stat -c %s "$tmp/one.csv")" -v b2="$(stat -c %s "$tmp/all.csv")" 'BEGIN {
  printf "  %-34s %10s %12s\n", "", "bytes/case", "CPU us/case"
  printf "  %-34s %10.0f %12.1f\n", "--columns 49 (24 values)", b1 / c, one / c * 1e6
  printf "  %-34s %10.0f %12.1f\n", "the eleven levels (264 values)", b2 / c, all / c * 1e6
  printf "  %-34s %10.0f %12.1f\n", "difference: 240 values", (b2 - b1) / c, (all - one) / c * 1e6 }'
