// Exact decimal numbers for provider prices. Prices arrive as decimal text
// (or as JSON numbers whose text is what the provider meant), and cents must
// come out as the decimal rule says, which binary floating point cannot
// promise for halves such as 1.005.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wl::cloudprovider {

class Decimal {
 public:
  // Reads [+-]?(digits[.digits]|.digits)([eE][+-]?digits)? and nothing else:
  // no blanks, no "NaN", no separators.
  static std::optional<Decimal> Parse(std::string_view text);
  // The exact decimal value of a finite double's shortest round-trip text,
  // which is the text the number was written with for up to 15 digits.
  static std::optional<Decimal> FromDouble(double v);

  // value × 100, rounded half away from zero (for negative values too);
  // nothing when the result does not fit a signed 64-bit integer.
  std::optional<int64_t> Cents() const;

 private:
  bool negative_ = false;
  std::string digits_;  // without leading zeros; "" is zero
  int64_t exponent_ = 0;  // value = digits × 10^exponent
};

}  // namespace wl::cloudprovider
