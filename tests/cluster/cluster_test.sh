#!/usr/bin/env bash
# simrun-mpi across hosts: a cluster of network namespaces on one bridge
# (scripts/cluster.sh), 3 hosts of 2 ranks each, the ranks talking over TCP
# only, Open MPI's daemons started in the hosts by scripts/cluster-launch.sh.
#
#   cluster_test.sh CASE SIMRUN SIMRUN_MPI
#
# CASE: same_bytes (sweeps and a sensitivity study against simrun),
# same_bytes_latency (the same, with 20 ms +- 5 between the hosts, on vde2's
# switches, and a larger sweep whose ranks size their chunks by it), or a
# lost host mid-sweep: killed (its processes ended), unplugged (its link set
# down at the bridge), cut (nftables drops all its packets). A lost host
# must end the job in a bounded time, with a message naming the host (and,
# for a silent host, its rank), a non-zero status, no partial file and the earlier results intact.
# Exits 77 (skipped) where namespaces cannot be made.
set -uo pipefail
case_name=$1 simrun=$(realpath "$2") simrun_mpi=$(realpath "$3")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
cluster=$root/scripts/cluster.sh
launch=$root/scripts/cluster-launch.sh

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
tools=(ip unshare nft)
latency=()
if [ "$case_name" = same_bytes_latency ]; then tools+=(vde_switch wirefilter); latency=(--latency 20+5); fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || skip "no '$tool' on PATH (scripts/deps/cluster.txt lists the packages)"
done

# A test killed outright (SIGKILL, as a test runner's timeout sends) cannot
# remove its cluster: the clusters of test processes that are gone are
# removed first.
for stale in $(ip netns list | awk '{print $1}' | sed -n 's/^simc\([0-9][0-9]*\)-sw$/\1/p'); do
  [ -e "/proc/$stale" ] || "$cluster" down "simc$stale"
done

name=simc$$
work=$(mktemp -d)
cleanup() {
  "$cluster" down "$name"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
"$cluster" up "$name" 3 "${latency[@]}" || skip "could not make the test cluster's network namespaces here"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
if [ "${#latency[@]}" -ne 0 ]; then
  # The hosts' links are the wirefilters that hold their packets.
  wires=$(ip netns pids "$name-sw" | xargs -r -I{} cat /proc/{}/comm 2>/dev/null | grep -c '^wirefilter$')
  [ "$wires" = 3 ] || { echo "FAIL: $wires wirefilters between the 3 hosts"; exit 1; }
fi

for i in 0 1 2; do echo "$name-h$i slots=2"; done > "$work/hosts"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# mpirun runs on the first host. TCP between the hosts only (no shared
# memory), daemons through the launcher, and Open MPI's daemon links
# watched by TCP keepalive (docs/scaling.md: a lost host is found in
# keepalive_time + probes x intvl seconds).
mpi() {
  "$cluster" exec "$name-h0" mpirun --hostfile "$work/hosts" -np 6 \
    --mca plm_rsh_agent "$launch" --mca plm_rsh_no_tree_spawn 1 \
    --mca btl tcp,self --mca pml ob1 \
    --mca oob_tcp_if_include 198.18.0.0/24 --mca btl_tcp_if_include 198.18.0.0/24 \
    --mca oob_tcp_keepalive_time 5 --mca oob_tcp_keepalive_intvl 2 --mca oob_tcp_keepalive_probes 3 \
    "$simrun_mpi" "$@"
}

# Each plan: simrun-mpi's options | the files to compare | its --chunk
# (3: many chunks; none: the ranks size them by their pace).
same_bytes() {
  cd "$work" || exit 1
  printf '[run]\nstop = 60\n' > short.toml
  local -a plans=(
    "sweep --vary 282=0.2:0.6:20 --vary 97=1:2:10 --columns 49 --output table.csv | table.csv"
    "sweep --sample 97=uniform(1,2) --sample 282=uniform(0.2,0.7) --samples 40 --seed 3 --columns 49[2],25 --every 7 --trajectories paths.csv --measure peak:49[*] --output table.csv | table.csv table.draws.csv paths.csv"
    "sweep --vary 282=0.2:0.6:13 --vary 97[1]=1,2 --columns 49,33 --every 5 --trajectories paths.nc --output table.csv | table.csv paths.nc"
    "sweep --sample 97=uniform(1,2) --samples 60 --seed 9 --design lhs --columns 49 --bands 49,33 --elements 0,5 --bands-output bands.csv --plot bands.svg --output table.csv | table.csv bands.csv bands.svg"
    "sensitivity --sample 97=uniform(1,2) --sample 282=uniform(0.2,0.7) --samples 16 --seed 4 --measure peak:49[3] --bootstrap 40 --output indices.csv --plot indices.svg --cases-output design.csv | indices.csv indices.svg design.csv"
  )
  [ "${#latency[@]}" -eq 0 ] ||
    plans+=("sweep --vary 282=0.2:0.6:50 --vary 97=1:2:60 --columns 49,25 --output table.csv | table.csv | none")
  local plan args files f chunk
  for plan in "${plans[@]}"; do
    args=${plan%% | *} files=${plan#* | } chunk=(--chunk 3)
    if [[ "$files" == *" | none" ]]; then files=${files% | none}; chunk=(); fi
    # shellcheck disable=SC2086
    "$simrun" $args --scenario short.toml --threads 2 > /dev/null 2> simrun.err ||
      { fail "simrun $args: $(cat simrun.err)"; continue; }
    for f in $files; do mv "$f" "one.$f"; done
    # shellcheck disable=SC2086
    mpi $args --scenario short.toml --threads 1 "${chunk[@]}" > /dev/null 2> mpi.err ||
      { fail "simrun-mpi $args: $(cat mpi.err)"; continue; }
    for f in $files; do
      cmp -s "one.$f" "$f" || fail "simrun-mpi $args: $f differs from simrun's"
      rm -f "one.$f" "$f"
    done
  done
}

# A sweep far longer than the test (300,000 cases): the host h2 is lost once
# it runs, and the job must end within `bound` seconds of that.
lost_host() {
  local how=$1 bound=30
  cd "$work" || exit 1
  echo "earlier results" > table.csv
  mpi sweep --vary 282=0.2:0.6:300 --vary 97=1:2:1000 --columns 49 --threads 1 --output table.csv \
    > mpi.out 2> mpi.err &
  local job=$! waited=0
  # Running once rank 0 writes its temporary file; then a second more.
  until compgen -G 'table.csv.partial*' > /dev/null; do
    sleep 0.1; waited=$((waited + 1))
    if ! kill -0 "$job" 2>/dev/null || [ "$waited" -ge 300 ]; then
      fail "the sweep did not start: $(cat mpi.err)"; kill -9 "$job" 2>/dev/null; return
    fi
  done
  sleep 1
  local lost_at=$SECONDS
  case "$how" in
    killed) ip netns pids "$name-h2" | xargs -r kill -9 ;;
    unplugged) "$cluster" unplug "$name" "$name-h2" ;;
    cut) "$cluster" cut "$name" "$name-h2" ;;
  esac
  local status
  while kill -0 "$job" 2>/dev/null && [ $((SECONDS - lost_at)) -le $((bound * 2)) ]; do sleep 0.2; done
  if kill -0 "$job" 2>/dev/null; then
    fail "$how host: the job still ran $((SECONDS - lost_at)) s later"
    pkill -9 -P "$job" 2>/dev/null; kill -9 "$job"
  fi
  wait "$job"; status=$?
  local took=$((SECONDS - lost_at))
  echo "$how host: the job ended $took s after, status $status; it said:"
  grep -E '^simrun-mpi|on node' mpi.err
  [ "$took" -le "$bound" ] || fail "$how host: the job took $took s to end (at most $bound)"
  [ "$status" -ne 0 ] || fail "$how host: the job exited 0"
  grep -q "$name-h2" mpi.err || fail "$how host: no message names the lost host $name-h2: $(cat mpi.err)"
  # A silent host's ranks (4 and 5 by the hostfile's slots) are named by
  # rank 0; a killed one's daemon is named by Open MPI (the host only), and
  # rank 0, ended by mpirun, says which ranks ran on which host.
  if [ "$how" = killed ]; then
    grep -q "^simrun-mpi: interrupted (.*ranks 4-5 on host $name-h2)" mpi.err ||
      fail "$how host: rank 0 did not say which ranks ran on $name-h2: $(cat mpi.err)"
  else
    grep -Eq "^simrun-mpi: error: rank [45] on host $name-h2: nothing heard" mpi.err ||
      fail "$how host: rank 0 did not name the silent rank: $(cat mpi.err)"
  fi
  [ "$(cat table.csv)" = "earlier results" ] || fail "$how host: the earlier results file changed"
  ! compgen -G 'table.csv.*' > /dev/null || fail "$how host: left $(echo table.csv.*)"
}

