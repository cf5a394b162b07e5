/*
 * Reads typed members out of a parsed document without throwing on a wrong type. A typed read
 * passes through Typed, which finds the member with Member and tests it with IsKind; only then
 * does Take copy the value out, so the library's own type checks cannot fail. The calls that
 * return a value start from zero and hand over to the matching Read overload. Failures meet in
 * first_, which is never cleared: reads after a mismatch still work, and one call of Err after the
 * last read covers them all.
 */
#include "base/json_reader.h"

#include <fmt/format.h>

#include <limits>

namespace wl::base {
namespace {

template <class J>
bool IsKind(const J& v, JsonKind kind) {
  switch (kind) {
    case JsonKind::kText:
      return v.is_string();
    case JsonKind::kInteger:
      // The parser stores a literal without a minus sign as unsigned, and is_number_integer is
      // true for both forms, so the upper bound needs its own test: 9223372036854775807 passes and
      // 9223372036854775808 does not.
      return v.is_number_integer() &&
             (!v.is_number_unsigned() ||
              v.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    case JsonKind::kNumber:
      return v.is_number();
    case JsonKind::kBool:
      return v.is_boolean();
    case JsonKind::kObject:
      return v.is_object();
    case JsonKind::kArray:
      return v.is_array();
  }
  // Reached only by a kind outside the enumerators; such a request matches no value.
  return false;
}

// The value of a member known to be of its kind.
template <class J>
void Take(const J& v, std::string* out) {
  *out = v.template get_ref<const std::string&>();
}
// The conversion is a plain cast, so an unsigned value above the signed range would wrap; IsKind
// has to refuse it first.
template <class J>
void Take(const J& v, int64_t* out) {
  *out = v.template get<int64_t>();
}
// Integers are accepted too, and those beyond 2^53 may be rounded to the nearest double.
template <class J>
void Take(const J& v, double* out) {
  *out = v.template get<double>();
}
template <class J>
void Take(const J& v, bool* out) {
  *out = v.template get<bool>();
}

}  // namespace

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kText:
      return "a text";
    case JsonKind::kInteger:
      return "a 64-bit integer";
    case JsonKind::kNumber:
      return "a number";
    case JsonKind::kBool:
      return "a boolean";
    case JsonKind::kObject:
      return "an object";
    case JsonKind::kArray:
      return "a list";
  }
  return "a value";
}

std::string_view JsonValueName(nlohmann::json::value_t type) {
  switch (type) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::binary:
      return "binary data";
    // The signed, unsigned and floating types share one word, so 1.5 read as an integer gives "a
    // number is not a 64-bit integer".
    default:
      return "a number";
  }
}

std::string CannotReadWording(const JsonMismatch& m) {
  // Typed never reports null, because Member hides it. A null found here comes from RequiredInt or
  // from a caller's own call of Mismatch.
  if (m.found == nlohmann::json::value_t::null) return fmt::format("cannot read {}: it is missing", m.path);
  return fmt::format("cannot read {}: {} is not {}", m.path, JsonValueName(m.found), JsonKindName(m.wanted));
}

template <class J>
const J* BasicJsonReader<J>::Member(const J& obj, std::string_view key) const {
  const J* m = nullptr;
  if (keys_ == JsonKeys::kExact) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    if (it != obj.end()) m = &*it;
  } else {
    // An exact key wins even when its value is null: with {"ID":5,"id":null}, asking for "id" ends
    // as nullptr below and does not fall back to "ID".
    m = FindKeyCaseInsensitive(obj, key);
  }
  // Null becomes absent here, in one place, so the typed reads need no null check of their own.
  return m && !m->is_null() ? m : nullptr;
}

template <class J>
void BasicJsonReader<J>::Mismatch(const J& value, JsonKind wanted, std::string_view path) {
  // The path is copied, so the caller's view need not outlive the call, and the type is taken from
  // the value now, so the document may go before Err is called.
  if (!first_) first_ = JsonMismatch{std::string(path), wanted, value.type()};
}

template <class J>
const J* BasicJsonReader<J>::Typed(const J& obj, std::string_view key, JsonKind wanted, std::string_view path) {
  const J* m = Member(obj, key);
  if (m && !IsKind(*m, wanted)) {
    Mismatch(*m, wanted, path.empty() ? key : path);
    return nullptr;
  }
  return m;
}

template <class J>
std::string BasicJsonReader<J>::Text(const J& obj, std::string_view key, std::string_view path) {
  std::string out;
  Read(obj, key, &out, path);
  return out;
}

template <class J>
int64_t BasicJsonReader<J>::Int(const J& obj, std::string_view key, std::string_view path) {
  int64_t out = 0;
  Read(obj, key, &out, path);
  return out;
}

