# toml++ for the Windows cross build, header-only (see ../header-only.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../header-only.cmake)
sim_header_only_package(tomlplusplus::tomlplusplus toml++ TOML_HEADER_ONLY=1)
