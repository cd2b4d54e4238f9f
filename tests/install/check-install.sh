#!/usr/bin/env bash
# Installs a build of the library into a scratch prefix, moves the installed
# tree elsewhere (it must not depend on where it was installed), and builds
# and runs the tiny host against it twice: through the CMake package
# (find_package(SIM), SIM::SIM) and through pkg-config (sim.pc).
#   tests/install/check-install.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail
build=$1
scratch=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$scratch"
mkdir -p "$scratch"

cmake --install "$build" --prefix "$scratch/installed" >/dev/null
mv "$scratch/installed" "$scratch/moved"
prefix=$scratch/moved
libdir=$(dirname "$(find "$prefix" -name SIM.so -print -quit)")
for f in "$libdir/SIM.so" "$prefix/include/sim.h" "$libdir/pkgconfig/sim.pc" \
         "$libdir/cmake/SIM/SIMConfig.cmake" "$libdir/cmake/SIM/SIMConfigVersion.cmake"; do
  [ -f "$f" ] || { echo "check-install: $f was not installed" >&2; exit 1; }
done

echo "== CMake: find_package(SIM) and SIM::SIM"
cmake -S "$here/consumer" -B "$scratch/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/cmake-host" >/dev/null
"$scratch/cmake-host/tiny_host"

echo "== pkg-config: sim.pc"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exact-version=1.0.0 sim
# shellcheck disable=SC2046  # the flags are separate words
cc -std=c11 -Wall -Werror -o "$scratch/pc-host" "$here/consumer/tiny_host.c" $(pkg-config --cflags --libs sim)
LD_LIBRARY_PATH="$libdir" "$scratch/pc-host"
