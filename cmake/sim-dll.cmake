# Linking SIM.dll (sim_model_library includes this file in a Windows build;
# the sources and compile options are the Linux build's).
#
# - SIM.def names the library SIM.dll and exports the thirteen entry points,
#   undecorated, at ordinals 2 to 14; nothing else is exported.
# - No start-up code and no entry point: the loader calls nothing when the
#   DLL is loaded or unloaded or a thread starts or ends (no DllMain, no TLS
#   callbacks, no constructor tables, no atexit lists of the runtime).
# - Nothing of the compiler's runtime as a DLL. The passes need only exp and
#   log; they come from the system C runtime msvcrt.dll, through an import
#   library made here. The toolchain's own exp and log are not used: they
#   compute on the x87 unit, so their last bit depends on the precision the
#   calling thread has set (a Windows thread starts at double precision, a
#   Wine process at extended), which would make one DLL give different bits on
#   different threads. Whatever else the compiler might call comes from
#   libgcc, statically.
# - sim_dll_link_rules(<target> TOOLCHAIN_MATH) links the toolchain's exp and
#   log instead: only for the Windows suite's second mathematics library.
if(NOT MINGW)
  message(FATAL_ERROR "SIM.dll is built with the mingw-w64 toolchain (cmake --preset mingw)")
endif()
if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "dlltool of the mingw-w64 toolchain not found (Debian: binutils-mingw-w64-x86-64)")
endif()

set(sim_crt_math_def ${CMAKE_CURRENT_LIST_DIR}/msvcrt-math.def)
set(sim_crt_math_lib ${CMAKE_BINARY_DIR}/libsim_msvcrt_math.a)
add_custom_command(OUTPUT ${sim_crt_math_lib}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${sim_crt_math_def} --output-lib ${sim_crt_math_lib}
  DEPENDS ${sim_crt_math_def}
  COMMENT "Import library for exp and log of msvcrt.dll"
  VERBATIM)
add_custom_target(sim_crt_math DEPENDS ${sim_crt_math_lib})

function(sim_dll_link_rules target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/interface/SIM.def)
  target_link_options(${target} PRIVATE -nostdlib -nostartfiles -Wl,--entry=0)
  if("TOOLCHAIN_MATH" IN_LIST ARGN)
    target_link_libraries(${target} PRIVATE mingwex mingw32 msvcrt kernel32 gcc)
  else()
    add_dependencies(${target} sim_crt_math)
    target_link_libraries(${target} PRIVATE ${sim_crt_math_lib} gcc)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${sim_crt_math_lib})
  endif()
endfunction()
