# Read by CTest (through the include file add_test_suites() generates): one test per GoogleTest
# suite of an executable, named "Suite.*", that runs every case of the suite in one process. The
# suites are listed again whenever the executable is newer than their list.
#   _suites_target, _suites_exe, _suites_launcher, _suites_dir, _suites_environment, _suites_list, _suites_include
if(NOT EXISTS "${_suites_exe}")
  message(WARNING "${_suites_exe} is not built: its tests are missing")
  return()
endif()
if(NOT EXISTS "${_suites_list}" OR "${_suites_exe}" IS_NEWER_THAN "${_suites_list}" OR
   "${_suites_include}" IS_NEWER_THAN "${_suites_list}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${_suites_list}")
  execute_process(COMMAND "${_suites_exe}" --gtest_list_tests
                  WORKING_DIRECTORY "${_suites_dir}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                  RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${_suites_exe} --gtest_list_tests failed (${status}):\n${listing}${errors}")
  endif()
  # A suite's line starts at the left margin and ends with a dot (then perhaps "# TypeParam = ...");
  # its cases follow, indented.
  string(REGEX MATCHALL "\n[^ \n][^\n]*" lines "\n${listing}")
  set(content "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
      set(test "${CMAKE_MATCH_1}.*")
      string(APPEND content
        "add_test([==[${test}]==] [==[${_suites_launcher}]==] [==[${_suites_exe}]==] [==[--gtest_filter=${test}]==])\n"
        "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${_suites_dir}]==]"
        " ENVIRONMENT [==[${_suites_environment}]==])\n"
        "list(APPEND ${_suites_target}_SUITES [==[${test}]==])\n")
    endif()
  endforeach()
  file(WRITE "${_suites_list}" "${content}")
endif()
include("${_suites_list}")
