# The libraries of a cross build, which Debian has for this machine only:
# fmt and nlohmann-json as headers (fmt in its header-only mode), taken from
# the machine's own headers without the rest of /usr/include, and GoogleTest
# built from Debian's sources with the cross compiler.
set(wl_cross_headers "${CMAKE_BINARY_DIR}/cross-headers")
foreach(dir fmt nlohmann)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/setup.sh installs libfmt-dev and nlohmann-json3-dev)")
  endif()
  file(MAKE_DIRECTORY "${wl_cross_headers}")
  file(CREATE_LINK "/usr/include/${dir}" "${wl_cross_headers}/${dir}" SYMBOLIC)
endforeach()

add_library(wl_fmt INTERFACE)
target_include_directories(wl_fmt SYSTEM INTERFACE "${wl_cross_headers}")
target_compile_definitions(wl_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS wl_fmt)
add_library(wl_nlohmann_json INTERFACE)
target_include_directories(wl_nlohmann_json SYSTEM INTERFACE "${wl_cross_headers}")
add_library(nlohmann_json::nlohmann_json ALIAS wl_nlohmann_json)

# The tests, and the listing of their cases when ctest reads them
# (cmake/wine_tests.cmake), run under wine (the toolchain's emulator).
if(NOT EXISTS /usr/lib/wine/wine64)
  message(FATAL_ERROR "/usr/lib/wine/wine64 is missing (scripts/setup.sh installs wine64)")
endif()
# The prefix is made before any test program is linked: making it takes long
# on a busy machine, and the listings and tests that waited for it would time
# out.
add_custom_target(wine_prefix COMMAND "${CMAKE_CROSSCOMPILING_EMULATOR}" --prefix-only VERBATIM)

set(WL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian's googletest package)")
if(NOT EXISTS "${WL_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "${WL_GOOGLETEST_SOURCE} is missing (scripts/setup.sh installs libgtest-dev)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest's own build names its targets GTest::gtest and the like.
add_subdirectory("${WL_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# RE2's headers, for compiling Windows forms that cannot be linked here
# (nothing links RE2 for this target).
set(wl_compile_only_headers "${CMAKE_BINARY_DIR}/compile-only-headers")
if(EXISTS /usr/include/re2)
  file(MAKE_DIRECTORY "${wl_compile_only_headers}")
  file(CREATE_LINK /usr/include/re2 "${wl_compile_only_headers}/re2" SYMBOLIC)
endif()
add_library(wl_re2_headers INTERFACE)
target_include_directories(wl_re2_headers SYSTEM INTERFACE "${wl_compile_only_headers}")
