# The compiler cache: every build folder and clone on this machine shares one
# cache outside the clones (scripts/setup.sh makes it), so a fresh clone (CI's)
# reuses what a developer's build compiled. The clone's root is ccache's base
# folder and the build folder is left out of the hash, so the same sources in
# another folder hit. The cost: the compile folder in an object's debug
# information may name the clone that compiled it first. A launcher given by
# the caller (CMAKE_<LANG>_COMPILER_LAUNCHER, also from the environment) is
# kept as it is.
set(WL_CCACHE_DIR "/var/cache/wintrope-launcher/ccache" CACHE PATH "The compiler cache shared by this machine's builds")
find_program(WL_CCACHE ccache)
if(WL_CCACHE AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED CMAKE_C_COMPILER_LAUNCHER)
  execute_process(COMMAND test -d "${WL_CCACHE_DIR}" -a -w "${WL_CCACHE_DIR}" RESULT_VARIABLE wl_ccache_unwritable)
  if(wl_ccache_unwritable)
    message(STATUS "compiler cache not used: ${WL_CCACHE_DIR} is missing or not writable (scripts/setup.sh makes it)")
  else()
    set(wl_ccache_launcher "${CMAKE_COMMAND}" -E env "CCACHE_DIR=${WL_CCACHE_DIR}"
        "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1 "${WL_CCACHE}")
    set(CMAKE_C_COMPILER_LAUNCHER ${wl_ccache_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${wl_ccache_launcher})
  endif()
endif()
