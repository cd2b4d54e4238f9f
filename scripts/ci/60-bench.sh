#!/usr/bin/env bash
# Benchmarks as a smoke test: builds the suite (cmake --preset bench), runs
# every benchmark once and briefly (a few seconds in all; no timing is
# judged), checks that a floating-point trap finds the shipped library's
# element protocol exact, and counts instructions once under callgrind.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
# The bench preset builds the host too.
scripts/install-deps.sh core bench host
cmake --preset bench
cmake --build --preset bench
build-bench/sim_bench --benchmark_min_time=0.001 --benchmark_repetitions=1
build-bench/sim_fault_probe build-bench/SIM.so
bench/count-instructions.sh build-bench
