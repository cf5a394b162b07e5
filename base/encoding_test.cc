#include "base/encoding.h"

#include <gtest/gtest.h>

#include <set>

namespace wl::base {
namespace {

TEST(Base64, RoundTripsAndRefusesJunk) {
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\xff\x00\xfe", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_FALSE(Base64Decode("Zm9"));
  EXPECT_FALSE(Base64Decode("Zm9v!!=="));
  EXPECT_FALSE(Base64Decode("Z=9v"));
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
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace wl::base
