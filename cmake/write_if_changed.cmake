# wl_write_if_changed(<file> <text>): writes text to file only when the file
# does not already hold exactly that text, so a generated file that comes out
# the same keeps its time and rebuilds nothing. Also usable from "cmake -P"
# scripts.
function(wl_write_if_changed file text)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${file}" "${text}")
  endif()
endfunction()
