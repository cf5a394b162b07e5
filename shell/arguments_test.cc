/*
 * Tests that turn a call's body into JSON arguments. One table takes bodies with surrogate escapes
 * through ParseArguments and compares the first argument as UTF-8, and two checks call
 * ReplaceLoneSurrogates directly for text it must leave alone. The second table pairs each body
 * with the exact error text, or with an empty string where an empty array is expected.
 */
#include "shell/arguments.h"

#include <gtest/gtest.h>

namespace wl::shell {
namespace {

TEST(ArgumentsTest, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string what, body;
    // The wanted text for "lone low" is written as two adjacent literals, because a \x escape
    // takes every hex digit after it and would swallow the "b".
    std::string want;  // the first argument, as UTF-8
  };
  const std::vector<Case> cases = {
      {"lone high at the end", R"(["a\ud83d"])", "a\xef\xbf\xbd"},
      {"lone high before text", R"(["\ud83dx"])", "\xef\xbf\xbdx"},
      {"lone low", R"(["\ude00b"])", "\xef\xbf\xbd" "b"},
      {"upper-case digits", R"(["\uD83D"])", "\xef\xbf\xbd"},
      {"high before another high", R"(["\ud83d\ud83d\ude00"])", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"reversed pair", R"(["\ude00\ud83d"])", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a whole pair stays", R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},
      {"an escaped backslash is no escape", R"(["\\ud83d"])", "\\ud83d"},
      {"after an escaped quote", R"(["\"\ud83d"])", "\"\xef\xbf\xbd"},
      {"other escapes", R"(["\u00e9\n\t\/"])", "\xc3\xa9\n\t/"},
  };
  for (const Case& c : cases) {
    base::Result<base::Json> args = ParseArguments(c.body);
    ASSERT_TRUE(args) << c.what << ": " << args.error().Text();
    EXPECT_EQ((*args)[0], c.want) << c.what;
  }
  // Outside strings nothing changes, so a malformed text stays malformed.
  EXPECT_EQ(ReplaceLoneSurrogates(R"([\ud83d, "x"])"), R"([\ud83d, "x"])");
  // Two digits and a quote are not four hex digits, so the escape is copied as it stands and left
  // for the parser to refuse.
  EXPECT_EQ(ReplaceLoneSurrogates(R"(["\ud8"])"), R"(["\ud8"])");
}

TEST(ArgumentsTest, EachFaultOfTheBodyHasItsOwnText) {
  struct Case {
    std::string body;
    std::string error;  // empty: taken
  };
  // Byte positions count from 1. "[1," is three bytes long and fails at 4, just past its end; the
  // short escape fails at 7, the quote found where a third digit should be.
  const std::vector<Case> cases = {
      {"", ""},
      {"  \n", ""},
      {"[]", ""},
      {"[1,", "the arguments are not valid JSON (at byte 4)"},
      {"[\"\\ud8\"]", "the arguments are not valid JSON (at byte 7)"},
      {"[\"\xff\"]", "the arguments are not valid JSON (at byte 3)"},
      {"{\"a\":1}", "the arguments are not a JSON array"},
      {"\"x\"", "the arguments are not a JSON array"},
      // A page's call nested deep enough to overflow the stack when copied.
      {std::string(100000, '[') + std::string(100000, ']'),
       "the arguments are not valid JSON: the JSON document nests more than 64 levels deep"},
  };
  for (const Case& c : cases) {
    base::Result<base::Json> args = ParseArguments(c.body);
    if (c.error.empty()) {
      // Only the first 80 bytes are printed, since the nested body is 200,000 bytes long.
      ASSERT_TRUE(args) << c.body.substr(0, 80);
      EXPECT_EQ(*args, base::Json::array());
    } else {
      ASSERT_FALSE(args) << c.body.substr(0, 80);
      EXPECT_EQ(args.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace wl::shell
