// The launcher's version rule: semantic versions (2.0.0) of at most 64
// characters whose first pre-release identifier names the release channel
// ("alpha", "beta"; none for "stable"), ordered by semantic-version
// precedence. Numbers stay digit texts, so no version is too large to compare.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace wl::launcherupdates {

struct Version {
  std::array<std::string, 3> core;  // major, minor, patch
  std::vector<std::string> prerelease;  // empty for a release; build metadata is dropped
};

// Errors: "invalid release version", "invalid prerelease channel".
base::Result<Version> ParseVersion(std::string_view text);

// -1, 0 or 1: the precedence of a relative to b.
int CompareVersion(const Version& a, const Version& b);

// "stable" or the first pre-release identifier. A version that does not parse
// gives "stable" with the parse error; callers check the error.
std::pair<std::string, base::Error> VersionChannel(std::string_view text);

// -1 when a is lower, 0 when equal, 1 when higher. When either side does not
// parse: 0 with that side's error (a's first).
std::pair<int, base::Error> CompareVersions(std::string_view a, std::string_view b);

}  // namespace wl::launcherupdates
