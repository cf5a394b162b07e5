/*
 * Cuts, escapes, trims and compares text, and writes numbers and durations for people to read. The
 * functions that work on characters walk the text with one UTF-8 decoder and step by the length it
 * returns, or by a single byte where it finds no valid sequence, so bad input cannot stall them.
 * Quote and EscapeForLog cut first and escape afterwards, then add the marker unescaped; their
 * limit therefore counts input bytes, and the result can be longer.
 */
#include "base/text.h"

#include <cstdio>

namespace wl::base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  // The smallest code point that needs n bytes; a smaller result means an overlong form.
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence that runs past the end is invalid, so a caller must not pass a piece of text that
  // ends inside a character.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with r = 3 and gives 3 * 64 + 0x29 =
    // 0xE9.
    r = (r << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below 0x80), values past U+10FFFF (F4 90 80 80 gives
  // 0x110000) and surrogates. r has been written by then, so callers must test the length before
  // they use it.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Stricter than the test in Escape: U+200B is escaped by Quote but kept by Escape.
bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  // Line and paragraph separators, byte order mark and other format controls
  // that would hide or move text.
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  // Embeddings and overrides of text direction; the next range holds the isolates.
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2066 && r <= 0x2069) return false;
  return true;
}

}  // namespace

namespace {

// Where to cut text to at most max bytes without splitting a UTF-8 sequence.
size_t CutPoint(std::string_view text, size_t max) {
  // Needs max < text.size(), because text[end] is read; callers cut only longer text. For 61 C3 A9
  // and max 2, text[2] is a continuation byte, so end drops to 1 and only the 61 is kept.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string CutMarker(size_t whole) {
  // The cast picks an overload: where size_t is unsigned long, the call would be ambiguous without
  // it.
  return "\u2026 (cut: " + GroupDigits(static_cast<unsigned long long>(whole)) + " bytes in all)";
}

// The one escape of control characters: the log's form, or with the line
// breaks of a text of many lines kept.
std::string Escape(std::string_view s, bool keep_line_breaks) {
  std::string out;
  out.reserve(s.size());
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      // One replacement for each bad byte: a text ending in the cut sequence E2 82 gets two.
      out += "\uFFFD";
      ++i;
      continue;
    }
    // A carriage return counts only before a line feed; a lone one, which would send a terminal
    // back to the start of the line, comes out as \x0d when line breaks are kept.
    const bool line_break = r == '\n' || r == '\t' || (r == '\r' && i + 1 < s.size() && s[i + 1] == '\n');
    if ((keep_line_breaks && line_break) || (r >= 0x20 && r != 0x7F && (r < 0x80 || r > 0x9F))) {
      out.append(s.substr(i, n));
    } else if (!keep_line_breaks && r == '\n') {
      out += "\\n";
    } else if (!keep_line_breaks && r == '\r') {
      out += "\\r";
    } else if (!keep_line_breaks && r == '\t') {
      out += "\\t";
    } else {
      std::snprintf(buf, sizeof buf, r < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, CutPoint(text, max))) + CutMarker(text.size());
}

std::string Quote(std::string_view whole, size_t max) {
  const std::string_view s = whole.size() <= max ? whole : whole.substr(0, CutPoint(whole, max));
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The longest escape, \U and eight digits, takes 10 characters and the terminating null.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  if (s.size() < whole.size()) out += CutMarker(whole.size());
  out += '"';
  return out;
}

std::string EscapeForLog(std::string_view s, size_t max) {
  if (s.size() <= max) return Escape(s, /*keep_line_breaks=*/false);
  return Escape(s.substr(0, CutPoint(s, max)), /*keep_line_breaks=*/false) + CutMarker(s.size());
}

std::string EscapeControls(std::string_view s) { return Escape(s, /*keep_line_breaks=*/true); }

std::string GroupDigits(unsigned long long v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when a multiple of three digits is left: in 1234567 at i = 1
    // (six left) and i = 4 (three left). The test for i > 0 keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string GroupDigits(long long v) {
  if (v >= 0) return GroupDigits(static_cast<unsigned long long>(v));
  // Negates in unsigned arithmetic, since -v would overflow for the smallest long long.
  return "-" + GroupDigits(0ULL - static_cast<unsigned long long>(v));
}

namespace {
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// substr stops at the end of s, so a text shorter than the prefix just compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Forward only: the end of the last character that is not white space.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    bool space = n != 0 && IsUnicodeSpace(r);
    // An invalid byte counts as one character that is not white space, so it is kept at either
    // end.
    if (n == 0) n = 1;
    if (!space) {
      // begin is set once, at the first character to keep, while end moves on with each later one:
      // " a b " gives 1 and 4, so the inner blank stays.
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  // All white space: the empty view still points into s, at its end.
  if (begin == s.size()) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

bool HasUnicodeSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n != 0 && IsUnicodeSpace(r)) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string MillisecondsText(std::chrono::nanoseconds d) {
  const long long ns = d.count();
  const unsigned long long magnitude = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : ns;
  // Adding half a millisecond to the magnitude rounds halves away from zero: 1,500,000 ns gives 2
  // and -1,500,000 ns gives "-2ms". Anything under 500,000 ns either way becomes "0s", without a
  // sign.
  const unsigned long long ms = (magnitude + 500'000) / 1'000'000;
  if (ms == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  // 3,725,500 ms gives 1 hour, 62 % 60 = 2 minutes and 3725 % 60 = 5 seconds, written "1h2m5.5s".
  const unsigned long long hours = ms / 3'600'000, minutes = ms / 60'000 % 60, seconds = ms / 1000 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (unsigned long long fraction = ms % 1000; fraction != 0) {
    // The padding keeps the place value: 1050 ms leaves 50, written "050" and trimmed to "05", so
    // "1.05s". The trimming ends because a fraction other than 0 has a digit other than 0.
    std::string digits = fmt::format("{:03}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace wl::base
