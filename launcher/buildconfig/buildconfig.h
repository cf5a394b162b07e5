// The build configuration compiled into the program: the launcher's version,
// the server image's repository and the release service's address and key.
// Release values are empty unless the build sets them, which turns downloads
// off.
#pragma once

#include <string>
#include <string_view>

namespace wl::buildconfig {

// The JSON document as embedded: two-blank indentation and a final line end.
std::string_view Document();

// "version" of the document, or "unknown" when it does not decode.
std::string VersionText();

}  // namespace wl::buildconfig
