# Header-only C++ libraries of the Linux machine, for the Windows cross build:
# their headers are plain C++ and serve any target, but the folder they live
# in (/usr/include) must not be on a cross compiler's include path. So only
# the library's own folder is linked into <build>/header-only/ and that is
# the target's include directory.
#   sim_header_only_package(TARGET HEADER_FOLDER [DEFINITIONS...])
function(sim_header_only_package target folder)
  if(TARGET ${target})
    return()
  endif()
  set(source /usr/include/${folder})
  if(NOT IS_DIRECTORY ${source})
    message(FATAL_ERROR "${target}: headers not found in ${source}")
  endif()
  set(staged ${CMAKE_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${staged})
  if(NOT EXISTS ${staged}/${folder})
    file(CREATE_LINK ${source} ${staged}/${folder} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${staged}
    INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()
