// The values that cross the bridge, and the records among them, each record
// described once by the list of its keys. The list gives the record's JSON
// encoding, its decoding and its TypeScript declaration, so the three cannot
// drift apart. A record is described in the header of its struct, so that
// every file that sees the struct sees the description too:
//
//   template <>
//   struct wl::shell::Record<wl::terminalsession::Output> {
//     static constexpr std::string_view kName = "Output";
//     static constexpr auto kKeys = std::tuple(
//         Key("data", &terminalsession::Output::data).Base64().NullWhenEmpty(),
//         Key("next", &terminalsession::Output::next),
//         Key("ended", &terminalsession::Output::ended));
//   };
//
// Encoding keeps the list's order (in an ordered_json) and follows each key's
// rule for an empty value: kept, left out (`key?:` in TypeScript) or null
// (`| null`). A described record converts to JSON like any other value
// (`base::Json(output)`), through ToJson. Decoding (FromJson) is tolerant
// where the page may leave things out (a missing key or null reads as the
// empty value, unknown keys are ignored) and strict about kinds: a string for
// a number, 1.9 for an integer or a value beyond the integer's range is
// refused with the place of the value ("request.port is not a string").
//
// The kinds of values: std::string (text, or bytes as standard base64), bool,
// integers, floating point, base::Json (anything), std::vector,
// std::optional (null when absent), std::map with string keys, and records.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/json.h"

namespace wl::shell {

// Specialise for each record type that crosses the bridge, as above.
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::kName;
  Record<T>::kKeys;
};

// What a key's value becomes when it is empty (an empty text or list, false,
// zero, an absent optional).
enum class WhenEmpty {
  kKept,     // written as it is
  kLeftOut,  // the key is left out; `key?:` in TypeScript
  kNull,     // null; `| null` in TypeScript
};

template <class T, class M>
struct KeyRule {
  using Member = M;

  std::string_view name;
  M T::*member;
  WhenEmpty when_empty = WhenEmpty::kKept;
  bool base64 = false;

  constexpr KeyRule OmitEmpty() const {
    KeyRule k = *this;
    k.when_empty = WhenEmpty::kLeftOut;
    return k;
  }
  constexpr KeyRule NullWhenEmpty() const {
    KeyRule k = *this;
    k.when_empty = WhenEmpty::kNull;
    return k;
  }
  // Bytes, carried as standard base64 text.
  constexpr KeyRule Base64() const
    requires std::is_same_v<M, std::string>
  {
    KeyRule k = *this;
    k.base64 = true;
    return k;
  }
};

template <class T, class M>
constexpr KeyRule<T, M> Key(std::string_view name, M T::*member) {
  return KeyRule<T, M>{name, member};
}

// The TypeScript declarations of the records that a service's methods take
// or return, by name, with what went wrong while they were described. Built
// with its service on one thread, then only read.
struct RecordField {
  std::string name;
  std::string type;
  bool optional = false;  // `name?:`
};

struct RecordDecl {
  std::type_index type;
  std::vector<RecordField> fields;
};

class RecordTable {
 public:
  // Declares T and the records it holds; returns T's TypeScript name.
  template <class T>
  std::string Declare();
  // Adds other's records and problems. A name that two types declare is a
  // problem.
  void Merge(const RecordTable& other);

  const std::map<std::string, RecordDecl, std::less<>>& records() const { return records_; }
  // Mistakes in the descriptions ("two records are named Recent"): a
  // service with any is refused at registration.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::map<std::string, RecordDecl, std::less<>> records_;
  std::vector<std::string> problems_;
};

// Where a value sits in what is decoded, for error texts: "columns",
// "request.port", "ids[2]". A child refers to its parent, so it lives no
// longer than the parent.
class Path {
 public:
  explicit Path(std::string_view root) : name_(root) {}
  Path Child(std::string_view key) const { return Path(this, key, 0, false); }
  Path Item(size_t index) const { return Path(this, {}, index, true); }
  std::string Text() const;

