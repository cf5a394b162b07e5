// The server image's version rule. Its text is the launcher's own (semantic
// versions of at most 64 characters whose first pre-release identifier is the
// channel), so the one implementation in launcherupdates serves both; the
// names here let this package read as its own rule.
#pragma once

#include <string>

#include "launcher/launcherupdates/version.h"

namespace wl::headlessreleases {

using launcherupdates::CompareVersion;
using launcherupdates::ParseVersion;
using launcherupdates::Version;

// "stable" for a version without pre-release, else its first identifier.
inline std::string ChannelOf(const Version& v) { return v.prerelease.empty() ? "stable" : v.prerelease.front(); }

}  // namespace wl::headlessreleases
