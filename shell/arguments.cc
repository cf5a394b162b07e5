#include "shell/arguments.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"

namespace wl::shell {
namespace {

// The code unit of the four hexadecimal digits at text[at], if there are four.
std::optional<unsigned> Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

bool IsHigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code unit of the escape "\uXXXX" at text[at], if one is there.
std::optional<unsigned> UnitEscapeAt(std::string_view text, size_t at) {
  if (at + 2 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return Hex4(text, at + 2);
}

}  // namespace

std::string ReplaceLoneSurrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\') {
      out += c;
      ++i;
      continue;
    }
    std::optional<unsigned> unit = UnitEscapeAt(json, i);
    if (unit && IsHigh(*unit)) {
      std::optional<unsigned> next = UnitEscapeAt(json, i + 6);
      if (next && IsLow(*next)) {
        out.append(json.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    if (unit && IsLow(*unit)) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    // Any other escape, including an escaped quote or backslash, is copied
    // whole, so that its second character is not read as a new start.
    out.append(json.substr(i, 2));
    i += 2;
  }
  return out;
}

base::Result<base::Json> ParseArguments(std::string_view body) {
  if (base::TrimSpace(body).empty()) return base::Json::array();
  std::string text = ReplaceLoneSurrogates(body);
  base::Result<base::Json> args = base::Parse(text);
  if (!args) {
    const auto* e = base::As<base::JsonParseError>(args.error());
    if (e && e->byte() > 0) return base::Fail(fmt::format("the arguments are not valid JSON (at byte {})", e->byte()));
    return base::Fail(base::Wrap(args.error(), "the arguments are not valid JSON"));
  }
  if (!args->is_array()) return base::Fail("the arguments are not a JSON array");
  return args;
}

}  // namespace wl::shell
