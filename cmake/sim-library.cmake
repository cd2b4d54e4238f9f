# sim_model_library: builds one copy of the model library from src/.
#
#   sim_model_library(<target>
#     [ORDERING fences|none|clobber|volatile]  element-loop ordering (default fences)
#     [ALWAYS_ORDERED]                         every pass on the ordered path, without
#                                              reading MXCSR (measurement only)
#     [OUTPUT_DIRECTORY <dir>]                 where the file goes (default: the build folder)
#     [COMPILE_OPTIONS <option>...]            added after the library's own
#     [LINK_OPTIONS <option>...]
#     [UNDEFINED_ALLOWED]                      link without -z defs (a runtime the
#                                              loading program provides, as for sanitizers)
#     [TOOLCHAIN_MATH])                        Windows: exp and log of the toolchain
#                                              (x87) instead of msvcrt.dll's
#
# Every copy is the same sources with the same floating-point flags, the same
# export list and the same file name (SIM.so, SIM.dll); SIM itself is one of
# them. The copies beside it (the fuzzed build, the benchmarks' ordering
# variants, the Windows build's second mathematics library) differ only in
# what the call above states, so none can drift from the shipped library.
#
# The ordering reaches src/model/element_loop.hpp as the compile definition
# SIM_LOOP_ORDERING (0 to 3, in the order listed); only SIM, with the fences,
# is installed.
set(SIM_MODEL_SOURCES
  ${PROJECT_SOURCE_DIR}/src/interface/entry_points.cpp
  ${PROJECT_SOURCE_DIR}/src/model/init_pass.cpp
  ${PROJECT_SOURCE_DIR}/src/model/aux_pass.cpp
  ${PROJECT_SOURCE_DIR}/src/model/rate_pass.cpp)
set(SIM_LOOP_ORDERINGS fences none clobber volatile)

function(sim_model_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "UNDEFINED_ALLOWED;TOOLCHAIN_MATH;ALWAYS_ORDERED" "ORDERING;OUTPUT_DIRECTORY"
    "COMPILE_OPTIONS;LINK_OPTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "sim_model_library(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_ORDERING)
    set(arg_ORDERING fences)
  endif()
  list(FIND SIM_LOOP_ORDERINGS "${arg_ORDERING}" ordering)
  if(ordering EQUAL -1)
    message(FATAL_ERROR "sim_model_library(${target}): ORDERING is one of ${SIM_LOOP_ORDERINGS}, not ${arg_ORDERING}")
  endif()

  add_library(${target} SHARED ${SIM_MODEL_SOURCES})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(NOT ordering EQUAL 0)
    target_compile_definitions(${target} PRIVATE SIM_LOOP_ORDERING=${ordering})
  endif()
  if(arg_ALWAYS_ORDERED)
    target_compile_definitions(${target} PRIVATE SIM_ALWAYS_ORDERED=1)
  endif()
  # -fno-math-errno changes no value: exp and log still set errno as before.
  # It tells the compiler that they write no other memory, so an element loop
  # around them keeps its counter in constants instead of reloading it after
  # every call (errno is an int like the counter); see docs/performance.md.
  target_compile_options(${target} PRIVATE ${SIM_FP_FLAGS} -fno-math-errno -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -Wall -Wextra -Wpedantic -Werror=return-type)
  # Code layout only (padding, no other instruction): functions on 64 bytes,
  # loops and jump targets on 32, so that where the linker puts the two
  # paths' instantiations (element_loop.hpp) moves neither path's hot loops
  # across cache lines; see docs/performance.md.
  target_compile_options(${target} PRIVATE -falign-functions=64 -falign-loops=32 -falign-jumps=32)
  if(SIM_NATIVE)
    target_compile_options(${target} PRIVATE -march=native)
  endif()
  target_compile_options(${target} PRIVATE ${arg_COMPILE_OPTIONS})
  # Linked as C: the library uses nothing of the C++ runtime, so none of it is
  # pulled in or exported.
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME SIM
    LINKER_LANGUAGE C
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY} RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  endif()

  if(WIN32)
    if(arg_TOOLCHAIN_MATH)
      sim_dll_link_rules(${target} TOOLCHAIN_MATH)
    else()
      sim_dll_link_rules(${target})
    endif()
  else()
    set(no_undefined -Wl,-z,defs)
    if(arg_UNDEFINED_ALLOWED)
      set(no_undefined)
    endif()
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/interface/sim.map ${no_undefined} -Wl,--as-needed)
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/interface/sim.map)
    target_link_libraries(${target} PRIVATE m)
  endif()
  target_link_options(${target} PRIVATE ${arg_LINK_OPTIONS})
endfunction()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/sim-dll.cmake)
endif()
