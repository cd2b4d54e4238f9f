#!/usr/bin/env bash
# Runs the Python interpreter that the build found (CMake's Python3_EXECUTABLE,
# the one the simrun package is built for) with the build's package on
# PYTHONPATH, whatever python3 comes first on PATH.
# Usage: scripts/python.sh [PYTHON ARGS...]   (BUILD_DIR=DIR for another build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cache=$build/CMakeCache.txt
[ -f "$cache" ] || { echo "python.sh: no build in $build (cmake --preset default && cmake --build --preset default)" >&2; exit 2; }
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$cache")
[ -n "$python" ] || { echo "python.sh: the build in $build found no Python interpreter" >&2; exit 2; }
[ -d "$build/python/simrun" ] || { echo "python.sh: the build in $build has no simrun package (scripts/install-deps.sh python, then build again)" >&2; exit 2; }
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
exec "$python" "$@"
