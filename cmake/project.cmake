# The compiler cache, before any target takes its launcher.
include(${CMAKE_CURRENT_LIST_DIR}/ccache.cmake)

# Warnings as errors for the project's own code only: third-party headers come in as SYSTEM.
# GCC 12 reports false "maybe uninitialized" warnings inside std::expected at -O2.
set(WL_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

# wl_library(name SOURCES ... DEPS ...)
function(wl_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${WL_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# What every test runs without: a caller's proxy settings would send the
# tests' loopback traffic to the proxy.
set(WL_TEST_ENVIRONMENT_MODIFICATION
    http_proxy=unset: https_proxy=unset: HTTP_PROXY=unset: HTTPS_PROXY=unset: ALL_PROXY=unset: all_proxy=unset:
    no_proxy=unset: NO_PROXY=unset:)

# The labels and the time limit of a test that names none; a macro, so that
# it sets them in the calling function.
macro(wl_test_defaults)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
endmacro()

# wl_test(name SOURCES ... DEPS ... LABELS ... [LOCK resource] [FIXTURES name...])
# FIXTURES names CTest fixtures the cases need (for example the test bed's
# docker-engine), so that running them starts what they need first.
# Every test case becomes its own CTest test, so the run's count is the count of cases.
function(wl_test name)
  cmake_parse_arguments(ARG "" "LOCK;TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  wl_test_defaults()
  add_executable(${name} ${ARG_SOURCES})
  # The code under test keeps the build's optimisation; the tests' own
  # sources, heavy with GoogleTest's templates, build in far less time at -O1
  # with line tables alone.
  target_compile_options(${name} PRIVATE ${WL_WARNINGS} $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if("unit" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY WL_UNIT_TEST_PROGRAMS ${name})
  endif()
  if(ARG_LOCK)
    # The tests of one lock run one after another: started before the
    # others, the chain of them keeps going from the start of the run.
    list(APPEND props RESOURCE_LOCK ${ARG_LOCK} COST 100)
  endif()
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(TARGET wine_prefix)
    add_dependencies(${name} wine_prefix)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Listed when the tests run, under wine (cmake/wine_tests.cmake).
    set(listing "${CMAKE_CURRENT_BINARY_DIR}/${name}_wine_tests.cmake")
    file(GENERATE OUTPUT "${listing}" CONTENT "include([==[${PROJECT_SOURCE_DIR}/cmake/wine_tests.cmake]==])
wl_wine_tests(NAME [==[${name}]==] PROGRAM [==[$<TARGET_FILE:${name}>]==]
  EMULATOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==] WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
  LISTING [==[$<TARGET_FILE:${name}>.cases]==] LABELS [==[${ARG_LABELS}]==] TIMEOUT [==[${ARG_TIMEOUT}]==]
  LOCK [==[${ARG_LOCK}]==] FIXTURES [==[${ARG_FIXTURES}]==]
  ENVIRONMENT_MODIFICATION [==[${WL_TEST_ENVIRONMENT_MODIFICATION}]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${listing}")
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
  # The discovered tests get list-valued properties from a file of their own,
  # read after the discovery's: gtest_discover_tests splits a list given in
  # PROPERTIES into separate arguments.
  set(more "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(CONFIGURE OUTPUT "${more}" CONTENT [[
if(DEFINED @name@_TESTS)
  set_tests_properties(${@name@_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION "@WL_TEST_ENVIRONMENT_MODIFICATION@")
endif()
]] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${more}")
endfunction()

# _wl_names_macro(path macro out [seen...]): whether the file names the macro,
# itself or in a project header that it includes, at any depth.
function(_wl_names_macro path macro out)
  set(seen ${ARGN} "${path}")
  file(READ "${path}" text)
  string(FIND "${text}" "${macro}" at)
  if(NOT at EQUAL -1)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" header "${include}")
    set(header "${PROJECT_SOURCE_DIR}/${header}")
    if(EXISTS "${header}" AND NOT "${header}" IN_LIST seen)
      _wl_names_macro("${header}" "${macro}" found ${seen})
      if(found)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
      list(APPEND seen "${header}")
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# wl_path_definitions(target NAME=value...): compile definitions, such as a
# clone's or a build's absolute paths, given only to those sources of the
# target that name the macro, themselves or in a project header they include.
# A path in an object's compile command keeps every other clone from the
# compiler cache's copy of that object, so as few objects as can carry one.
function(wl_path_definitions target)
  get_target_property(sources ${target} SOURCES)
  foreach(definition IN LISTS ARGN)
    string(REGEX REPLACE "=.*" "" macro "${definition}")
    set(users "")
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      _wl_names_macro("${path}" "${macro}" named)
      if(named)
        list(APPEND users "${path}")
        # A source shared by several targets of the folder carries it once.
        get_source_file_property(had "${path}" COMPILE_DEFINITIONS)
        if(NOT "${definition}" IN_LIST had)
          set_property(SOURCE "${path}" APPEND PROPERTY COMPILE_DEFINITIONS "${definition}")
        endif()
      endif()
    endforeach()
    if(NOT users)
      message(FATAL_ERROR "wl_path_definitions: no source of ${target} names ${macro}")
    endif()
  endforeach()
endfunction()

# What a test needs for the virtual display of testing/support/xvfb.sh.
set(WL_DISPLAY_NEEDS Xvfb setpriv)

# wl_script_test(name COMMAND ... [NEEDS program-or-path...] [LABELS ...] [TIMEOUT s]
#                [WORKING_DIRECTORY dir] [ENVIRONMENT VAR=value...] [SKIPS regex])
# A test that is a program or script of its own. NEEDS names the programs on
# PATH (or absolute paths) that it runs; when one is missing at configure
# time, the test is still registered and fails naming what is missing, so a
# machine without them never passes by running fewer tests. SKIPS is the
# summary line by which the test's own runner says it skipped cases: a run
# that passes with skips is then reported as skipped, never as passed.
function(wl_script_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;WORKING_DIRECTORY;SKIPS" "COMMAND;NEEDS;LABELS;ENVIRONMENT" ${ARGN})
  wl_test_defaults()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(missing "")
  foreach(need IN LISTS ARG_NEEDS)
    if(IS_ABSOLUTE "${need}")
      if(NOT EXISTS "${need}")
        list(APPEND missing "${need}")
      endif()
    else()
      string(MAKE_C_IDENTIFIER "WL_PROGRAM_${need}" var)
      find_program(${var} "${need}")
      if(NOT ${var})
        list(APPEND missing "${need}")
      endif()
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    set(why "${name} cannot run here: missing ${missing} (scripts/setup.sh installs them)")
    message(WARNING "${why}")
    add_test(NAME ${name} COMMAND sh -c "echo \"$1\" >&2; exit 1" sh "${why}")
  elseif(ARG_SKIPS)
    add_test(NAME ${name} COMMAND "${PROJECT_SOURCE_DIR}/scripts/run-skippable.sh" "${ARG_SKIPS}" ${ARG_COMMAND}
      WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${name} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
  endif()
  # Script tests take long (a browser, a window, a whole tier): started first.
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST 100
    ENVIRONMENT_MODIFICATION "${WL_TEST_ENVIRONMENT_MODIFICATION}")
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
