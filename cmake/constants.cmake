include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)

# wl_cxx_string_literal(<out> <value>): value as a C++ string literal. Plain
# printable ASCII stays readable, with its backslashes and quotes escaped; any
# other value is written byte by byte as \xHH escapes, so no line break,
# control character or raw-string delimiter in a setting can end or bend the
# literal.
function(wl_cxx_string_literal out value)
  if(value MATCHES "[^ -~]")
    string(HEX "${value}" hex)
    string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  else()
    string(REPLACE "\\" "\\\\" escaped "${value}")
    string(REPLACE "\"" "\\\"" escaped "${escaped}")
  endif()
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

# wl_write_constants(OUTPUT <header> NAMESPACE <namespace> CONSTANTS <kName> <VARIABLE> ...
#                    [INTEGERS <kName> <VARIABLE> ...])
# Writes a header with `inline constexpr std::string_view kName = ...;` for
# each pair of CONSTANTS, and `inline constexpr int kName = ...;` for each of
# INTEGERS (a value that is not a decimal number fails the configure step),
# from the value of the CMake variable named. Variables are named
# rather than passed, so a value's ";" stays part of it. The file is rewritten
# only when its text changes, so a configure run rebuilds nothing needlessly.
function(wl_write_constants)
  cmake_parse_arguments(ARG "" "OUTPUT;NAMESPACE" "CONSTANTS;INTEGERS" ${ARGN})
  list(LENGTH ARG_CONSTANTS count)
  math(EXPR odd "${count} % 2")
  if(odd OR count EQUAL 0)
    message(FATAL_ERROR "wl_write_constants: CONSTANTS takes pairs of a constant name and a variable name")
  endif()
  set(text "// Generated at configure time from the build's settings; do not edit.\n#pragma once\n\n")
  string(APPEND text "#include <string_view>\n\nnamespace ${ARG_NAMESPACE} {\n\n")
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_CONSTANTS ${i} name)
    list(GET ARG_CONSTANTS ${j} variable)
    wl_cxx_string_literal(literal "${${variable}}")
    string(APPEND text "inline constexpr std::string_view ${name} = ${literal};\n")
  endforeach()
  list(LENGTH ARG_INTEGERS count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "wl_write_constants: INTEGERS takes pairs of a constant name and a variable name")
  endif()
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET ARG_INTEGERS ${i} name)
      list(GET ARG_INTEGERS ${j} variable)
      string(LENGTH "${${variable}}" digits)
      if(NOT "${${variable}}" MATCHES "^(0|[1-9][0-9]*)$" OR digits GREATER 9)
        message(FATAL_ERROR "${variable} must be a whole number below 1000000000, not \"${${variable}}\"")
      endif()
      string(APPEND text "inline constexpr int ${name} = ${${variable}};\n")
    endforeach()
  endif()
  string(APPEND text "\n}  // namespace ${ARG_NAMESPACE}\n")
  wl_write_if_changed("${ARG_OUTPUT}" "${text}")
endfunction()
