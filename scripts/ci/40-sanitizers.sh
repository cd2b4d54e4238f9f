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
# sensitivity studies and calibration. Only their test programs are built
# (with the library and simrun, which they run).
suites='Threads|Sweep|Compare|MonteCarlo|Bands|Trajectories|TrajectoryFile|Measures|Sensitivity|SobolIndices|Calibration'
mapfile -t threaded < <(grep -lE "^TEST(_F|_P)?\(($suites)," tests/*_test.cpp tests/*/*_test.cpp |
  sed -E 's#^tests/host/(.*)\.cpp$#host_\1#; s#^tests/(.*/)?(.*)\.cpp$#\2#' | sort -u)
cmake --build --preset tsan --target "${threaded[@]}"
ctest --preset tsan --no-tests=error -R "^(host\.)?($suites)\."
