/*
 * Parses version texts and ranks them. ParseVersion is the gate: its pattern admits only numbers
 * without leading zeros and identifiers that are not empty, and the comparison code relies on both
 * without checking again. The two functions that take texts parse first and hand a parse error on
 * unchanged.
 */
#include "base/version.h"

#include <re2/re2.h>

#include <algorithm>

namespace wl::base {
namespace {

constexpr size_t kMaxVersionLength = 64;

// Built at first use and never freed, so no destructor runs at exit. Build metadata has no
// capturing group, which is how it gets dropped.
const RE2& VersionPattern() {
  static const RE2* re = new RE2(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((?:-((?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?)"
      R"((?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  return *re;
}

bool IsNumeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int sign(int v) { return (v > 0) - (v < 0); }

// Digit texts without leading zeros: the shorter is smaller.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length, byte order is numeric order. compare may return any int, so sign reduces it
  // to -1, 0 or 1.
  return sign(a.compare(b));
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  bool an = IsNumeric(a), bn = IsNumeric(b);
  if (an && bn) return CompareNumbers(a, b);
  if (an != bn) return an ? -1 : 1;
  return sign(a.compare(b));
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  // The length goes first, so an overlong text never reaches the matcher.
  if (text.size() > kMaxVersionLength) return Fail("invalid release version");
  Version v;
  std::string pre;
  if (!RE2::FullMatch(text, VersionPattern(), &v.core[0], &v.core[1], &v.core[2], &pre)) {
    return Fail("invalid release version");
  }
  if (!pre.empty()) {
    size_t start = 0;
    for (;;) {
      size_t dot = pre.find('.', start);
      // For "beta.2" this takes 0 to 4, then from 5; at the last identifier dot is npos and substr
      // stops at the end.
      v.prerelease.push_back(pre.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (v.prerelease[0] != "alpha" && v.prerelease[0] != "beta") return Fail("invalid prerelease channel");
  }
  return v;
}

int CompareVersion(const Version& a, const Version& b) {
  for (size_t i = 0; i < a.core.size(); ++i) {
    if (int c = CompareNumbers(a.core[i], b.core[i])) return c;
  }
  // With equal cores, a release ranks above its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifiers(a.prerelease[i], b.prerelease[i])) return c;
  }
  // All shared identifiers are equal, so the longer list is higher: "beta" is below "beta.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

Result<std::string> VersionChannel(std::string_view text) {
  Result<Version> v = ParseVersion(text);
  if (!v) return Fail(v.error());
  return v->Channel();
}

Result<int> CompareVersions(std::string_view a, std::string_view b) {
  Result<Version> va = ParseVersion(a);
  if (!va) return Fail(va.error());
  Result<Version> vb = ParseVersion(b);
  if (!vb) return Fail(vb.error());
  return CompareVersion(*va, *vb);
}

}  // namespace wl::base
