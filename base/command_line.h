// Windows command lines, which are one text that the started program splits
// into its arguments again.
#pragma once

#include <string>
#include <string_view>

namespace wl::base {

// One argument as the C runtime's command-line parser (CommandLineToArgvW)
// reads it back: text without blanks, tabs, line breaks or double quotes
// stays as it is; an empty text is ""; otherwise the text is enclosed in
// double quotes, each double quote preceded by a backslash, and backslashes
// doubled where they come before a double quote, the closing one included
// ("C:\dir with space\" ends in four backslashes and a quote, not three).
std::string WindowsArgEscape(std::string_view arg);

}  // namespace wl::base
