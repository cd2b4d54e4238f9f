#!/usr/bin/env bash
# Runs a Windows console program under Wine, headless and quiet:
#   cmake/wine-run.sh PROGRAM.exe [ARG...]
# The Wine prefix is $WINEPREFIX when set, else a private one under the temp
# folder; the first start creates it, which takes a while. The program's exit
# status is passed on.
set -euo pipefail
wine=$(command -v wine64 || command -v wine || true)
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
if [ -z "$wine" ]; then
  echo "wine-run: Wine is not installed (Debian package wine64)" >&2
  exit 127
fi
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/sim-wine-$(id -u)}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No browser or .NET runtime in the prefix: console programs need neither,
# and asking for them would stall a first start without a display.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
exec "$wine" "$@"
