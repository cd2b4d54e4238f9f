#!/usr/bin/env bash
# The main job: installs what the build needs, builds the library and the
# reference host simrun in build/, and runs simrun on its built-in default
# scenario (a year in steps of 0.25), writing the results as CSV and a plot
# to out/. Extra arguments go to simrun (e.g. --scenario FILE, --set 282=0.4).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
mkdir -p out
build/simrun --output out/default-run.csv --plot out/default-run.png "$@"
echo
echo "Results of the default run:"
echo "  CSV:  $(pwd)/out/default-run.csv  (time and the eleven levels, every step)"
echo "  plot: $(pwd)/out/default-run.png  (levels 81, 33, 49, 25 and 65)"
echo "More: build/simrun --help, build/simrun info, docs/simrun.md"
