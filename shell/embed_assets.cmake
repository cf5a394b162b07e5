# Writes a C++ file that embeds every file of DIST with .incbin, and the
# table that EmbeddedAssets returns. Run at build time:
# cmake -DDIST=... -DOUT=... -P
# The file names each embedded file's SHA-256, since the compiler does not
# track .incbin files, and it is rewritten only when its text changes: an
# interface built again into the same bytes rebuilds nothing.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/write_if_changed.cmake")
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "the interface is not built: ${DIST}/index.html is missing (scripts/frontend.sh builds it)")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)

set(sums "")
set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "cannot embed a file whose name holds a quote, a backslash or a line break: ${rel}")
  endif()
  set(sym "wl_asset_${i}")
  file(SHA256 "${DIST}/${rel}" sum)
  string(APPEND sums "// ${sum} ${rel}\n")
  string(APPEND asm "    \".balign 16\\n\"\n    \".global ${sym}\\n\"\n    \"${sym}:\\n\"\n")
  string(APPEND asm "    \".incbin \\\"${DIST}/${rel}\\\"\\n\"\n    \".global ${sym}_end\\n\"\n    \"${sym}_end:\\n\"\n")
  string(APPEND decls "extern const char ${sym}[];\nextern const char ${sym}_end[];\n")
  string(APPEND table "      {\"/${rel}\", std::string_view(${sym}, static_cast<size_t>(${sym}_end - ${sym}))},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from ${DIST} by embed_assets.cmake. Do not edit.
${sums}#include <cstddef>
#include <string_view>

#include \"shell/assets.h\"

asm(\".pushsection .rodata\\n\"
${asm}    \".popsection\\n\");

extern \"C\" {
${decls}}

namespace wl::shell {

const Assets& EmbeddedAssets() {
  static const Asset files[] = {
${table}  };
  static const Assets assets(files);
  return assets;
}

}  // namespace wl::shell
")
wl_write_if_changed("${OUT}" "${text}")
