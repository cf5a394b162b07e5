// Reading what wsl.exe (and the other Windows programs of the setup) print.
// wsl.exe writes UTF-16 little-endian, with or without a byte-order mark,
// unless its environment asks for UTF-8; the other programs write the
// console's code page. Its texts are in the user's language, so the answers
// are read from the error codes and switches that every language keeps.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::windowssetup {

// Program output as text: bytes that begin with the UTF-16LE byte-order mark
// (FF FE) or hold a zero byte are read as UTF-16LE (an odd last byte dropped,
// the mark removed, a lone surrogate becoming U+FFFD); any other bytes stay
// as they are. Surrounding white space is removed.
std::string WslOutput(std::string_view bytes);

// One wsl.exe run with one argument, as the probe needs it.
struct WslRun {
  std::string output;  // read by WslOutput
  // The exit status; -1 when the system gave none. Meaningful without error.
  int exit_code = 0;
  // The run failed: it could not start, or its time limit ran out
  // (base::Is(error, base::DeadlineExceeded())).
  base::Error error;
};
using WslRunner = std::function<WslRun(std::string_view argument)>;

// Whether WSL is present: runs "--version", then "--status". Output that
// names a missing component (WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED,
// WSL_E_WSL_NOT_INSTALLED, 0x8007019e, "--no-distribution"; for "--version"
// also "--install", the help of an older wsl.exe) means not present, also
// when the run ran out of time; any other failed run is the error. A non-zero
// exit passes only for WSL without a Linux distribution
// (WSL_E_DEFAULT_DISTRO_NOT_FOUND); otherwise "wsl <argument> failed (<code>):
// <output>".
base::Result<bool> CheckWSL(const WslRunner& run);

// Whether the version on the first line of "wsl --version" is older than
// 2.1.5: the first three dot-separated numbers (a fourth may follow). No
// version there: "Windows did not report its Linux support version".
base::Result<bool> WslNeedsUpdate(std::string_view version_output);

}  // namespace wl::windowssetup
