#!/usr/bin/env bash
# simrun-mpi across test hosts with and without latency between them, timed
# from outside: 3 hosts of 2 single-threaded ranks (scripts/cluster.sh, ranks
# over TCP only), once on a bridge and once on vde2's switches with
# LATENCY (default 20+5: 20 ms, give or take 5, each way between two
# hosts), against the same 6 ranks on one machine (shared memory) and
# simrun sweep on 6 threads. For each: the sweep's rate (cases per second,
# wall clock of the whole job, and without the job's start-up, measured as
# mpirun ... simrun-mpi --version on the same hosts), and the ranks' busy
# share (each rank's CPU time, user + system, over its own wall time, for
# ranks 1 to 5: rank 0 also hands out the chunks and writes the table). The
# tables are compared byte for byte on the way. Each configuration runs
# REPEAT times (default 3), taking turns; medians. Nothing is judged.
# Needs root (network namespaces), iproute2, vde2, Open MPI.
# Usage: bench/cluster-latency.sh [BUILD_DIR] [CASES]   (default build, 10000)
#   LATENCY=MS+JITTER; CHUNK=N passes --chunk N to every simrun-mpi sweep.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
build=$(realpath "${1:-build}")
cases=${2:-10000}
repeat=${REPEAT:-3}
latency=${LATENCY:-20+5}
simrun=$build/simrun
simrun_mpi=$build/simrun-mpi
[ "$(id -u)" -eq 0 ] || { echo "cluster-latency: making network namespaces needs root" >&2; exit 2; }
[ -x "$simrun_mpi" ] || { echo "cluster-latency: $simrun_mpi not built (scripts/install-deps.sh mpi)" >&2; exit 2; }
for tool in mpirun vde_switch wirefilter /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cluster-latency: no $tool (scripts/install-deps.sh cluster mpi bench)" >&2; exit 2; }
done
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

tmp=$(mktemp -d)
bridge=clb$$ slow=cll$$
cleanup() {
  "$root/scripts/cluster.sh" down "$bridge"
  "$root/scripts/cluster.sh" down "$slow"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
"$root/scripts/cluster.sh" up "$bridge" 3
"$root/scripts/cluster.sh" up "$slow" 3 --latency "$latency"

side=$(awk -v n="$cases" 'BEGIN {s = int(sqrt(n)); while (s * s < n) s++; print s}')
cases=$((side * side))
plan=(--vary "282=0.2:0.7:$side" --vary "97=1:2:$side" --columns 49)
chunk=()
[ -z "${CHUNK:-}" ] || chunk=(--chunk "$CHUNK")

# Every rank under /usr/bin/time, its figures in $tmp/rank.N.
cat > "$tmp/rank.sh" <<EOF
#!/bin/sh
exec /usr/bin/time -o "$tmp/rank.\$OMPI_COMM_WORLD_RANK" -f '%e %U %S' "$simrun_mpi" "\$@"
EOF
chmod +x "$tmp/rank.sh"

# The mpirun line of a configuration: one (this machine, shared memory) or
# a cluster's name.
mpirun_of() {
  if [ "$1" = one ]; then
    echo mpirun --oversubscribe -np 6 --mca btl self,vader --mca pml ob1 --bind-to none
    return
  fi
  local i
  for i in 0 1 2; do echo "$1-h$i slots=2"; done > "$tmp/hosts.$1"
  echo "$root/scripts/cluster.sh" exec "$1-h0" mpirun --hostfile "$tmp/hosts.$1" -np 6 --bind-to none \
    --mca plm_rsh_agent "$root/scripts/cluster-launch.sh" --mca plm_rsh_no_tree_spawn 1 \
    --mca btl tcp,self --mca pml ob1 --mca oob_tcp_if_include 198.18.0.0/24 \
    --mca btl_tcp_if_include 198.18.0.0/24
}

# once NAME COMMAND...: appends the wall seconds of COMMAND to $tmp/NAME.
once() {
  local name=$1 start end; shift
  start=$(date +%s%N)
  "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 ))e-6" >> "$tmp/$name"
}
median() { sort -g "$tmp/$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# The busy share of ranks 1 to 5 in the last run, appended to $tmp/NAME.busy.
busy() {
  local r
  for r in 1 2 3 4 5; do awk '{print ($2 + $3) / $1}' "$tmp/rank.$r"; done |
    sort -g | awk '{v[NR]=$1; s+=$1} END {printf "%.3f %.3f\n", v[1], s / NR}' >> "$tmp/$1.busy"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $cases cases, median of $repeat;" \
  "latency $latency ms"
for _ in $(seq "$repeat"); do
  once threads "$simrun" sweep "${plan[@]}" --threads 6 --output "$tmp/threads.csv"
  for config in one "$bridge" "$slow"; do
    read -ra line <<< "$(mpirun_of "$config")"
    once "$config" "${line[@]}" "$tmp/rank.sh" sweep "${plan[@]}" --threads 1 "${chunk[@]}" --output "$tmp/$config.csv"
    busy "$config"
    cmp -s "$tmp/threads.csv" "$tmp/$config.csv" || { echo "cluster-latency: $config's table differs" >&2; exit 1; }
    once "$config.start" "${line[@]}" "$simrun_mpi" --version
  done
done
printf "  %-28s %9s %9s %9s %14s\n" "" "cases/s" "start-up" "-start-up" "busy min/mean"
printf "  %-28s %9.0f\n" "simrun sweep, 6 threads" "$(awk -v c="$cases" -v t="$(median threads)" 'BEGIN {print c / t}')"
for config in one "$bridge" "$slow"; do
  case "$config" in
    one) label="6 ranks, one machine" ;;
    "$bridge") label="3 hosts x 2 ranks" ;;
    *) label="3 hosts x 2 ranks, $latency ms" ;;
  esac
  w=$(median "$config") s=$(median "$config.start")
  b=$(sort -k2 -g "$tmp/$config.busy" | awk '{v[NR]=$0} END {print v[int((NR+1)/2)]}')
  awk -v l="$label" -v c="$cases" -v w="$w" -v s="$s" -v b="$b" 'BEGIN {
    split(b, f, " "); printf "  %-28s %9.0f %8.2fs %9.0f %7.3f/%.3f\n", l, c / w, s, c / (w - s), f[1], f[2] }'
done
echo "  (load average after: $(cut -d' ' -f1-3 /proc/loadavg))"
