/*
 * Runs ParseHumanSize over two tables, one pairing texts with byte counts and one pairing texts
 * with the exact error message.
 */
#include "launcher/docker/humansize.h"

#include <gtest/gtest.h>

namespace wl::docker {
namespace {

TEST(ParseHumanSize, ReadsDockersSizes) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // "0.5B" and "-1.5B" pin rounding half away from zero, to 1 and -2. In "1.5e3B" the last digit
  // is the 3, so the exponent belongs to the number.
  const Case cases[] = {
      {"1.5GB", 1500000000},
      {"0B", 0},
      {"12 kb", 12000},
      {"0.5B", 1},
      {"1.98MB", 1980000},
      {" 7.3kB ", 7300},
      {"2TB", 2000000000000},
      {"1PB", 1000000000000000},
      {"1.5e3B", 1500},
      {"5.MB", 5000000},
      {"+3B", 3},
      {"-1.5B", -2},
  };
  for (const Case& c : cases) {
    base::Result<int64_t> got = ParseHumanSize(c.text);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseHumanSize, RefusesWhatItCannotRead) {
  struct Case {
    std::string text, error;
  };
  // "7" has a readable number but an empty unit, so it fails as a unit, not as a size. The "\xff"
  // literal is split because a following B would be taken as another hex digit.
  const Case cases[] = {
      {"2.5KiB", R"(unknown size unit in "2.5KiB")"},
      {"7", R"(unknown size unit in "7")"},
      {"3 bytes", R"(unknown size unit in "3 bytes")"},
      {"N/A", R"(unreadable size "N/A")"},
      {"", R"(unreadable size "")"},
      {"MB", R"(unreadable size "MB")"},
      {"1.2.3MB", R"(unreadable size "1.2.3MB")"},
      {".B", R"(unreadable size ".B")"},
      {"x1B", R"(unreadable size "x1B")"},
      {"++1B", R"(unreadable size "++1B")"},
      {"99999999PB", R"(unreadable size "99999999PB")"},
      {"1\xff"
       "B",
       R"(unknown size unit in "1\xffB")"},
  };
  for (const Case& c : cases) {
    base::Result<int64_t> got = ParseHumanSize(c.text);
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace wl::docker
