/*
 * Pulls typed members out of parsed JSON and remembers only the first type mismatch, so a caller
 * can read a whole record and ask Err once at the end. Lookups pass through Member, which makes
 * null look like absent; the list and map readers reach it by way of Array and Object. A mismatch
 * does not stop later reads.
 */
#include "launcher/docker/fieldreader.h"

#include <fmt/format.h>

namespace wl::docker {
namespace {

// The article is part of each phrase because Mismatch puts it straight into a sentence. Integers
// and floats have separate type tags and share the default.
const char* KindOf(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::object:
      return "an object";
    case base::Json::value_t::array:
      return "a list";
    case base::Json::value_t::string:
      return "a text";
    case base::Json::value_t::boolean:
      return "a boolean";
    case base::Json::value_t::binary:
      return "binary data";
    default:
      return "a number";
  }
}

}  // namespace

const base::Json* FieldReader::Member(const base::Json& obj, std::string_view key) {
  const base::Json* m = base::FindKeyCaseInsensitive(obj, key);
  return m && !m->is_null() ? m : nullptr;
}

void FieldReader::Mismatch(const base::Json& value, std::string_view want, std::string_view where) {
  // An empty first_ means no error, so later mismatches are dropped. Text on {"Name": 5} with
  // where "Name" records "cannot read Name: a number is not a text".
  if (first_.empty()) first_ = fmt::format("cannot read {}: {} is not {}", where, KindOf(value), want);
}

void FieldReader::Text(const base::Json& obj, std::string_view key, std::string* out, std::string_view where) {
  const base::Json* m = Member(obj, key);
  if (!m) return;
  if (!m->is_string()) return Mismatch(*m, "a text", where);
  *out = m->get_ref<const std::string&>();
}

void FieldReader::Flag(const base::Json& obj, std::string_view key, bool* out, std::string_view where) {
  const base::Json* m = Member(obj, key);
  if (!m) return;
  if (!m->is_boolean()) return Mismatch(*m, "a boolean", where);
  *out = m->get<bool>();
}

void FieldReader::Texts(const base::Json& obj, std::string_view key, std::vector<std::string>* out,
                        std::string_view where) {
  const base::Json* m = Array(obj, key, where);
  if (!m) return;
  // Cleared only once the member is known to be a list: [] empties out, while an absent, null or
  // mistyped member leaves it alone.
  out->clear();
  for (const base::Json& item : *m) {
    if (item.is_null()) {
      // A null item keeps its place as an empty text, so later items do not shift.
      out->emplace_back();
    } else if (item.is_string()) {
      out->push_back(item.get_ref<const std::string&>());
    } else {
      // Stops at the first bad item with the earlier ones already stored: ["a", 1, "b"] leaves out
      // holding just "a".
      return Mismatch(item, "a text", where);
    }
  }
}

void FieldReader::TextMap(const base::Json& obj, std::string_view key, std::map<std::string, std::string>* out,
                          std::string_view where) {
  const base::Json* m = Object(obj, key, where);
  if (!m) return;
  // The member replaces the old entries rather than merging with them.
  out->clear();
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->is_null()) {
      (*out)[it.key()] = "";
    } else if (it->is_string()) {
      (*out)[it.key()] = it->get_ref<const std::string&>();
    } else {
      return Mismatch(*it, "a text", where);
    }
  }
}

// nullptr stands for absent, null and mistyped alike; only the last records an error.
const base::Json* FieldReader::Object(const base::Json& obj, std::string_view key, std::string_view where) {
  const base::Json* m = Member(obj, key);
  if (!m) return nullptr;
  if (!m->is_object()) {
    Mismatch(*m, "an object", where);
    return nullptr;
  }
  return m;
}

const base::Json* FieldReader::Array(const base::Json& obj, std::string_view key, std::string_view where) {
  const base::Json* m = Member(obj, key);
  if (!m) return nullptr;
  if (!m->is_array()) {
    Mismatch(*m, "a list", where);
    return nullptr;
  }
  return m;
}

base::Error FieldReader::Err() const { return first_.empty() ? base::Error() : base::New(first_); }

}  // namespace wl::docker
