# Install rules (cmake --install BUILD [--prefix DIR]): the library, the
# public header, a CMake package configuration, so that a host project can
#     find_package(SIM 1.0 REQUIRED)
#     target_link_libraries(host PRIVATE SIM::SIM)
# and a pkg-config file (pkg-config --cflags --libs sim).
#
# Installed tree (Linux):
#     lib/SIM.so                       (a Windows build: bin/SIM.dll, lib/libSIM.dll.a)
#     include/sim.h, include/sim_slots.h
#     lib/cmake/SIM/SIMConfig.cmake, SIMConfigVersion.cmake, SIMTargets*.cmake
#     lib/pkgconfig/sim.pc
# Hosts that load the library at run time need only the header and the file.
include(CMakePackageConfigHelpers)

set(SIM_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SIM CACHE STRING
    "Where the CMake package configuration of SIM is installed, below the prefix")

install(TARGETS SIM EXPORT SIMTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/sim.h ${PROJECT_SOURCE_DIR}/include/sim_slots.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT SIMTargets NAMESPACE SIM:: DESTINATION ${SIM_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SIMConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/SIMConfig.cmake
  INSTALL_DESTINATION ${SIM_CMAKE_INSTALL_DIR})
# The interface version (62051) never changes within a major version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/SIMConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/SIMConfig.cmake ${CMAKE_BINARY_DIR}/package/SIMConfigVersion.cmake
  DESTINATION ${SIM_CMAKE_INSTALL_DIR})

# The library file is SIM.so, not libSIM.so, so a pkg-config host names the
# file itself (-l:SIM.so); on Windows the import library is libSIM.dll.a.
if(WIN32)
  set(SIM_PC_LINK "-lSIM")
else()
  set(SIM_PC_LINK "-l:SIM.so")
endif()
# The file finds the prefix from its own place, so that the installed tree
# can be moved (and installed with --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(SIM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH sim_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" sim_pc_up "${sim_pc_up}")
  set(SIM_PC_PREFIX "\${pcfiledir}/${sim_pc_up}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/sim.pc.in ${CMAKE_BINARY_DIR}/package/sim.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/sim.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
