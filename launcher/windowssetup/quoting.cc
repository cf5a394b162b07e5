/*
 * Writes paths into text that PowerShell or Windows parses again, in a form that reads back
 * unchanged.
 */
#include "launcher/windowssetup/quoting.h"

#include <array>

namespace wl::windowssetup {
namespace {

// Windows ignores a run-once entry longer than this.
constexpr size_t kMaxResumeCommand = 260;

}  // namespace

std::string PsSetupQuote(std::string_view text) {
  // U+2018 to U+201B in UTF-8: E2 80 98 to E2 80 9B.
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    // The length is tested before the later bytes are read, so a sequence cut off at the end is
    // copied as it stands.
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string_view mark = text.substr(i, 3);
      out.append(mark).append(mark);
      // These two and the loop's own step pass the mark's three bytes.
      i += 2;
      continue;
    }
    out += text[i];
  }
  out += '\'';
  return out;
}

base::Result<std::string> ResumeCommand(std::string_view program) {
  std::string data = WindowsArgEscape(program) + " --resume-setup";
  // Measured after escaping: the suffix takes 15 bytes, which leaves 245 for the escaped path,
  // quotes included.
  if (data.size() > kMaxResumeCommand) {
    return base::Fail(
        "the Launcher path is too long to resume setup after a restart; install Launcher in its default location");
  }
  return data;
}

}  // namespace wl::windowssetup
