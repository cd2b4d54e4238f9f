#!/usr/bin/env bash
# Sets up and runs the tests: installs what they need, builds the library and
# the test suites in build/ (Release), and runs them under CTest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
ctest --preset default
