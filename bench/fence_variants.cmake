# The library rebuilt with other ordering constructs in its element loop, for
# the benchmarks to set beside the shipped one. Each variant is a copy of src/
# whose element_loop.hpp has its two fences (and, for "volatile", its
# accesses) replaced; nothing of this is installed or shipped. Configuring
# fails when a replacement no longer matches the shipped header, so the
# variants cannot silently turn into copies of the shipped loop.
#
#   none      no fences: the compiler may reorder and drop the stores of the
#             current slot and the element counter
#   clobber   a full compiler barrier ("memory" clobber) in place of each fence
#   volatile  no fences, but every access of the loop and of the operands
#             through volatile lvalues
#   math_errno   the shipped loop, built with -fmath-errno: exp and log may
#             write errno, an int the compiler cannot tell from the counter

set(sim_loop_header ${PROJECT_SOURCE_DIR}/src/model/element_loop.hpp)
file(READ ${sim_loop_header} sim_loop_source)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sim_loop_header})

set(sim_announce_asm [[asm volatile("" : "+r"(vars) : "m"(gv->cur_slot), "m"(*elem_counter(gv)));]])
set(sim_settle_asm [[asm volatile("" : : "m"(*stored), "m"(gv->cur_slot), "m"(*elem_counter(gv)));]])
set(sim_memory_barrier [[asm volatile("" : : : "memory");]])
set(sim_volatile_gv [[static_cast<volatile sim_gv_block *>(gv)]])

# sim_patch(<variable> <from> <to>): replaces every <from> in the text held
# by <variable>, and fails when there is none.
function(sim_patch sim_patch_var from to)
  string(FIND "${${sim_patch_var}}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "fence variant: `${from}` no longer appears in ${sim_loop_header}")
  endif()
  string(REPLACE "${from}" "${to}" patched "${${sim_patch_var}}")
  set(${sim_patch_var} "${patched}" PARENT_SCOPE)
endfunction()

function(sim_fence_variant name)
  set(text "${sim_loop_source}")
  if(name STREQUAL "none" OR name STREQUAL "volatile")
    sim_patch(text "${sim_announce_asm}" "(void)gv;")
    sim_patch(text "${sim_settle_asm}" "(void)gv; (void)stored;")
  elseif(name STREQUAL "clobber")
    sim_patch(text "${sim_announce_asm}" "(void)gv; ${sim_memory_barrier}")
    sim_patch(text "${sim_settle_asm}" "(void)gv; (void)stored; ${sim_memory_barrier}")
  endif()
  if(name STREQUAL "volatile")
    sim_patch(text "inline std::int32_t *elem_counter(" "inline volatile std::int32_t *elem_counter(")
    sim_patch(text "reinterpret_cast<std::int32_t *>(static_cast<unsigned char *>(gv->work)"
              "reinterpret_cast<volatile std::int32_t *>(static_cast<unsigned char *>(${sim_volatile_gv}->work)")
    sim_patch(text "gv->cur_slot = " "${sim_volatile_gv}->cur_slot = ")
    sim_patch(text "announce_fence(gv, gv->vars)" "announce_fence(gv, ${sim_volatile_gv}->vars)")
    sim_patch(text "? gv->vars : gv->rates" "? ${sim_volatile_gv}->vars : ${sim_volatile_gv}->rates")
    sim_patch(text "return vars[" "return static_cast<const volatile double *>(vars)[")
    sim_patch(text "*slot = result;" "*static_cast<volatile double *>(slot) = result;")
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/fence-variants/${name})
  file(COPY ${PROJECT_SOURCE_DIR}/src DESTINATION ${dir} PATTERN element_loop.hpp EXCLUDE)
  file(WRITE ${dir}/element_loop.hpp.new "${text}")
  file(COPY_FILE ${dir}/element_loop.hpp.new ${dir}/src/model/element_loop.hpp ONLY_IF_DIFFERENT)

  get_target_property(sources SIM SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(TRANSFORM sources PREPEND ${dir}/)
  set(target SIM_fence_${name})
  add_library(${target} SHARED ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS LINK_LIBRARIES PREFIX OUTPUT_NAME LINKER_LANGUAGE
          C_VISIBILITY_PRESET CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
    get_target_property(value SIM ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${target} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fence-variants/${name})
  if(name STREQUAL "math_errno")
    target_compile_options(${target} PRIVATE -fmath-errno)
  endif()
endfunction()

set(SIM_FENCE_VARIANT_NAMES none clobber volatile math_errno)
# For the benchmark program: "name=path|name=path".
set(SIM_FENCE_VARIANT_LIST "")
foreach(variant ${SIM_FENCE_VARIANT_NAMES})
  sim_fence_variant(${variant})
  list(APPEND SIM_FENCE_VARIANT_LIST "${variant}=$<TARGET_FILE:SIM_fence_${variant}>")
endforeach()
string(JOIN "|" SIM_FENCE_VARIANT_LIST ${SIM_FENCE_VARIANT_LIST})
