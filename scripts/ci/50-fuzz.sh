#!/usr/bin/env bash
# The libFuzzer targets: sim_fuzz against the instrumented library and
# host_fuzz against the host's parsers (scenario, cases, series and state
# files, --set and --vary texts). First every seed of fuzz/corpus and
# fuzz/host_corpus once, then a fuzzing run of each bounded to 60 seconds that
# starts from its seeds (in a scratch copy, so the committed corpus stays as
# it is). Any finding (contract breach, sanitizer report, crash, uncaught
# exception, leak, timeout) fails the stage and leaves the input that caused
# it in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
scripts/install-deps.sh core host reliability
cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz
rm -rf build-fuzz/findings
mkdir -p build-fuzz/findings
for target in sim_fuzz:corpus host_fuzz:host_corpus; do
  name=${target%%:*}
  seeds=${target#*:}
  work=build-fuzz/$name-run
  rm -rf "$work"
  mkdir -p "$work"
  cp fuzz/"$seeds"/* "$work"/
  build-fuzz/"$name" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/ "$work"
done
