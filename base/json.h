// JSON helpers over nlohmann-json. Outside text may hold invalid UTF-8, so
// every dump goes through Dump, which replaces such bytes instead of throwing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 becomes U+FFFD.
std::string Dump(const Json& j);
std::string Dump(const OrderedJson& j);
// Indented by `indent` blanks per level, for files people read.
std::string DumpIndented(const OrderedJson& j, int indent);

// Parses a whole document; the error names the parser's complaint.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// The member of obj whose key equals key without regard to ASCII case, or
// nullptr (also when obj is not an object). With several matches, the first.
const Json* FindKeyCaseInsensitive(const Json& obj, std::string_view key);
const OrderedJson* FindKeyCaseInsensitive(const OrderedJson& obj, std::string_view key);

}  // namespace wl::base