 private:
  Path(const Path* parent, std::string_view name, size_t index, bool is_item)
      : parent_(parent), name_(name), index_(index), is_item_(is_item) {}

  const Path* parent_ = nullptr;
  std::string_view name_;
  size_t index_ = 0;
  bool is_item_ = false;
};

// "<path> is not <want>", for example "columns is not an integer from 1 to 65,535".
base::Error NotA(const Path& at, std::string_view want);

// How each kind of value is encoded, decoded and named in TypeScript:
//   static std::string TsName(RecordTable&);
//   template <class J> static J Encode(const T&);
//   template <class J> static base::Error Decode(const J&, T& out, const Path& at);
//   static bool IsEmpty(const T&);
// A type without a codec cannot cross the bridge.
template <class T, class = void>
struct Codec;

template <class T, class J = base::Json>
J ToJson(const T& value) {
  return Codec<T>::template Encode<J>(value);
}

// Decodes a whole value; root names it in error texts.
template <class T, class J>
base::Result<T> FromJson(const J& j, std::string_view root) {
  T value{};
  if (base::Error err = Codec<T>::Decode(j, value, Path(root))) return base::Fail(err);
  return value;
}

namespace detail {

std::string IntegerRange(long long min, long long max);
std::string IntegerRange(unsigned long long max);

template <class T, class J>
std::optional<T> IntegerOf(const J& j) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.template get<uint64_t>();
    if (std::in_range<T>(u)) return static_cast<T>(u);
  } else if (j.is_number_integer()) {
    int64_t s = j.template get<int64_t>();
    if (std::in_range<T>(s)) return static_cast<T>(s);
  } else if (j.is_number_float()) {
    // A page's numbers are doubles: 1e3 is an integer, 1.9 is not. The
    // upper bound rounds to the power of two above the maximum.
    double d = j.template get<double>();
    using L = std::numeric_limits<T>;
    if (std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(L::min()) &&
        d < static_cast<double>(L::max()) + 1.0) {
      return static_cast<T>(d);
    }
  }
  return std::nullopt;
}

// Whether M has an empty value; a record has none.
template <class M>
concept HasEmpty = requires(const M& m) { Codec<M>::IsEmpty(m); };

template <class J, class T, class M>
void EncodeKey(J& j, const T& record, const KeyRule<T, M>& key) {
  const M& v = record.*key.member;
  std::string name(key.name);
  if constexpr (HasEmpty<M>) {
    if (key.when_empty != WhenEmpty::kKept && Codec<M>::IsEmpty(v)) {
      if (key.when_empty == WhenEmpty::kNull) j[name] = nullptr;
      return;
    }
  }
  if constexpr (std::is_same_v<M, std::string>) {
    if (key.base64) {
      j[name] = base::Base64Encode(v);
      return;
    }
  }
  j[name] = Codec<M>::template Encode<J>(v);
}

template <class J, class T, class M>
base::Error DecodeKey(const J& j, T& record, const KeyRule<T, M>& key, const Path& at) {
  auto it = j.find(std::string(key.name));
  if (it == j.end() || it->is_null()) return {};
  Path here = at.Child(key.name);
  if constexpr (std::is_same_v<M, std::string>) {
    if (key.base64) {
      std::optional<std::string> bytes;
      if (it->is_string()) bytes = base::Base64Decode(it->template get_ref<const std::string&>());
      if (!bytes) return NotA(here, "base64 text");
      record.*key.member = std::move(*bytes);
      return {};
    }
  }
  return Codec<M>::Decode(*it, record.*key.member, here);
}

// A list of a union needs parentheses: "(string | null)[]".
inline std::string ListOf(const std::string& inner) {
  if (inner.find(' ') != std::string::npos) return "(" + inner + ")[]";
  return inner + "[]";
}

}  // namespace detail

namespace detail {

// A value that JSON holds as it is.
template <class T>
struct PlainCodec {
  template <class J>
  static J Encode(const T& v) {
    return J(v);
  }
  static bool IsEmpty(const T& v) { return v == T{}; }
};

template <class T, class J>
base::Error TakeIf(bool fits, const J& j, T& out, const Path& at, std::string_view want) {
  if (!fits) return NotA(at, want);
  out = j.template get<T>();
  return {};
}

}  // namespace detail

