# The cases of a Windows test program, listed when ctest reads the tests, not
# when the program is built. The listing runs the program under wine, and wine
# on a busy machine now and then ends at once with status 1 and no output: at
# build time that failed the whole build. Here a listing that fails is tried
# again, and one that keeps failing becomes one failing test of its own,
# named after the program, while every other program's cases still run.
# Nothing here stops with an error: an error in ctest's reading of a folder's
# test files drops the rest of that folder's tests without a word.
#
# A listing that worked is kept beside the program until the program changes.

function(wl_wine_tests)
  cmake_parse_arguments(ARG "" "NAME;PROGRAM;EMULATOR;WORKING_DIRECTORY;LISTING;LABELS;TIMEOUT;LOCK;FIXTURES;ENVIRONMENT_MODIFICATION" "" ${ARGN})
  set(why "")
  set(output "")
  if(NOT EXISTS "${ARG_PROGRAM}")
    set(why "${ARG_PROGRAM} is not built")
  elseif(EXISTS "${ARG_LISTING}" AND "${ARG_LISTING}" IS_NEWER_THAN "${ARG_PROGRAM}")
    file(READ "${ARG_LISTING}" output)
  else()
    foreach(try RANGE 1 3)
      execute_process(COMMAND "${ARG_EMULATOR}" "${ARG_PROGRAM}" --gtest_list_tests
        WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}" TIMEOUT 120
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
      # A program of cases lists at least one: no output is no listing.
      if(result EQUAL 0 AND output MATCHES "\n  [A-Za-z_]")
        file(WRITE "${ARG_LISTING}" "${output}")
        set(why "")
        break()
      endif()
      set(why "listing the cases of ${ARG_PROGRAM} under wine failed ${try} times; the last ended with ${result}: ${errors}${output}")
    endforeach()
  endif()

  set(properties WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      LABELS "${ARG_LABELS}" TIMEOUT "${ARG_TIMEOUT}" ENVIRONMENT_MODIFICATION "${ARG_ENVIRONMENT_MODIFICATION}")
  if(ARG_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_LOCK}" COST 100)
  endif()
  if(ARG_FIXTURES)
    list(APPEND properties FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()

  set(count 0)
  if(why STREQUAL "")
    # Suite lines ("Suite.") and case lines ("  Case"); the project has no
    # typed or parameterised cases, whose lines carry a comment.
    string(REPLACE "\n" ";" lines "${output}")
    set(suite "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\.$")
        set(suite "${CMAKE_MATCH_1}")
      elseif(suite AND line MATCHES "^  ([A-Za-z_][A-Za-z0-9_]*)$")
        set(test "${suite}.${CMAKE_MATCH_1}")
        add_test("${test}" "${ARG_EMULATOR}" "${ARG_PROGRAM}" "--gtest_filter=${test}" --gtest_also_run_disabled_tests)
        set_tests_properties("${test}" PROPERTIES ${properties})
        if(test MATCHES "(^|\\.)DISABLED_")
          set_tests_properties("${test}" PROPERTIES DISABLED TRUE)
        endif()
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
    if(count EQUAL 0)
      set(why "${ARG_PROGRAM} listed no cases: ${output}")
    endif()
  endif()
  if(NOT why STREQUAL "")
    add_test("${ARG_NAME}.listing" sh -c "printf '%s\\n' \"$1\" >&2; exit 1" sh "${why}")
    set_tests_properties("${ARG_NAME}.listing" PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
