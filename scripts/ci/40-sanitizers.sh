#!/usr/bin/env bash
# The whole test suite against a library, host and tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded tests
# against a ThreadSanitizer build. Any sanitizer
# report fails the stage.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
scripts/install-deps.sh core host reliability
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
cmake --preset tsan
# Under ThreadSanitizer, the suites whose cases run on several threads: the
# thread test, sweeps, comparisons, Monte Carlo and bands, trajectory files,
# sensitivity studies, calibration and the drawing of a PNG's bands side by
# side, as the tsan test preset's filter names
# them (so that `ctest --preset tsan` is this stage). Only their test programs
# are built (with the library and simrun, which they run).
suites=$(sed -n 's/.*"name": "^(host\\\\.)?(\(.*\))\\\\."$/\1/p' cmake/presets/reliability.json)
[ -n "$suites" ] || { echo "40-sanitizers: no suite filter in the tsan test preset" >&2; exit 1; }
mapfile -t threaded < <(grep -lE "^TEST(_F|_P)?\(($suites)," tests/*_test.cpp tests/*/*_test.cpp |
  sed -E 's#^tests/host/(.*)\.cpp$#host_\1#; s#^tests/(.*/)?(.*)\.cpp$#\2#' | sort -u)
cmake --build --preset tsan --target "${threaded[@]}"
ctest --preset tsan --no-tests=error
