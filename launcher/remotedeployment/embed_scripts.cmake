# Writes a C++ file that holds the setup job's scripts from scripts/ as they
# are in the source tree, so the text that ships is the text that shellcheck
# checks. Run at build time: cmake -DSCRIPTS=<folder> -DOUT=<file> -P
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/write_if_changed.cmake")
set(text "// Generated from ${SCRIPTS} by embed_scripts.cmake. Do not edit.
#include \"launcher/remotedeployment/setup_scripts.h\"

namespace wl::remotedeployment::scripts {
")
foreach(pair IN ITEMS "JobStatus=job-status.sh" "JobStart=job-start.sh" "Install=install.sh" "Remove=remove.sh")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${SCRIPTS}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
  # Lines of 16 bytes keep the file readable to tools that dislike long lines.
  string(REGEX REPLACE "(('[^']*',){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "
std::string_view ${name}() {
  static constexpr char kText[${size}] = {
    ${bytes}};
  return std::string_view(kText, sizeof kText);
}
")
endforeach()
string(APPEND text "
}  // namespace wl::remotedeployment::scripts
")
wl_write_if_changed("${OUT}" "${text}")
