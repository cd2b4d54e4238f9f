#!/usr/bin/env bash
# Whole runs of the reference host simrun, timed from outside:
#   - the default scenario (1460 evaluation points), with its CSV output and
#     without (first and last row only), and the same over 100 years
#     (146,000 points) so that start-up does not count;
#   - a sweep of 10,000 cases on 1 to all cores: cases per second, parallel
#     efficiency t1 / (n * tn), CPU time per case, and the peak resident
#     memory, from which the memory per concurrent run follows.
#   - a default sweep of 1,000 cases (all eleven levels, all cores, and one
#     thread) with the shipped library, whose passes run unordered, against
#     the build that runs every pass ordered (fence-variants/always_ordered,
#     the library as it was before passes chose their path), and any other
#     builds named in $SWEEP_COMPARE (name=path|name=path), all in turns: the
#     share of the sweep that the shipped library saves against each.
#   - a sweep of 1,000 cases with every case's trajectories of three blocks
#     (24 columns at 1,461 times) and of all eleven levels (88 columns), as
#     CSV (into a file and to /dev/null) and as netCDF, against the same
#     sweep without them, on one thread and on all in turns (each run into a
#     file after the page cache has written back what earlier runs left):
#     wall and CPU time, the speed-up of all threads over one, peak resident
#     memory and its excess over the sweep without trajectories, file size.
#   - the default run and a long one (dt 0.001 over the year, 365,000
#     points) with its CSV alone, with a PNG plot and with an SVG plot, in
#     turns: wall time, its ratio to the run without a plot and the plot's
#     size; the same, in the same turns, for the simrun programs of
#     $PLOT_COMPARE (name=path|name=path), such as an earlier build's.
#   - (PARTS=start) what a process costs around its work: simrun info, the
#     default run, a 1,000-case sweep and one of one-step cases on one
#     thread and on all, and a run with a PNG plot, under perf stat, against
#     the simrun programs of $START_COMPARE in turns.
# Medians of REPEAT runs (default 5) where a run is short. Prints one table
# per part; nothing is judged.
# Usage: bench/whole-runs.sh [BUILD_DIR] [MAX_THREADS]   (default build-bench, all cores)
#        PARTS="runs sweep default trajectories plots start" (the default: all but start) picks the parts.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-bench}
max_threads=${2:-$(nproc)}
repeat=${REPEAT:-5}
simrun=$build/simrun
[ -x "$simrun" ] || { echo "whole-runs: $simrun not built (the host is part of the default build)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "whole-runs: /usr/bin/time missing (scripts/install-deps.sh bench)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/century.toml" <<'TOML'
[run]
stop = 36500.0
TOML

# measure NAME ARGS...: runs simrun REPEAT times; prints the median of wall
# seconds (the clock around the process), and of user+sys seconds, and the
# largest peak resident KiB (both from /usr/bin/time).
measure() {
  local name=$1; shift
  : > "$tmp/$name.times"
  local start end
  for _ in $(seq "$repeat"); do
    start=$(date +%s%N)
    /usr/bin/time -o "$tmp/one" -f '%U %S %M' "$simrun" "$@" >/dev/null 2>"$tmp/err" ||
      { cat "$tmp/err" >&2; exit 1; }
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 ))e-6 $(cat "$tmp/one")" >> "$tmp/$name.times"
  done
  local wall cpu rss
  wall=$(awk '{print $1}' "$tmp/$name.times" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  cpu=$(awk '{print $2+$3}' "$tmp/$name.times" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  rss=$(awk '{print $4}' "$tmp/$name.times" | sort -g | tail -1)
  echo "$wall $cpu $rss"
}

# named_paths VARIABLE TEST WHAT NAMES PATHS: appends each name=path of
# $VARIABLE (name=path|name=path) to the arrays NAMES and PATHS, refusing a
# path for which `test TEST PATH` fails (it is not WHAT).
named_paths() {
  local variable=$1 check=$2 what=$3 items item
  local -n names_out=$4 paths_out=$5
  [ -n "${!variable:-}" ] || return 0
  IFS='|' read -r -a items <<< "${!variable}"
  for item in "${items[@]}"; do
    test "$check" "${item#*=}" || { echo "whole-runs: ${item#*=} ($variable) is not $what" >&2; exit 2; }
    names_out+=("${item%%=*}")
    paths_out+=("${item#*=}")
  done
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
parts=" ${PARTS:-runs sweep default trajectories plots} "
if [[ $parts == *" runs "* ]]; then
echo
echo "Whole runs (median of $repeat)           points   wall s   points/s"
row() {  # label points wall
  awk -v l="$1" -v p="$2" -v w="$3" 'BEGIN {printf "  %-36s %8d %8.4f %10.0f\n", l, p, w, p / w}'
}
read -r w _ _ < <(measure with_output --output "$tmp/run.csv")
row "default scenario, CSV every step" 1460 "$w"
read -r w _ _ < <(measure no_output --every 100000000 --output "$tmp/run.csv")
row "default scenario, first/last row" 1460 "$w"
read -r w _ _ < <(measure century_output --scenario "$tmp/century.toml" --output "$tmp/run.csv")
row "100 years, CSV every step" 146000 "$w"
read -r w _ _ < <(measure century_quiet --scenario "$tmp/century.toml" --every 100000000 --output "$tmp/run.csv")
row "100 years, first/last row" 146000 "$w"
fi

if [[ $parts == *" sweep "* ]]; then
echo
cases=10000
sweep=(sweep --vary 282=0.2:0.6:100 --vary 97=1:2:100 --columns 49 --output "$tmp/sweep.csv")
echo "Sweep of $cases cases (median of $repeat)"
echo "  threads   wall s    cases/s  efficiency  cpu ms/case  peak RSS MiB"
t1=""
rss1=""
for n in $(seq 1 "$max_threads"); do
  read -r w c r < <(measure "sweep$n" "${sweep[@]}" --threads "$n")
  [ -n "$t1" ] || { t1=$w; rss1=$r; }
  awk -v n="$n" -v w="$w" -v c="$c" -v r="$r" -v t1="$t1" -v cases="$cases" \
    'BEGIN {printf "  %7d %8.2f %10.0f %10.1f%% %12.3f %13.1f\n", n, w, cases / w, 100 * t1 / (n * w), 1000 * c / cases, r / 1024}'
  rssn=$r
done
if [ "$max_threads" -gt 1 ]; then
  awk -v a="$rss1" -v b="$rssn" -v n="$max_threads" \
    'BEGIN {printf "  resident memory per concurrent run: %.0f KiB ((peak at %d threads - peak at 1) / %d)\n", (b - a) / (n - 1), n, n - 1}'
fi
fi

if [[ $parts == *" default "* ]]; then
echo
ordered_lib=$build/fence-variants/always_ordered/SIM.so
if [ -f "$ordered_lib" ]; then
  default_sweep=(sweep --vary 282=0.2:0.6:1000 --output "$tmp/default-sweep.csv")
  # The builds compared: the shipped one, the always-ordered one, and those
  # of $SWEEP_COMPARE (name=path|name=path, as sim_bench's $SIM_BENCH_COMPARE).
  names=(shipped "always ordered")
  libraries=("" "$ordered_lib")
  named_paths SWEEP_COMPARE -f "a file" names libraries
  # The builds take turns, run by run, so that all see the same machine.
  median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
  echo "Default sweep of 1,000 cases (median of $repeat, the builds in turns)"
  echo "  threads  library            wall s        cpu s   saved against it (wall, cpu)"
  for n in "$max_threads" 1; do
    : > "$tmp/turns"
    for _ in $(seq "$repeat"); do
      line=""
      for i in "${!names[@]}"; do
        library=()
        [ -z "${libraries[$i]}" ] || library=(--library "${libraries[$i]}")
        read -r w c _ < <(repeat=1 measure "build$i-$n" "${default_sweep[@]}" --threads "$n" "${library[@]}")
        line="$line $w $c"
      done
      echo "$line" >> "$tmp/turns"
    done
    read -r -a medians < <(for k in $(seq $((2 * ${#names[@]}))); do awk -v k="$k" '{print $k}' "$tmp/turns" | median; done | xargs)
    for i in "${!names[@]}"; do
      awk -v n="$n" -v name="${names[$i]}" -v w="${medians[$((2 * i))]}" -v c="${medians[$((2 * i + 1))]}" \
        -v ws="${medians[0]}" -v cs="${medians[1]}" -v first="$i" 'BEGIN {
        printf "  %7d  %-16s %8.3f %12.3f", n, name, w, c
        if (first != 0) printf "   %.1f%%, %.1f%%", 100 * (w - ws) / w, 100 * (c - cs) / c
        printf "\n" }'
    done
  done
else
  echo "Default sweep: $ordered_lib not built (the bench preset builds it)"
fi
fi

if [[ $parts == *" trajectories "* ]]; then
echo
# settle: before a run that writes a file, waits (up to 30 s) until the page
# cache holds less than 256 MiB not yet written back, so that no run is
# slowed by the writeback of the one before it (the kernel throttles a
# writer once too much waits for the disk).
settle() {
  local _
  for _ in $(seq 150); do
    [ "$(awk '/^Dirty:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)" -lt 262144 ] && return
    sleep 0.2
  done
}
echo "Sweep of 1,000 cases with trajectories (median of $repeat, 1 and $max_threads threads in turns):"
echo "24 columns (three blocks), then all 88 (the default columns); '-' writes the CSV to /dev/null;"
echo "speed-up: wall on 1 thread / wall on $max_threads; above: peak RSS above the sweep without trajectories"
echo "  columns  trajectories  wall 1  wall $max_threads  speed-up  cpu 1  cpu $max_threads  peak 1  peak $max_threads  above 1  above $max_threads   file MB"
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
for columns in 49,33,25 all; do
  none_rss=()
  for file in "" t.csv - t.nc; do
    : > "$tmp/turns"
    for _ in $(seq "$repeat"); do
      line=""
      for n in 1 "$max_threads"; do
        trajectory_sweep=(sweep --vary 282=0.2:0.6:1000 --threads "$n" --output "$tmp/t-sweep.csv")
        [ "$columns" = all ] || trajectory_sweep+=(--columns "$columns")
        extra=()
        [ -z "$file" ] || extra=(--trajectories "$( [ "$file" = - ] && echo - || echo "$tmp/$file")")
        [ -z "$file" ] || [ "$file" = - ] || { rm -f "$tmp/$file"; settle; }
        read -r w c r < <(repeat=1 measure "trajectories${file:-none}" "${trajectory_sweep[@]}" "${extra[@]}")
        line="$line $w $c $r"
      done
      echo "$line" >> "$tmp/turns"
    done
    read -r -a m < <({ for k in 1 4 2 5; do awk -v k="$k" '{print $k}' "$tmp/turns" | median; done
                       for k in 3 6; do awk -v k="$k" '{print $k}' "$tmp/turns" | sort -g | tail -1; done; } | xargs)
    [ -n "$file" ] || none_rss=("${m[4]}" "${m[5]}")
    size=0
    [ -z "$file" ] || [ "$file" = - ] || size=$(stat -c %s "$tmp/$file")
    awk -v c="$columns" -v f="${file:-none}" -v w1="${m[0]}" -v wn="${m[1]}" -v c1="${m[2]}" -v cn="${m[3]}" \
      -v r1="${m[4]}" -v rn="${m[5]}" -v b1="${none_rss[0]}" -v bn="${none_rss[1]}" -v s="$size" \
      'BEGIN {printf "  %-8s %-12s %7.2f %7.2f %8.1fx %6.2f %6.2f %7.1f %7.1f %8.1f %8.1f %9.1f\n",
              c, f, w1, wn, w1 / wn, c1, cn, r1 / 1024, rn / 1024, (r1 - b1) / 1024, (rn - bn) / 1024, s / 1e6}'
    [ -z "$file" ] || [ "$file" = - ] || rm -f "$tmp/$file"
  done
done
fi

if [[ $parts == *" plots "* ]]; then
echo
# The builds compared: this one, and the simrun programs of $PLOT_COMPARE
# (name=path|name=path), all in turns, run by run.
plot_names=(this)
plot_programs=("$simrun")
named_paths PLOT_COMPARE -x "a program" plot_names plot_programs
echo "Runs with a plot (median of $repeat, the plots and the builds in turns; load $(cut -d' ' -f1 /proc/loadavg))"
echo "  run                        build   plot    wall s   against no plot   plot kB"
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
for run in default long; do
  args=(--output "$tmp/plot-run.csv")
  [ "$run" = default ] || args+=(--dt 0.001)
  : > "$tmp/plot-turns"
  for _ in $(seq "$repeat"); do
    line=""
    for b in "${!plot_programs[@]}"; do
      for plot in "" p.png p.svg; do
        extra=()
        [ -z "$plot" ] || extra=(--plot "$tmp/$b-$plot")
        read -r w _ _ < <(simrun=${plot_programs[$b]} repeat=1 measure "plot-$run" "${args[@]}" "${extra[@]}")
        line="$line $w"
      done
    done
    echo "$line" >> "$tmp/plot-turns"
  done
  label=$([ "$run" = default ] && echo "default (1,461 points)" || echo "dt 0.001 (365,001 points)")
  k=0
  for b in "${!plot_programs[@]}"; do
    read -r -a m < <(for j in 1 2 3; do awk -v k=$((k + j)) '{print $k}' "$tmp/plot-turns" | median; done | xargs)
    k=$((k + 3))
    i=0
    for plot in none png svg; do
      size=0
      [ "$plot" = none ] || size=$(stat -c %s "$tmp/$b-p.$plot")
      awk -v l="$label" -v b="${plot_names[$b]}" -v p="$plot" -v w="${m[$i]}" -v base="${m[0]}" -v s="$size" \
        'BEGIN {printf "  %-26s %-7s %-5s %8.4f %14.2fx %9.0f\n", l, b, p, w, w / base, s / 1000}'
      i=$((i + 1))
    done
  done
done
fi

if [[ $parts == *" start "* ]]; then
echo
# What a process costs around its work, for this build and the simrun
# programs of $START_COMPARE (name=path|name=path), the programs in turns:
# simrun info (the process, its libraries and the model library's load), the
# default run, the 1,000-case sweep on one thread and on all, the same sweep
# of one-step cases (all fixed cost) and the default run with a PNG plot.
# perf stat -r START_REPEAT (default 20) a turn, REPEAT turns; the medians
# of the turns' means, wall and task clock in ms; the sweep's efficiency
# t1 / (n × tn) from them.
command -v perf >/dev/null || { echo "whole-runs: the start part needs perf (scripts/install-deps.sh bench)" >&2; exit 2; }
start_names=(this)
start_programs=("$simrun")
named_paths START_COMPARE -x "a program" start_names start_programs
start_repeat=${START_REPEAT:-20}
printf '[run]\nstop = 0.25\n' > "$tmp/one-step.toml"
runs=("info" "default run|--output $tmp/start.csv"
      "sweep 1,000, 1 thread|sweep --vary 282=0.2:0.6:1000 --threads 1 --output $tmp/start.csv"
      "sweep 1,000, $max_threads threads|sweep --vary 282=0.2:0.6:1000 --threads $max_threads --output $tmp/start.csv"
      "one-step sweep, 1 thread|sweep --scenario $tmp/one-step.toml --vary 282=0.2:0.6:1000 --threads 1 --output $tmp/start.csv"
      "one-step sweep, $max_threads threads|sweep --scenario $tmp/one-step.toml --vary 282=0.2:0.6:1000 --threads $max_threads --output $tmp/start.csv"
      "default run, PNG plot|--output $tmp/start.csv --plot $tmp/start.png")
echo "Process costs (perf stat -r $start_repeat, medians of $repeat turns; load $(cut -d' ' -f1 /proc/loadavg) at the start)"
printf '  %-34s' "run (wall ms / task-clock ms)"
for name in "${start_names[@]}"; do printf ' %19s' "$name"; done
echo
# One perf stat of PROGRAM ARGS...: "wall_ms task_ms" (means of its runs).
perf_once() {
  perf stat -r "$start_repeat" -e task-clock -o "$tmp/perf" "$@" >/dev/null 2>"$tmp/err" ||
    { cat "$tmp/err" >&2; exit 1; }
  awk '/msec task-clock/ {t = $1} /seconds time elapsed/ {w = $1 * 1000} END {print w, t}' "$tmp/perf"
}
declare -A start_wall
for r in "${!runs[@]}"; do
  IFS='|' read -r label args <<< "${runs[$r]}"
  [ -n "$args" ] || args=$label
  read -r -a words <<< "$args"
  : > "$tmp/start-turns"
  for _ in $(seq "$repeat"); do
    line=""
    for b in "${!start_programs[@]}"; do line="$line $(perf_once "${start_programs[$b]}" "${words[@]}")"; done
    echo "$line" >> "$tmp/start-turns"
  done
  printf '  %-34s' "$label"
  for b in "${!start_programs[@]}"; do
    w=$(awk -v k=$((2 * b + 1)) '{print $k}' "$tmp/start-turns" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
    t=$(awk -v k=$((2 * b + 2)) '{print $k}' "$tmp/start-turns" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
    start_wall[$r,$b]=$w
    printf ' %9.2f / %7.2f' "$w" "$t"
  done
  echo
done
for b in "${!start_programs[@]}"; do
  awk -v name="${start_names[$b]}" -v n="$max_threads" -v a="${start_wall[2,$b]}" -v z="${start_wall[3,$b]}" \
    'BEGIN {printf "  %s: the 1,000-case sweep'"'"'s efficiency %.0f %%\n", name, 100 * a / (n * z)}'
done
fi
