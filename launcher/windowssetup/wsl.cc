/*
 * Turns the raw bytes a console program printed into text, and answers from such text whether WSL
 * is present and whether its version is too old. Decoding happens in WslOutput alone: CheckWSL
 * expects its runner to hand back decoded output and searches that for markers, since the zero
 * bytes of raw UTF-16 would hide them. WslNeedsUpdate takes three numbers from the first line and
 * compares them as digit strings. The runner starts the programs; nothing here does.
 */
#include "launcher/windowssetup/wsl.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>

#include "base/text.h"
#include "fmt/format.h"

namespace wl::windowssetup {
namespace {

// Appends one code point as one to four UTF-8 bytes; 0x1F600 becomes F0 9F 98 80. Surrogates are
// not checked here, so the caller has to replace them first.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Utf16LeToUtf8(std::string_view bytes) {
  constexpr uint32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size() / 2);
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    // Going through unsigned char stops a byte of 0x80 or more from being sign-extended, which
    // would fill the upper bits of the unit.
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  return out;
}

bool SaysNotInstalled(std::string_view output, std::string_view argument) {
  constexpr std::array<std::string_view, 3> kMarkers = {"WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED",
                                                        "WSL_E_WSL_NOT_INSTALLED", "--no-distribution"};
  for (std::string_view m : kMarkers) {
    if (output.find(m) != std::string_view::npos) return true;
  }
  if (base::AsciiLower(output).find("0x8007019e") != std::string::npos) return true;
  // Counted for "--version" only, because a working WSL may mention --install in its "--status"
  // text.
  return argument == "--version" && output.find("--install") != std::string_view::npos;
}

// a < b for decimal digit strings of any length.
int CompareDecimal(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer number is the larger, so "10" beats "5"; equal lengths
  // compare as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::string WslOutput(std::string_view bytes) {
  bool bom = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  // ASCII characters in UTF-16LE carry a zero high byte, which gives the encoding away when the
  // mark is missing.
  if (!bom && bytes.find('\0') == std::string_view::npos) return std::string(base::TrimSpace(bytes));
  std::string text = Utf16LeToUtf8(bytes);
  if (base::HasPrefix(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  return std::string(base::TrimSpace(text));
}

base::Result<bool> CheckWSL(const WslRunner& run) {
  for (std::string_view argument : {std::string_view("--version"), std::string_view("--status")}) {
    WslRun r = run(argument);
    bool not_installed = SaysNotInstalled(r.output, argument);
    if (r.error) {
      // The verdict was already printed before time ran out, so it outranks the timeout, but no
      // other error.
      if (not_installed && base::Is(r.error, base::DeadlineExceeded())) return false;
      return base::Fail(r.error);
    }
    if (not_installed) return false;
    if (r.exit_code != 0 && r.output.find("WSL_E_DEFAULT_DISTRO_NOT_FOUND") == std::string::npos) {
      return base::Fail(fmt::format("wsl {} failed ({}): {}", argument, r.exit_code, r.output));
    }
  }
  return true;
}

base::Result<bool> WslNeedsUpdate(std::string_view version_output) {
  static const RE2 kVersion(R"(\b([0-9]+)\.([0-9]+)\.([0-9]+)(?:\.[0-9]+)?\b)");
  // Trimming first keeps a leading blank line from being taken for the first line.
  std::string_view text = base::TrimSpace(version_output);
  std::string_view first_line = text.substr(0, text.find('\n'));
  std::string major, minor, patch;
  if (!RE2::PartialMatch(first_line, kVersion, &major, &minor, &patch)) {
    return base::Fail("Windows did not report its Linux support version");
  }
  constexpr std::array<std::string_view, 3> kWanted = {"2", "1", "5"};
  const std::array<std::string_view, 3> found = {major, minor, patch};
  for (size_t i = 0; i < found.size(); ++i) {
    // The first differing number decides: for 2.0.14, 0 < 1 means an update and 14 is not looked
    // at.
    if (int c = CompareDecimal(found[i], kWanted[i]); c != 0) return c < 0;
  }
  return false;
}

}  // namespace wl::windowssetup
