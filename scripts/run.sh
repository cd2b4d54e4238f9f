#!/usr/bin/env bash
# Sets up and runs the main job: installs what the build needs, builds the
# library and the reference host in build/, and prints the library's
# identification. Extra arguments go to the host.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
if [ -x build/simrun ]; then
  exec build/simrun "$@"
fi
cat > build/identify.c <<'C'
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
    void *lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) { fprintf(stderr, "%s\n", dlerror()); return 1; }
    const char *(*desc)(void) = (const char *(*)(void))dlsym(lib, "mdl_desc");
    int (*version)(void) = (int (*)(void))dlsym(lib, "version_info");
    if (!desc || !version) { fprintf(stderr, "%s: entry points missing\n", argv[1]); return 1; }
    printf("%s: %s, version %d\n", argv[1], desc(), version());
    return argc < 2;
}
C
cc -o build/identify build/identify.c -ldl && build/identify build/SIM.so
