# Read by CTest after the test executables listed their suites and cases: the tests that boot
# Linux (their names say so) take seconds each, so under ctest -j they start first rather than
# last, alone. Once the suite has run, CTest orders the tests by the times it measured.
foreach(test IN LISTS firmware_tests_SUITES hostile_use_tests_TESTS)
  if(test MATCHES "Linux")
    set_tests_properties("${test}" PROPERTIES COST 100)
  endif()
endforeach()
