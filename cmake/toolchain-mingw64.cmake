# Cross build for 64-bit Windows with the mingw-w64 toolchain of the Linux
# machine (Debian: g++-mingw-w64-x86-64). The compilers of the posix thread
# model are used, whose C++ library has std::thread and std::mutex (the test
# programs need them); everything is linked so that no DLL of the toolchain
# is needed at run time (see below, and cmake/sim-dll.cmake for SIM.dll).
#
# Programs built here run on this machine under Wine through cmake/wine-run.sh,
# which CTest and add_custom_command use as the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SIM_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${SIM_MINGW_TRIPLE}-gcc-posix ${SIM_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${SIM_MINGW_TRIPLE}-g++-posix ${SIM_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${SIM_MINGW_TRIPLE}-windres)
find_program(CMAKE_DLLTOOL NAMES ${SIM_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${SIM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# Programs link the compiler's runtime statically: they run on a Windows
# machine (or under Wine) that has nothing of the toolchain.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
