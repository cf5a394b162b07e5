// Small text helpers shared by every package: the %q quoting of log lines and
// the English message printer.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace wl::base {

// The most bytes of a value from outside that Quote and EscapeForLog write.
// Log lines and error texts take names, ids, paths and error texts, and one
// from outside may be of any length: a call with a 4 MiB id, or a status
// failure of 200 KB, must not write a line that long. Longer than any path.
inline constexpr size_t kMaxQuotedBytes = 4096;

// text itself, or when it is longer than max bytes its first max bytes (less
// the start of a UTF-8 sequence that would be split) followed by "… (cut: N
// bytes in all)", N the whole length with its digits grouped.
std::string CutText(std::string_view text, size_t max);

// Double quotes with backslash escapes, as log lines write names and paths: a
// backslash is written twice, control characters and bytes that are not UTF-8
// are escaped, printable text stays as it is. A value longer than max is cut
// as CutText cuts it, the marker inside the quotes.
std::string Quote(std::string_view s, size_t max = kMaxQuotedBytes);

// Outside text made safe for one line of the log: line breaks and tabs are
// written as \n, \r and \t, every other control character (C0, DEL and C1)
// as \x1b or \u009b, and bytes that are not UTF-8 become U+FFFD, so that the
// text can neither start a line of its own nor act on a terminal that shows
// the log. Backslashes stay as they are. A value longer than max is cut as
// CutText cuts it, before it is escaped, like Quote's.
std::string EscapeForLog(std::string_view s, size_t max = kMaxQuotedBytes);

// Outside text made safe to show and to paste into a terminal, as
// EscapeForLog makes it, except that line feeds, tabs and the carriage return
// of a CRLF stay, for texts of many lines (the support report).
std::string EscapeControls(std::string_view s);

// 1234567 -> "1,234,567".
std::string GroupDigits(long long v);
std::string GroupDigits(unsigned long long v);

struct Grouped {
  bool negative;
  unsigned long long magnitude;
};

namespace detail {
template <class T>
decltype(auto) EnglishArg(const T& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
    if constexpr (std::is_signed_v<T>) {
      long long x = v;
      return Grouped{x < 0, x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x)};
    } else {
      return Grouped{false, static_cast<unsigned long long>(v)};
    }
  } else {
    return (v);
  }
}
}  // namespace detail

// The message printer for English: formats like fmt::format, except that
// integers get English digit grouping.
template <class... Args>
std::string English(fmt::format_string<decltype(detail::EnglishArg(std::declval<Args>()))...> f, Args&&... args) {
  return fmt::format(f, detail::EnglishArg(args)...);
}

// Case folding for names that outside formats compare without regard to
// ASCII letter case (header names, hosts, JSON keys): only A-Z and a-z change,
// whatever the locale, so every other byte compares as it is.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);
// Unicode white space: the ASCII blanks and line breaks, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t r);
// s without Unicode white space at either end; bytes that are not UTF-8 are
// not white space.
std::string_view TrimUnicodeSpace(std::string_view s);
// Whether s holds a Unicode white-space character anywhere.
bool HasUnicodeSpace(std::string_view s);
// Whether s is valid UTF-8.
bool ValidUtf8(std::string_view s);

// A duration rounded to the millisecond (halves away from zero) and written
// with unit suffixes, the way log lines give elapsed times: "0s", "850ms",
// "1.5s", "1m2.5s", "1h0m0s".
std::string MillisecondsText(std::chrono::nanoseconds d);

}  // namespace wl::base

template <>
struct fmt::formatter<wl::base::Grouped> : fmt::formatter<std::string_view> {
  auto format(const wl::base::Grouped& g, format_context& ctx) const {
    std::string s = wl::base::GroupDigits(g.magnitude);
    if (g.negative) s.insert(s.begin(), '-');
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
