// Texts that Windows reads back: one command-line argument (the Run and
// RunOnce entries are command lines) and a PowerShell single-quoted literal.
#pragma once

#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/errors.h"

namespace wl::windowssetup {

// One command-line argument, as Windows reads it back.
using base::WindowsArgEscape;

// A PowerShell single-quoted literal. PowerShell ends such a literal at any
// of the four single quotation marks U+2018 to U+201B as well as at the ASCII
// apostrophe, so each of the five is doubled (a user name such as "O’Brien"
// in a path cannot end the literal and continue the script).
std::string PsSetupQuote(std::string_view text);

// The run-once entry's data: the launcher's program escaped as one argument,
// then " --resume-setup". Too long for a run-once entry (over 260 bytes):
// "the Launcher path is too long to resume setup after a restart; install
// Launcher in its default location".
base::Result<std::string> ResumeCommand(std::string_view program);

}  // namespace wl::windowssetup
