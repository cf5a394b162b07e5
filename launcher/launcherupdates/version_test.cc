/*
 * Pins the version rule through tables of texts: how two versions order, which texts are refused
 * and with which error, how a text splits into parts, and which channel it names. The error texts
 * are compared exactly, so rewording one breaks these tests.
 */
#include "launcher/launcherupdates/version.h"

#include <gtest/gtest.h>

namespace wl::launcherupdates {
namespace {

// Covers numeric against textual order (beta.2 is below beta.11), a release above its own
// pre-releases, a shorter pre-release below a longer one with the same start, and build metadata
// that doesn't count.
TEST(CompareVersions, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3", "1.2.3-beta", 1},
      {"1.2.3-alpha", "1.2.3-beta", -1},
      {"1.10.0", "1.9.0", 1},
      {"1.2.3-beta.2", "1.2.3-beta.11", -1},
      {"1.2.3-beta", "1.2.3-beta.1", -1},
      {"1.2.3-beta.1", "1.2.3-beta.x", -1},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.2.3-beta.1+a", "1.2.3-beta.1+b", 0},
      {"2.0.0", "1.99.99", 1},
      {"0.2.2", "0.2.2", 0},
      {"1.2.3-beta.x", "1.2.3-beta.X", 1},  // byte order: lower case after upper case
      {"1.2.3-alpha.9", "1.2.3-alpha.10", -1},
      // Numbers beyond 64 bits compare by their digits.
      {"1.2.99999999999999999999", "1.2.100000000000000000000", -1},
  };
  for (const auto& c : cases) {
    auto [got, err] = CompareVersions(c.a, c.b);
    EXPECT_FALSE(err) << c.a << " " << c.b << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, so each row also checks the mirrored comparison; 0
    // stays 0.
    auto [back, err2] = CompareVersions(c.b, c.a);
    EXPECT_EQ(back, -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ParseVersion, Rejects) {
  // Six characters plus 58 make 64, the longest text accepted. Build metadata counts towards the
  // limit although it is dropped, so the row with one more "a" is refused.
  std::string longest = "1.2.3+" + std::string(58, 'a');
  ASSERT_EQ(longest.size(), 64u);
  struct Case {
    std::string text;
    const char* err;
  } cases[] = {
      {"1.2.3-rc.1", "invalid prerelease channel"},
      {"1.2.3-Beta", "invalid prerelease channel"},
      {"1.2.3-1.beta", "invalid prerelease channel"},
      {"v1.2.3", "invalid release version"},
      {"01.2.3", "invalid release version"},
      {"1.2", "invalid release version"},
      {"1.2.3-beta.01", "invalid release version"},
      {"1.2.3-", "invalid release version"},
      {"1.2.3-beta..1", "invalid release version"},
      {" 1.2.3", "invalid release version"},
      {"1.2.3\n", "invalid release version"},
      {"", "invalid release version"},
      {longest + "a", "invalid release version"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    // Stops here on success, since the next line reads the error.
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Text(), c.err) << c.text;
  }
  EXPECT_TRUE(ParseVersion(longest));
}

TEST(ParseVersion, Parts) {
  // The hyphen inside "x-y" belongs to the identifier; only the first one starts the pre-release.
  auto v = ParseVersion("10.0.7-beta.2.x-y+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->core, (std::array<std::string, 3>{"10", "0", "7"}));
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"beta", "2", "x-y"}));
  v = ParseVersion("0.2.2+sha.abc");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->prerelease.empty());
}

// "1.4.0+beta" is stable because build metadata names no channel. A refused text gives "stable"
// too, so only the error tells it from a real stable version.
TEST(VersionChannel, Names) {
  struct Case {
    const char* text;
    const char* channel;
    const char* err;
  } cases[] = {
      {"0.2.2", "stable", ""},
      {"2.0.0-alpha.3", "alpha", ""},
      {"1.4.0-beta.2", "beta", ""},
      {"1.4.0+beta", "stable", ""},
      {"1.4.0-rc.1", "stable", "invalid prerelease channel"},
      {"v1.4.0", "stable", "invalid release version"},
  };
  for (const auto& c : cases) {
    auto [channel, err] = VersionChannel(c.text);
    EXPECT_EQ(channel, c.channel) << c.text;
    EXPECT_EQ(err.Text(), c.err) << c.text;
  }
}

// In the last row both sides are bad with different errors, which shows whose error is given.
TEST(CompareVersions, UnparsableSideGivesZeroAndItsError) {
  struct Case {
    const char* a;
    const char* b;
    const char* err;
  } cases[] = {
      {"v1.0.0", "1.0.0", "invalid release version"},
      {"1.0.0", "1.0.0-rc.1", "invalid prerelease channel"},
      {"1.0.0-rc.1", "v1.0.0", "invalid prerelease channel"},  // a's error first
  };
  for (const auto& c : cases) {
    auto [got, err] = CompareVersions(c.a, c.b);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(err.Text(), c.err) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace wl::launcherupdates