template <class J>
int64_t BasicJsonReader<J>::RequiredInt(const J& obj, std::string_view key, std::string_view path) {
  // Absence has to be caught before Int, which would take it for a plain zero. A default J is
  // null, which the wording turns into "it is missing".
  if (!Member(obj, key)) {
    Mismatch(J(), JsonKind::kInteger, path.empty() ? key : path);
    return 0;
  }
  // The member exists by now; Int looks it up again and records a mismatch if it is of another
  // kind.
  return Int(obj, key, path);
}

template <class J>
double BasicJsonReader<J>::Number(const J& obj, std::string_view key, std::string_view path) {
  double out = 0;
  Read(obj, key, &out, path);
  return out;
}

template <class J>
bool BasicJsonReader<J>::Bool(const J& obj, std::string_view key, std::string_view path) {
  bool out = false;
  Read(obj, key, &out, path);
  return out;
}

template <class J>
const J& BasicJsonReader<J>::Object(const J& obj, std::string_view key, std::string_view path) {
  // One shared empty value outlives every caller, so the returned reference is valid in either
  // case; when the member is found, it points into obj and lasts only as long as that does. Reads
  // chained on the empty object find nothing and record nothing.
  static const J empty = J::object();
  const J* m = Typed(obj, key, JsonKind::kObject, path);
  return m ? *m : empty;
}

template <class J>
const J& BasicJsonReader<J>::Array(const J& obj, std::string_view key, std::string_view path) {
  static const J empty = J::array();
  const J* m = Typed(obj, key, JsonKind::kArray, path);
  return m ? *m : empty;
}

template <class J>
void BasicJsonReader<J>::Read(const J& obj, std::string_view key, std::string* out, std::string_view path) {
  if (const J* m = Typed(obj, key, JsonKind::kText, path)) Take(*m, out);
}

template <class J>
void BasicJsonReader<J>::Read(const J& obj, std::string_view key, int64_t* out, std::string_view path) {
  if (const J* m = Typed(obj, key, JsonKind::kInteger, path)) Take(*m, out);
}

template <class J>
void BasicJsonReader<J>::Read(const J& obj, std::string_view key, double* out, std::string_view path) {
  if (const J* m = Typed(obj, key, JsonKind::kNumber, path)) Take(*m, out);
}

template <class J>
void BasicJsonReader<J>::Read(const J& obj, std::string_view key, bool* out, std::string_view path) {
  if (const J* m = Typed(obj, key, JsonKind::kBool, path)) Take(*m, out);
}

template <class J>
void BasicJsonReader<J>::Read(const J& obj, std::string_view key, std::vector<std::string>* out,
                              std::string_view path) {
  const J* m = Typed(obj, key, JsonKind::kArray, path);
  if (!m) return;
  // Cleared only once the member is known to be a list, so a failed or absent member leaves the
  // old items alone.
  out->clear();
  for (const J& item : *m) {
    std::string text;
    // A bad item ends the read but keeps those before it: ["a",1] leaves {"a"}. The mismatch
    // carries the path of the list, without the item's position.
    if (!ReadValue(item, &text, path.empty() ? key : path)) return;
    out->push_back(std::move(text));
  }
}

template <class J>
void BasicJsonReader<J>::Read(const J& obj, std::string_view key, std::map<std::string, std::string>* out,
                              std::string_view path) {
  const J* m = Typed(obj, key, JsonKind::kObject, path);
  if (!m) return;
  out->clear();
  for (auto it = m->begin(); it != m->end(); ++it) {
    std::string text;
    // Entries stored before a bad one stay. Which ones those are follows the object's iteration
    // order: sorted by key for Json, document order for OrderedJson.
    if (!ReadValue(*it, &text, path.empty() ? key : path)) return;
    (*out)[it.key()] = std::move(text);
  }
}

template <class J>
bool BasicJsonReader<J>::ReadValue(const J& value, std::string* out, std::string_view path) {
  // Success without touching out; the list and map reads pass a fresh string, which is how their
  // null entries become "".
  if (value.is_null()) return true;
  if (!value.is_string()) {
    Mismatch(value, JsonKind::kText, path);
    return false;
  }
  Take(value, out);
  return true;
}

template <class J>
Error BasicJsonReader<J>::Err() const {
  // The wording runs on each call, not when the mismatch is recorded.
  return first_ ? New(wording_(*first_)) : Error();
}

// The template bodies live in this file and the header declares these two extern, so a reader over
// another document type would not link without its own instantiation.
template class BasicJsonReader<Json>;
template class BasicJsonReader<OrderedJson>;

}  // namespace wl::base
