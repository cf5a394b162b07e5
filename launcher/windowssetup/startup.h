// The current user's sign-in entries that the setup writes: the run-once
// entry that resumes the setup after a restart, and the entry that starts
// Docker Desktop at sign-in. Both are string values whose data is a command
// line.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "system/registry/registry.h"

namespace wl::windowssetup {

inline constexpr std::string_view kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::string_view kResumeValue = "WintropeSetup";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kDockerValue = "WintropeDocker";

// On: the string value name of key (made when missing) under the current
// user holds data. Off: the value is gone; a key or value that was not there
// counts as removed.
base::Error SetSetupStartupValue(registry::Registry& reg, std::string_view key, std::string_view name,
                                 std::string_view data, bool on);

}  // namespace wl::windowssetup
