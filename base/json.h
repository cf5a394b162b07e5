// JSON helpers over nlohmann-json. Outside text may hold invalid UTF-8, so
// every dump goes through Dump, which replaces such bytes instead of throwing.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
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

// The deepest nesting of arrays and objects that Parse takes. Copying,
// comparing and dumping a document recurse once per level, so a deeper one
// from outside would overflow the stack; no peer sends more than a few levels.
inline constexpr int kMaxJsonDepth = 64;

// Why a document did not parse. byte() is where a syntax error was found,
// counted from 1; 0 for a document nested deeper than kMaxJsonDepth.
class JsonParseError final : public ErrorNode {
 public:
  JsonParseError(std::string text, size_t byte) : text_(std::move(text)), byte_(byte) {}
  std::string Text() const override { return text_; }
  size_t byte() const { return byte_; }

 private:
  std::string text_;
  size_t byte_;
};

// Parses a whole document, the one way every JSON text is read: the error (a
// JsonParseError) names the parser's complaint, or says that the document
// nests more than kMaxJsonDepth levels, which is found while parsing, before
// anything that deep is built. Both take time linear in the document's size
// (times a logarithm for Json's sorted objects), whatever the number of
// members at any depth: ParseOrdered builds its objects itself, since the
// ordered type's own parser finds each key by a walk through those before it.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// Whether to keep a member of the document's top-level object, by its key.
using JsonMemberFilter = std::function<bool(std::string_view key)>;
// The same, building only the top-level members that keep takes; the others
// are checked as JSON and dropped while parsing, so that a reader of a few
// members of a document from outside does not keep the rest in memory.
Result<OrderedJson> ParseOrdered(std::string_view text, const JsonMemberFilter& keep);

// The member of obj whose key equals key without regard to ASCII case, or
// nullptr (also when obj is not an object). With several matches, the first.
const Json* FindKeyCaseInsensitive(const Json& obj, std::string_view key);
const OrderedJson* FindKeyCaseInsensitive(const OrderedJson& obj, std::string_view key);

}  // namespace wl::base
