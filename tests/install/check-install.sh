#!/usr/bin/env bash
# Installs a build of the library into a scratch prefix, moves the installed
# tree elsewhere (it must not depend on where it was installed), and builds
# and runs the tiny host against it twice: through the CMake package
# (find_package(SIM), SIM::SIM) and with the flags of pkg-config (sim.pc).
#   tests/install/check-install.sh BUILD_DIR SCRATCH_DIR [TOOLCHAIN_FILE]
# With a toolchain file the build is the Windows one: the host is built with
# the cross compiler, links SIM.dll through its import library and runs
# beside it under Wine.
set -euo pipefail
build=$1
scratch=$2
toolchain=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$scratch"
mkdir -p "$scratch"
# What the tools print goes to logs in the scratch folder, shown on failure.
quiet() { local log=$1; shift; "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }; }
quiet "$scratch/install.log" cmake --install "$build" --prefix "$scratch/installed"
mv "$scratch/installed" "$scratch/moved"
prefix=$scratch/moved

if [ -n "$toolchain" ]; then
  libdir=$prefix/lib
  files=("$prefix/bin/SIM.dll" "$libdir/libSIM.dll.a")
  # SIM_DIR rather than CMAKE_PREFIX_PATH: a cross build looks for packages
  # only below the toolchain's root.
  cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DSIM_DIR="$libdir/cmake/SIM")
  bindir=$prefix/bin  # programs run beside SIM.dll
  run() { "$(dirname "$toolchain")/wine-run.sh" "$@"; }
  exe=.exe
else
  libdir=$(dirname "$(find "$prefix" -name SIM.so -print -quit)")
  files=("$libdir/SIM.so")
  cmake_args=(-DCMAKE_PREFIX_PATH="$prefix")
  bindir=$scratch
  run() { LD_LIBRARY_PATH="$libdir" "$@"; }
  exe=
fi
for f in "${files[@]}" "$prefix/include/sim.h" "$libdir/pkgconfig/sim.pc" \
         "$libdir/cmake/SIM/SIMConfig.cmake" "$libdir/cmake/SIM/SIMConfigVersion.cmake"; do
  [ -f "$f" ] || { echo "check-install: $f was not installed" >&2; exit 1; }
done

echo "== CMake: find_package(SIM) and SIM::SIM"
quiet "$scratch/configure.log" cmake -S "$here/consumer" -B "$scratch/cmake-host" -G Ninja "${cmake_args[@]}" -DCMAKE_BUILD_TYPE=Release
quiet "$scratch/build.log" cmake --build "$scratch/cmake-host"
cp "$scratch/cmake-host/tiny_host$exe" "$bindir/tiny_host_cmake$exe"
run "$bindir/tiny_host_cmake$exe"

echo "== pkg-config: sim.pc"
cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$scratch/cmake-host/CMakeCache.txt")
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
pkg-config --exact-version=1.0.0 sim
# shellcheck disable=SC2046  # the flags are separate words
"$cc" -std=c11 -Wall -Werror -static-libgcc -o "$bindir/tiny_host_pc$exe" "$here/consumer/tiny_host.c" \
      $(pkg-config --cflags --libs sim)
run "$bindir/tiny_host_pc$exe"

# The commands, where the build made them: installed into bin/ and run from
# the moved tree, they find the installed library without any setting.
if [ -z "$toolchain" ]; then
  for tool in simrun simrun-mpi; do
    [ -x "$build/$tool" ] || continue
    [ -x "$prefix/bin/$tool" ] || { echo "check-install: bin/$tool was not installed" >&2; exit 1; }
  done
  if [ -x "$prefix/bin/simrun" ]; then
    echo "== bin/simrun from the moved tree"
    info=$(env -u LD_LIBRARY_PATH "$prefix/bin/simrun" info)
    grep -qF "$libdir/SIM.so" <<<"$info" ||
      { echo "check-install: bin/simrun info does not name $libdir/SIM.so:" >&2; echo "$info" >&2; exit 1; }
    (cd "$scratch" && env -u LD_LIBRARY_PATH "$prefix/bin/simrun" --stop 1 --output "$scratch/run.csv")
    rows=$(($(wc -l < "$scratch/run.csv") - 1))
    [ "$rows" -eq 5 ] || { echo "check-install: bin/simrun --stop 1 wrote $rows rows, not 5" >&2; exit 1; }
    # Plots and the diagram come from the drawing module in the library folder.
    if [ -f "$build/simhost_draw.so" ]; then
      [ -f "$libdir/simhost_draw.so" ] || { echo "check-install: $libdir/simhost_draw.so was not installed" >&2; exit 1; }
      (cd "$scratch" && env -u LD_LIBRARY_PATH "$prefix/bin/simrun" --stop 1 --output "$scratch/run.csv" --plot "$scratch/run.svg")
      grep -q "<svg" "$scratch/run.svg" || { echo "check-install: bin/simrun --plot wrote no SVG" >&2; exit 1; }
    fi
  fi
fi
