#!/usr/bin/env bash
# The whole suite against a library built with -march=native: on a CPU with
# FMA this proves that no multiply-add is contracted (results stay bit-exact).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
if ! grep -qw fma /proc/cpuinfo; then
  echo "native stage: this CPU has no FMA, nothing to prove; skipped"
  exit 0
fi
cmake --preset native
cmake --build --preset native
ctest --preset native
