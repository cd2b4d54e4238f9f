#!/usr/bin/env bash
# The README's main job on this machine: scripts/run.sh must install, build
# and run simrun on the default scenario, leaving a complete CSV and a plot.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
scripts/install-deps.sh host
rm -f out/default-run.csv out/default-run.png
scripts/run.sh
rows=$(($(wc -l < out/default-run.csv) - 1))
[ "$rows" -eq 1461 ] || { echo "host stage: out/default-run.csv has $rows rows, not 1461" >&2; exit 1; }
head -c 8 out/default-run.png | od -An -c | grep -q 'P   N   G' \
  || { echo "host stage: out/default-run.png is not a PNG" >&2; exit 1; }
build/simrun info > /dev/null
echo "host stage: the default run wrote $rows rows and its plot"
