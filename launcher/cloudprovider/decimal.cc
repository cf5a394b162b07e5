/*
 * Keeps a number as a sign, a string of digits and a power of ten, so that 4.51 is exactly 451 ×
 * 10^-2, and turns it into whole cents. A double is first printed as its shortest round-trip text
 * and then takes the same path through Parse. Cents moves the point two places, rounds halves away
 * from zero and gives nothing when the result does not fit.
 */
#include "launcher/cloudprovider/decimal.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace wl::cloudprovider {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Far beyond any price, and small enough that digit strings stay short.
constexpr int64_t kMaxExponent = 400;
}  // namespace

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  Decimal d;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative_ = text[i++] == '-';
  std::string digits;
  size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && IsDigit(text[i])) digits += text[i++], ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) digits += text[i++], ++frac_digits;
  }
  // ".5" and "5." pass, but a lone "." or sign has no digit and is refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    size_t start = i;
    while (i < text.size() && IsDigit(text[i])) {
      exponent = exponent * 10 + (text[i++] - '0');
      // Checked after each digit, so a long exponent cannot overflow.
      if (exponent > kMaxExponent) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    if (negative_exponent) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  size_t first = digits.find_first_not_of('0');
  d.digits_ = first == std::string::npos ? "" : digits.substr(first);
  // "12.50e1" gives digits 1250 and exponent 1 - 2 = -1, which is 125.
  d.exponent_ = exponent - static_cast<int64_t>(frac_digits);
  return d;
}

std::optional<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::nullopt;
  return Parse(std::string_view(buf, end - buf));
}

std::optional<int64_t> Decimal::Cents() const {
  if (digits_.empty()) return 0;
  int64_t shift = exponent_ + 2;  // value × 100 = digits × 10^shift
  std::string whole;
  bool round_up = false;
  if (shift >= 0) {
    // An int64_t has at most 19 digits; this also bounds the zeros appended.
    if (static_cast<int64_t>(digits_.size()) + shift > 19) return std::nullopt;
    whole = digits_ + std::string(static_cast<size_t>(shift), '0');
  } else {
    int64_t keep = static_cast<int64_t>(digits_.size()) + shift;
    if (keep >= 0) {
      whole = digits_.substr(0, static_cast<size_t>(keep));
      // For 4.515, shift is -1 and keep is 3: whole is 451, and the dropped 5 makes it 452.
      round_up = digits_[static_cast<size_t>(keep)] >= '5';
    }
    // keep < 0: the first dropped digit is a leading zero, so the value is
    // below half a cent and rounds to zero.
  }
  uint64_t magnitude = 0;
  for (char c : whole) {
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(c - '0'), &magnitude))
      return std::nullopt;
  }
  if (round_up && __builtin_add_overflow(magnitude, 1u, &magnitude)) return std::nullopt;
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  int64_t cents = static_cast<int64_t>(magnitude);
  return negative_ ? -cents : cents;
}

}  // namespace wl::cloudprovider
