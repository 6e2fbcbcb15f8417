# One ctest per GoogleTest suite ("<prefix>Suite", run as --gtest_filter=Suite.*)
# instead of one per case: under the sanitizers a test process's start-up and
# exit (relocations, the shadow of the globals, the leak scan) cost about a
# tenth of a second, which thousands of short cases pay each. The suites that
# KEEP (a regular expression) matches run a case a process, named as
# gtest_discover_tests names them ("<prefix>Suite.Case"): those whose cases
# kill children mid-write or need a fresh process. As with
# gtest_discover_tests' PRE_TEST mode, the binary lists its tests when ctest
# starts, again only after it (or this file) changed.
#
#   veltrix_gtest_suites(<target> PREFIX <prefix> KEEP <regex> TIMEOUT <seconds> ENVIRONMENT <var=value>...)

set(veltrix_gtest_suites_script "${CMAKE_CURRENT_LIST_FILE}")

function(veltrix_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;KEEP;TIMEOUT" "ENVIRONMENT")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  set(tests_file "${base}_tests.cmake")
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${veltrix_gtest_suites_script}]==])\n"
    "    include([==[${veltrix_gtest_suites_script}]==])\n"
    "    veltrix_gtest_suites_write([==[$<TARGET_FILE:${target}>]==] [==[${arg_PREFIX}]==] [==[${arg_KEEP}]==] [==[${arg_TIMEOUT}]==]\n"
    "      [==[${CMAKE_CURRENT_BINARY_DIR}]==] [==[${arg_ENVIRONMENT}]==] [==[${tests_file}]==])\n"
    "  endif()\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# At ctest time: list the binary's tests and write the add_test lines.
function(veltrix_gtest_suites_write exe prefix keep timeout workdir environment out)
  execute_process(COMMAND "${exe}" --gtest_list_tests
    WORKING_DIRECTORY "${workdir}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${exe} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(env "")
  foreach(item IN LISTS environment)
    string(APPEND env " [==[${item}]==]")
  endforeach()
  set(script "")
  set(suite "")
  set(grouped "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "(^|/)DISABLED_")
        set(suite "")
      endif()
    elseif(suite AND line MATCHES "^  ([^ #]+)")
      set(case "${CMAKE_MATCH_1}")
      if(case MATCHES "^DISABLED_")
        # Helpers that other cases start in a child, never run on their own.
      elseif(NOT suite MATCHES "${keep}")
        # Once per suite with a case to run. A skipped case must not hide a
        # failed one of the same process, so there is no skip expression.
        if(NOT suite STREQUAL grouped)
          set(grouped "${suite}")
          string(APPEND script
            "add_test([==[${prefix}${suite}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==])\n"
            "set_tests_properties([==[${prefix}${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]"
            " TIMEOUT ${timeout} ENVIRONMENT${env})\n")
        endif()
      else()
        set(name "${prefix}${suite}.${case}")
        string(APPEND script
          "add_test([==[${name}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.${case}]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]"
          " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] TIMEOUT ${timeout} ENVIRONMENT${env})\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${out}" "${script}")
endfunction()
