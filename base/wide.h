// UTF-8 text to and from the UTF-16 of Windows' wide-character calls. Windows only.
#pragma once

#ifdef _WIN32
#include <string>
#include <string_view>

namespace wl::base {

// Invalid UTF-8 becomes U+FFFD, as the system's own conversion does.
std::wstring Wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

}  // namespace wl::base
#endif
