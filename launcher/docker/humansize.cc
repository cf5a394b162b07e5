#include "launcher/docker/humansize.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/text.h"

namespace wl::docker {

base::Result<int64_t> ParseHumanSize(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, double>, 6> kUnits = {
      {{"B", 1}, {"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}, {"PB", 1e15}}};
  std::string_view s = base::TrimSpace(text);
  size_t end = s.find_last_of("0123456789.");
  if (end == std::string_view::npos) return base::Fail("unreadable size " + base::Quote(text));
  std::string_view number = s.substr(0, end + 1);
  // from_chars reads the "C" locale's form whatever the process's locale,
  // but takes no plus sign; the whole number must be used ("1.2.3" is none).
  std::string_view digits = base::HasPrefix(number, "+") ? number.substr(1) : number;
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '+' || ec != std::errc() || ptr != digits.data() + digits.size() ||
      !std::isfinite(value)) {
    return base::Fail("unreadable size " + base::Quote(text));
  }
  std::string unit(base::TrimSpace(s.substr(end + 1)));
  for (char& c : unit) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  for (const auto& [name, factor] : kUnits) {
    if (unit != name) continue;
    double bytes = std::round(value * factor);
    // Beyond what a signed 64-bit count holds.
    if (!(bytes > -9.2e18 && bytes < 9.2e18)) return base::Fail("unreadable size " + base::Quote(text));
    return static_cast<int64_t>(bytes);
  }
  return base::Fail("unknown size unit in " + base::Quote(text));
}

}  // namespace wl::docker
