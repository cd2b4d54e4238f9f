#!/usr/bin/env bash
# The Windows build: cross-builds SIM.dll and simrun.exe with mingw-w64,
# checks the DLL's export, import and TLS tables from the file, runs its tests
# under Wine and compares a whole run's stores with the Linux build's. The Linux build (default preset) provides SIM.so and the
# native check tools.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
# The Linux build needs the host's packages too.
scripts/install-deps.sh core windows host
cmake --preset default
cmake --build --preset default
cmake --preset mingw
cmake --build --preset mingw
status=0
ctest --preset mingw || status=$?
# Let this build's Wine server end before the stage does.
if command -v wineserver >/dev/null; then
  WINEPREFIX="$PWD/build-mingw/wine-prefix" wineserver -w || true
fi
exit "$status"
