/*
 * Pins the encoders to exact strings, and the random text, whose value cannot be predicted, to its
 * length, alphabet and lack of repeats.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <set>

namespace wl::base {
namespace {

TEST(Base64, RoundTripsAndRefusesJunk) {
  // Lengths 0 to 3 cover every padding case. The last string needs its explicit length because it
  // holds a zero byte.
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\xff\x00\xfe", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // Refused in turn: a group of four cut short, characters outside the alphabet, and padding
  // before the end.
  EXPECT_FALSE(Base64Decode("Zm9"));
  EXPECT_FALSE(Base64Decode("Zm9v!!=="));
  EXPECT_FALSE(Base64Decode("Z=9v"));
}

TEST(PercentEncode, KeepsUnreservedAndTheCallersBytes) {
  struct Case {
    std::string in, keep, path_or_segment, form;
  } cases[] = {
      {"", "", "", ""},
      {"AZaz09-._~", "", "AZaz09-._~", "AZaz09-._~"},
      {"a b/..%", "", "a%20b%2F..%25", "a+b%2F..%25"},
      {"/home/ann/My Files/é", "/", "/home/ann/My%20Files/%C3%A9", "%2Fhome%2Fann%2FMy+Files%2F%C3%A9"},
      {"1.2.3-beta+x&y=z?#", "", "1.2.3-beta%2Bx%26y%3Dz%3F%23", "1.2.3-beta%2Bx%26y%3Dz%3F%23"},
      {std::string("\0\n\x7f\xff", 4), "", "%00%0A%7F%FF", "%00%0A%7F%FF"},
      // A kept byte is kept only where the caller says so.
      {"a/b c", "/ ", "a/b c", "a%2Fb+c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.keep), c.path_or_segment) << c.in;
    EXPECT_EQ(FormEncode(c.in), c.form) << c.in;
  }
}

TEST(RandomBase32, AlphabetLengthAndSpread) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = RandomBase32(26);
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 26u);
    for (char c : *id) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << *id;
    seen.insert(*id);
  }
  // 26 characters of 5 bits each make 130 bits, so a repeat within 100 draws means a broken
  // source, not chance.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace wl::base
