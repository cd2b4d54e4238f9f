#!/usr/bin/env bash
# The libFuzzer target against the instrumented library: first every seed of
# fuzz/corpus once, then a fuzzing run bounded to 60 seconds that starts from
# the seeds (in a scratch copy, so the committed corpus stays as it is). Any
# finding (contract breach, sanitizer report, crash, leak, timeout) fails the
# stage and leaves the input that caused it in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
scripts/install-deps.sh core reliability
cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz
work=build-fuzz/corpus-run
rm -rf "$work" build-fuzz/findings
mkdir -p "$work" build-fuzz/findings
cp fuzz/corpus/* "$work"/
build-fuzz/sim_fuzz -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/findings/ "$work"
