/*
 * Quotes an argument in one pass, counting backslashes until the next character decides how many
 * to write.
 */
#include "base/command_line.h"

namespace wl::base {

std::string WindowsArgEscape(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Two backslashes before a double quote become five: four for themselves, one for the quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace wl::base
