/*
 * Pins down which version texts parse, what they parse into, how they rank and which error a bad
 * one gives. The tables run through both the functions that take texts and those that take a
 * parsed Version, so the two layers cannot drift apart. Error texts are compared whole, so
 * changing their wording in the parser breaks these tests.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wl::base {
namespace {

// Every pair both ways: the order must be total and antisymmetric.
TEST(CompareVersions, Precedence) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      // The chain of the semantic-versioning precedence example, pair by pair.
      {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-beta", "1.0.0-alpha.1", 1},
      {"1.0.0-beta.2", "1.0.0-beta", 1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1},
      {"1.0.0", "1.0.0-beta.11", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.2.3", "1.2.3-beta", 1},
      {"1.2.3-alpha", "1.2.3-beta", -1},
      {"1.2.3-beta", "1.2.3-beta.1", -1},
      {"1.2.3-beta.2", "1.2.3-beta.11", -1},
      {"1.2.3-alpha.9", "1.2.3-alpha.10", -1},
      // Numbers compare as whole numbers, of any size, not by their digits' bytes.
      {"1.10.0", "1.9.0", 1},
      {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.0", "1.3.0", -1},
      {"2.0.0", "1.99999999999999999999999.0", 1},
      {"1.0.100000000000000000000", "1.0.99999999999999999999", 1},
      {"1.2.99999999999999999999", "1.2.100000000000000000000", -1},
      {"1.0.0-beta.100000000000000000000", "1.0.0-beta.99999999999999999999", 1},
      // A numeric identifier is lower than any other.
      {"1.2.3-beta.1", "1.2.3-beta.x", -1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      // Others compare by bytes: upper case before lower case.
      {"1.2.3-beta.x", "1.2.3-beta.X", 1},
      {"1.0.0-beta.B", "1.0.0-beta.a", -1},
      // Equal precedence; build metadata takes no part.
      {"0.2.2", "0.2.2", 0},
      {"1.2.0", "1.2.0", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.2.0+b", "1.2.0", 0},
      {"1.0.0+build.5", "1.0.0+build.6", 0},
      {"1.2.3-beta.1+a", "1.2.3-beta.1+b", 0},
  };
  // The result is dereferenced only after ASSERT_TRUE, which ends the test at the first text that
  // does not parse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " against " + c.b);
    Result<int> got = CompareVersions(c.a, c.b);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    Result<int> back = CompareVersions(c.b, c.a);
    ASSERT_TRUE(back) << back.error().Text();
    // Negating the expected value also holds the result to exactly -1, 0 or 1; a bare difference
    // such as 2 would fail.
    EXPECT_EQ(*back, -c.want);

    // The same pair once more on parsed values, without the text wrapper.
    Result<Version> a = ParseVersion(c.a);
    Result<Version> b = ParseVersion(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(CompareVersion(*a, *b), c.want);
    EXPECT_EQ(CompareVersion(*b, *a), -c.want);
  }
}

// Two kinds of failure are told apart: a text that does not fit the pattern or the length, and a
// well-formed one whose first pre-release identifier is not a known channel. "1.2.3-1.beta" is of
// the second kind, since "beta" comes only second there.
TEST(ParseVersion, Rejects) {
  // Six characters and 58 make 64, the longest text accepted. One more "a" would still fit the
  // pattern, so that row can fail only by the length check.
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
      {"1.0.0-beta." + std::string(54, '1'), "invalid release version"},  // 65
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Text(), c.err) << c.text;
  }
  // The limit itself is allowed, so a check with >= would fail here.
  EXPECT_TRUE(ParseVersion(longest));
}

TEST(ParseVersion, Parts) {
  // Only dots split identifiers, so "x-y" stays whole, and the build part after "+" shows up in
  // neither list.
  auto v = ParseVersion("10.0.7-beta.2.x-y+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->core, (std::array<std::string, 3>{"10", "0", "7"}));
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"beta", "2", "x-y"}));
  // Without a hyphen before the "+" there is no pre-release, even though the build part contains a
  // dot.
  v = ParseVersion("0.2.2+sha.abc");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->prerelease.empty());
}

TEST(VersionChannel, Names) {
  // Eleven characters and 53 make 64, right at the limit. The long number also shows that
  // identifiers are kept as text, as it would overflow any built-in integer.
  const std::string v64 = "1.0.0-beta." + std::string(53, '1');
  ASSERT_EQ(v64.size(), 64u);
  struct Case {
    std::string text;
    const char* channel;  // or the error
  } cases[] = {
      {"0.2.2", "stable"},
      {"1.4.0", "stable"},
      {"2.0.0-alpha.3", "alpha"},
      {"1.4.0-alpha.3+x", "alpha"},
      {"1.4.0-beta.2", "beta"},
      {v64, "beta"},
      {"1.4.0+beta", "stable"},
      {"1.4.0-rc.1", "invalid prerelease channel"},
      {"v1.4.0", "invalid release version"},
  };
  for (const auto& c : cases) {
    Result<std::string> channel = VersionChannel(c.text);
    // One column serves both outcomes, because no channel name equals an error text.
    EXPECT_EQ(channel ? *channel : channel.error().Text(), c.channel) << c.text;
    Result<Version> v = ParseVersion(c.text);
    // Rows that are rejected have no Version to ask; for the others, the method must agree with
    // the function.
    if (v) {
      EXPECT_EQ(v->Channel(), c.channel) << c.text;
    }
  }
}

// In the last row both sides are bad with different errors, which is what makes the order of
// parsing visible: parsing b first would give "invalid release version".
TEST(CompareVersions, UnparsableSideGivesItsError) {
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
    Result<int> got = CompareVersions(c.a, c.b);
    ASSERT_FALSE(got) << c.a << " " << c.b;
    EXPECT_EQ(got.error().Text(), c.err) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace wl::base
