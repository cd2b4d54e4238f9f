# CLI11 for the Windows cross build, header-only (see ../header-only.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../header-only.cmake)
sim_header_only_package(CLI11::CLI11 CLI)
