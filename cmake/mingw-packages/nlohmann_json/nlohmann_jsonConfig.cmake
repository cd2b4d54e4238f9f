# nlohmann-json for the Windows cross build, header-only (see ../header-only.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../header-only.cmake)
sim_header_only_package(nlohmann_json::nlohmann_json nlohmann)