# Dask: the scheduler on h0, a worker on each of h1 and h2; the worker on
# h2 (dask_lost_worker) or the scheduler (dask_lost_scheduler) is killed
# mid-sweep (tests/cluster/dask_lost.py).
dask_lost() {
  local lost=$1 python=$2
  cd "$work" || exit 1
  export PYTHONPATH=$3
  "$cluster" exec "$name-h0" "$python" -m distributed.cli.dask_scheduler --host 198.18.0.1 --port 0 \
    --no-dashboard --scheduler-file "$work/scheduler.json" > scheduler.log 2>&1 &
  # The launcher's process becomes the scheduler's (each step execs the next).
  local scheduler=$! waited=0 victim=""
  until [ -s "$work/scheduler.json" ]; do
    sleep 0.1; waited=$((waited + 1))
    [ "$waited" -lt 300 ] || { fail "the scheduler did not start: $(cat scheduler.log)"; return; }
  done
  local i
  for i in 1 2; do
    "$cluster" exec "$name-h$i" "$python" -m distributed.cli.dask_worker --scheduler-file "$work/scheduler.json" \
      --nthreads 1 --no-nanny --no-dashboard --host "198.18.0.$((i + 1))" --local-directory "$work/w$i" \
      > "worker$i.log" 2>&1 &
  done
  if [ "$lost" = scheduler ]; then
    victim=$scheduler
    grep -q python "/proc/$victim/cmdline" || { fail "the scheduler's process is not $victim"; return; }
  else
    # The worker's process: the only one in h2's namespace once it runs Python.
    waited=0
    while [ "$waited" -lt 100 ]; do
      victim=$(ip netns pids "$name-h2")
      [[ "$victim" =~ ^[0-9]+$ ]] && grep -q python "/proc/$victim/cmdline" 2>/dev/null && break
      sleep 0.1; waited=$((waited + 1))
    done
  fi
  timeout -s KILL 120 "$cluster" exec "$name-h0" "$python" "$here/dask_lost.py" "$lost" "$work/scheduler.json" \
    "$victim" || fail "dask: the sweep that lost its $lost went wrong: $(tail -5 scheduler.log)"
}

case "$case_name" in
  same_bytes | same_bytes_latency) same_bytes ;;
  dask_lost_worker) dask_lost worker "$4" "$5" ;;
  dask_lost_scheduler) dask_lost scheduler "$4" "$5" ;;
  killed | unplugged | cut) lost_host "$case_name" ;;
  *) echo "cluster_test: no case '$case_name'" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "cluster $case_name: passed"
