# The library rebuilt with other ordering constructs in its element loop, for
# the benchmarks to set beside the shipped one (see SIM_LOOP_ORDERING in
# src/model/element_loop.hpp); nothing of this is installed or shipped.
#
#   none      no fences: the compiler may reorder and drop the stores of the
#             current slot and the element counter
#   clobber   a full compiler barrier ("memory" clobber) in place of each fence
#   volatile  no fences, but every access of the loop and of the operands
#             through volatile lvalues
#   math_errno   the shipped loop, built with -fmath-errno: exp and log may
#             write errno, an int the compiler cannot tell from the counter
#   always_ordered  the shipped loop: the fences
# Every variant takes the ordered path in every pass without reading MXCSR
# (ALWAYS_ORDERED), where the construct matters, whatever traps the thread
# has (also under valgrind, which keeps every trap masked); always_ordered is
# so the library as it was before passes chose their path.
set(SIM_FENCE_VARIANT_NAMES none clobber volatile math_errno always_ordered)
# For the benchmark program: "name=path|name=path".
set(SIM_FENCE_VARIANT_LIST "")
foreach(variant ${SIM_FENCE_VARIANT_NAMES})
  set(dir ${CMAKE_BINARY_DIR}/fence-variants/${variant})
  if(variant STREQUAL "math_errno")
    sim_model_library(SIM_fence_${variant} OUTPUT_DIRECTORY ${dir} ALWAYS_ORDERED COMPILE_OPTIONS -fmath-errno)
  elseif(variant STREQUAL "always_ordered")
    sim_model_library(SIM_fence_${variant} OUTPUT_DIRECTORY ${dir} ALWAYS_ORDERED)
  else()
    sim_model_library(SIM_fence_${variant} OUTPUT_DIRECTORY ${dir} ALWAYS_ORDERED ORDERING ${variant})
  endif()
  list(APPEND SIM_FENCE_VARIANT_LIST "${variant}=$<TARGET_FILE:SIM_fence_${variant}>")
endforeach()
string(JOIN "|" SIM_FENCE_VARIANT_LIST ${SIM_FENCE_VARIANT_LIST})
