// The version rule of the launcher and of the server image it installs:
// semantic versions (2.0.0) of at most 64 characters whose first pre-release
// identifier names the release channel ("alpha", "beta"; none for
// "stable"), ordered by semantic-version precedence. Numbers stay digit
// texts, so no version is too large to compare.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace wl::base {

struct Version {
  std::array<std::string, 3> core;      // major, minor, patch
  std::vector<std::string> prerelease;  // empty for a release; build metadata is dropped

  // "stable" for a release, else the first pre-release identifier.
  std::string Channel() const { return prerelease.empty() ? "stable" : prerelease.front(); }
};

// Errors: "invalid release version", "invalid prerelease channel".
Result<Version> ParseVersion(std::string_view text);

// -1, 0 or 1: the precedence of a relative to b.
int CompareVersion(const Version& a, const Version& b);

// The channel of a version text; the parse error when it does not parse.
Result<std::string> VersionChannel(std::string_view text);

// -1 when a is lower, 0 when equal, 1 when higher; the parse error of the
// side that does not parse, a's first.
Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace wl::base