template <>
struct Codec<std::string> : detail::PlainCodec<std::string> {
  static std::string TsName(RecordTable&) { return "string"; }
  template <class J>
  static base::Error Decode(const J& j, std::string& out, const Path& at) {
    return detail::TakeIf(j.is_string(), j, out, at, "a string");
  }
};

template <>
struct Codec<bool> : detail::PlainCodec<bool> {
  static std::string TsName(RecordTable&) { return "boolean"; }
  template <class J>
  static base::Error Decode(const J& j, bool& out, const Path& at) {
    return detail::TakeIf(j.is_boolean(), j, out, at, "true or false");
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> : detail::PlainCodec<T> {
  static std::string TsName(RecordTable&) { return "number"; }
  template <class J>
  static base::Error Decode(const J& j, T& out, const Path& at) {
    std::optional<T> v = detail::IntegerOf<T>(j);
    if (!v) {
      using L = std::numeric_limits<T>;
      if constexpr (std::is_signed_v<T>) return NotA(at, detail::IntegerRange(L::min(), L::max()));
      return NotA(at, detail::IntegerRange(L::max()));
    }
    out = *v;
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> : detail::PlainCodec<T> {
  static std::string TsName(RecordTable&) { return "number"; }
  template <class J>
  static base::Error Decode(const J& j, T& out, const Path& at) {
    return detail::TakeIf(j.is_number(), j, out, at, "a number");
  }
};

template <>
struct Codec<base::Json> : detail::PlainCodec<base::Json> {
  static std::string TsName(RecordTable&) { return "unknown"; }
  template <class J>
  static base::Error Decode(const J& j, base::Json& out, const Path&) {
    out = base::Json(j);
    return {};
  }
};

template <class E>
struct Codec<std::vector<E>> {
  static std::string TsName(RecordTable& t) { return detail::ListOf(Codec<E>::TsName(t)); }
  template <class J>
  static J Encode(const std::vector<E>& v) {
    J j = J::array();
    for (const auto& e : v) j.push_back(Codec<E>::template Encode<J>(e));
    return j;
  }
  template <class J>
  static base::Error Decode(const J& j, std::vector<E>& out, const Path& at) {
    if (!j.is_array()) return NotA(at, "a list");
    out.clear();
    for (size_t i = 0; i < j.size(); ++i) {
      E e{};
      if (base::Error err = Codec<E>::Decode(j[i], e, at.Item(i))) return err;
      out.push_back(std::move(e));
    }
    return {};
  }
  static bool IsEmpty(const std::vector<E>& v) { return v.empty(); }
};

template <class E>
struct Codec<std::optional<E>> {
  static std::string TsName(RecordTable& t) { return Codec<E>::TsName(t) + " | null"; }
  template <class J>
  static J Encode(const std::optional<E>& v) {
    if (!v) return J(nullptr);
    return Codec<E>::template Encode<J>(*v);
  }
  template <class J>
  static base::Error Decode(const J& j, std::optional<E>& out, const Path& at) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    E e{};
    if (base::Error err = Codec<E>::Decode(j, e, at)) return err;
    out = std::move(e);
    return {};
  }
  static bool IsEmpty(const std::optional<E>& v) { return !v.has_value(); }
};

// A shared record that is never changed (null when absent), as managers
// hand out their last-kept records.
template <class E>
struct Codec<std::shared_ptr<const E>> {
  static std::string TsName(RecordTable& t) { return Codec<E>::TsName(t) + " | null"; }
  template <class J>
  static J Encode(const std::shared_ptr<const E>& v) {
    if (!v) return J(nullptr);
    return Codec<E>::template Encode<J>(*v);
  }
  template <class J>
  static base::Error Decode(const J& j, std::shared_ptr<const E>& out, const Path& at) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    E e{};
    if (base::Error err = Codec<E>::Decode(j, e, at)) return err;
    out = std::make_shared<const E>(std::move(e));
    return {};
  }
  static bool IsEmpty(const std::shared_ptr<const E>& v) { return v == nullptr; }
};

template <class E>
struct Codec<std::map<std::string, E>> {
  static std::string TsName(RecordTable& t) { return "Record<string, " + Codec<E>::TsName(t) + ">"; }
  template <class J>
  static J Encode(const std::map<std::string, E>& v) {
    J j = J::object();
    for (const auto& [k, e] : v) j[k] = Codec<E>::template Encode<J>(e);
    return j;
  }
  template <class J>
  static base::Error Decode(const J& j, std::map<std::string, E>& out, const Path& at) {
    if (!j.is_object()) return NotA(at, "an object");
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      E e{};
      if (base::Error err = Codec<E>::Decode(it.value(), e, at.Child(it.key()))) return err;
      out.emplace(it.key(), std::move(e));
    }
    return {};
  }
  static bool IsEmpty(const std::map<std::string, E>& v) { return v.empty(); }
};

// A record has no empty value of its own: a record that may be absent is a
// std::optional of it.
template <IsRecord T>
struct Codec<T> {
  static std::string TsName(RecordTable& t) { return t.Declare<T>(); }
  template <class J>
  static J Encode(const T& v) {
    J j = J::object();
    std::apply([&](const auto&... key) { (detail::EncodeKey(j, v, key), ...); }, Record<T>::kKeys);
    return j;
  }
  template <class J>
  static base::Error Decode(const J& j, T& out, const Path& at) {
    if (!j.is_object()) return NotA(at, "an object");
    base::Error err;
    std::apply([&](const auto&... key) { ((err = err ? err : detail::DecodeKey(j, out, key, at)), ...); },
               Record<T>::kKeys);
    return err;
  }
};

template <class T>
std::string RecordTable::Declare() {
  std::string name(Record<T>::kName);
  auto it = records_.find(name);
  if (it != records_.end()) {
    if (it->second.type != std::type_index(typeid(T))) problems_.push_back("two records are named " + name);
    return name;
  }
  // Entered before its keys, so that a record that holds itself ends.
  records_.emplace(name, RecordDecl{std::type_index(typeid(T)), {}});
  std::vector<RecordField> fields;
  std::set<std::string_view> seen;
  auto declare = [&](const auto& key) {
    using M = typename std::remove_cvref_t<decltype(key)>::Member;
    if (!seen.insert(key.name).second) problems_.push_back(fmt::format("record {} lists the key {} twice", name, key.name));
    if (key.when_empty != WhenEmpty::kKept && !detail::HasEmpty<M>) {
      problems_.push_back(fmt::format("record {}: {} has no empty value; make it a std::optional", name, key.name));
    }
    RecordField f{std::string(key.name), key.base64 ? "string" : Codec<M>::TsName(*this),
                  key.when_empty == WhenEmpty::kLeftOut};
    if (key.when_empty == WhenEmpty::kNull) f.type += " | null";
    fields.push_back(std::move(f));
  };
  std::apply([&](const auto&... key) { (declare(key), ...); }, Record<T>::kKeys);
  records_.find(name)->second.fields = std::move(fields);
  return name;
}

}  // namespace wl::shell

// A described record converts to and from JSON as nlohmann's own types do.
// Reading one (`j.get<T>()`) decodes it as FromJson does and throws
// nlohmann's type_error where FromJson would fail, as nlohmann's own
// conversions do.
template <wl::shell::IsRecord T>
struct nlohmann::adl_serializer<T> {
  template <class J>
  static void to_json(J& j, const T& value) {
    j = wl::shell::Codec<T>::template Encode<J>(value);
  }
  template <class J>
  static void from_json(const J& j, T& value) {
    T decoded{};
    if (wl::base::Error err = wl::shell::Codec<T>::Decode(j, decoded, wl::shell::Path(wl::shell::Record<T>::kName))) {
      throw J::type_error::create(302, err.Text(), &j);
    }
    value = std::move(decoded);
  }
};
