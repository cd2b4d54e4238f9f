#!/usr/bin/env bash
# The model explorer: installs what the build needs, builds simrun in build/
# and serves the explorer at http://127.0.0.1:8080/ until Ctrl-C, opening it
# in the desktop's browser when there is one. Extra arguments go to
# simrun serve (e.g. --scenario FILE, --port 9000).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target simrun
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open > /dev/null; then
  # Opens the address that the server prints, once it prints it.
  build/simrun serve "$@" | while IFS= read -r line; do
    echo "$line"
    url=$(printf '%s\n' "$line" | grep -o 'http://[^ ]*' || true)
    if [ -n "$url" ]; then xdg-open "$url" > /dev/null 2>&1 & fi
  done
  exit "${PIPESTATUS[0]}"
fi
exec build/simrun serve "$@"
