/*
 * Checks which decimal text parses and which cents come out of text and doubles. Halves round away
 * from zero on both sides of it, and results outside a signed 64-bit integer give nothing instead
 * of wrapping.
 */
#include "launcher/cloudprovider/decimal.h"

#include <gtest/gtest.h>

namespace wl::cloudprovider {
namespace {

TEST(DecimalTest, CentsRoundHalfAwayFromZero) {
  // At the upper edge, 92233720368547758.07 × 100 is exactly INT64_MAX, while .08 is one cent more
  // and has no result.
  struct Case {
    const char* text;
    std::optional<int64_t> cents;
  } cases[] = {
      {"4.5100000000000000", 451}, {"0.005", 1},  {"0.0049", 0},        {"7.0000000000000000", 700},
      {"1e2", 10000},              {"0.0050", 1}, {".5", 50},           {"5.", 500},
      {"+1", 100},                 {"-0", 0},     {"1E-2", 1},          {"0.125", 13},
      {"1.005", 101},              {"0.145", 15}, {"-3", -300},         {"-0.015", -2},
      {"-0.005", -1},              {"-0.0049", 0}, {"92233720368547758.07", INT64_MAX},
      {"12345678901234567890", std::nullopt}, {"92233720368547758.08", std::nullopt},
      {"0.000000001e-300", 0},
  };
  for (const auto& c : cases) {
    auto d = Decimal::Parse(c.text);
    // Stops here on refused text, as the next line dereferences the optional.
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->Cents(), c.cents) << c.text;
  }
}

TEST(DecimalTest, RejectsAnythingButPlainDecimalText) {
  for (const char* text : {"", " 1", "1 ", "n/a", "NaN", "Inf", "0x10", "1,5", "1.000,5", "1e", "e5", ".", "+",
                           "1e999999999", "1/2", "--1"}) {
    EXPECT_FALSE(Decimal::Parse(text)) << text;
  }
}

TEST(DecimalTest, FromDoubleUsesTheWrittenDigits) {
  // 1.005 is 1.00499999999999989... in binary; the written text rounds up.
  EXPECT_EQ(Decimal::FromDouble(1.005)->Cents(), 101);
  EXPECT_EQ(Decimal::FromDouble(6)->Cents(), 600);
  EXPECT_EQ(Decimal::FromDouble(0.125)->Cents(), 13);
  // 1e30 parses, but its 1e32 cents do not fit in 64 bits.
  EXPECT_EQ(Decimal::FromDouble(1e30)->Cents(), std::nullopt);
}

}  // namespace
}  // namespace wl::cloudprovider
