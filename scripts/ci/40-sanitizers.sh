#!/usr/bin/env bash
# The whole test suite against a library, host and tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded tests (the
# thread test, simrun's sweeps) against a ThreadSanitizer build. Any sanitizer
# report fails the stage.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
scripts/install-deps.sh core host reliability
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan
