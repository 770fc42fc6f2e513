# Compiles field_types.cpp once for each WRONG_VALUE case from 1 to CASES and fails the build if any
# of them compiles: a field must refuse a value that is not of its own type.
# Usage: cmake -DCXX=<compiler> -DFLAGS=<flag|flag|...> -DSOURCE=<file> -DCASES=<n> -DSTAMP=<file> -P field_types.cmake
string(REPLACE "|" ";" FLAGS "${FLAGS}")
foreach(case RANGE 1 ${CASES})
  execute_process(COMMAND ${CXX} ${FLAGS} -fsyntax-only -DWRONG_VALUE=${case} ${SOURCE}
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(NOT failed)
    message(FATAL_ERROR "${SOURCE}: WRONG_VALUE=${case} compiled, but a field must not take that value")
  endif()
endforeach()
file(TOUCH ${STAMP})
