// The one reader of typed members out of decoded JSON records (answers of
// outside services, files the user may edit, signed documents).
//
// It reads the way a lenient decoder of outside records does: a key matches
// exactly, else without regard to ASCII case (a reader made with
// JsonKeys::kExact matches exactly only); an absent or null member reads as
// the zero value and leaves a target as it was; a member of another type is a
// mismatch. The first mismatch is kept, with the path the caller named the
// member by, and later ones are dropped, so one decode gives one error. Outside
// text: nothing here throws.
//
// Not thread-safe; one reader per decode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace wl::base {

// The kinds of value a reader asks for.
enum class JsonKind { kText, kInteger, kNumber, kBool, kObject, kArray };

// The first member of the wrong type that a reader met.
struct JsonMismatch {
  std::string path;               // as the caller named the member ("State.Health", "id")
  JsonKind wanted;                // what the caller asked for
  nlohmann::json::value_t found;  // what the member is; null for a required member that is absent or null
};

// The words of a reader's error, made from its first mismatch.
using JsonWording = std::string (*)(const JsonMismatch& mismatch);

// The default wording: "cannot read <path>: <found> is not <wanted>", as in
// "cannot read State.Running: a text is not a boolean"; "cannot read <path>:
// it is missing" for a required member.
std::string CannotReadWording(const JsonMismatch& mismatch);

// "a text", "a 64-bit integer", "a number", "a boolean", "an object", "a list".
std::string_view JsonKindName(JsonKind kind);
// What a value is, in the same words: "null", "a text", "a number", "a
// boolean", "an object", "a list" or "binary data".
std::string_view JsonValueName(nlohmann::json::value_t type);

enum class JsonKeys {
  kExactThenFolded,  // the exact key, else the first that equals it without regard to ASCII case
  kExact,            // the exact key only
};

// J is Json, or OrderedJson where the order of the members matters.
template <class J>
class BasicJsonReader {
 public:
  explicit BasicJsonReader(JsonWording wording = CannotReadWording, JsonKeys keys = JsonKeys::kExactThenFolded)
      : wording_(wording), keys_(keys) {}

  // The member of obj named key; nullptr when obj is no object or the member
  // is absent or null.
  const J* Member(const J& obj, std::string_view key) const;

  // The member named key of obj, as the kind asked for; the zero value when
  // it is absent, null or of another kind. path names the member in the error;
  // empty, the key does.
  std::string Text(const J& obj, std::string_view key, std::string_view path = {});
  // A JSON integer within the signed 64-bit range; 1.0 is no integer.
  int64_t Int(const J& obj, std::string_view key, std::string_view path = {});
  // The same for a member the record must hold (an id): absent or null is a
  // mismatch too.
  int64_t RequiredInt(const J& obj, std::string_view key, std::string_view path = {});
  double Number(const J& obj, std::string_view key, std::string_view path = {});
  bool Bool(const J& obj, std::string_view key, std::string_view path = {});
  // An empty object (list) when the member is absent, null or of another kind.
  const J& Object(const J& obj, std::string_view key, std::string_view path = {});
  const J& Array(const J& obj, std::string_view key, std::string_view path = {});

  // The same into a target, which keeps its value when the member is absent,
  // null or of another kind.
  void Read(const J& obj, std::string_view key, std::string* out, std::string_view path = {});
  void Read(const J& obj, std::string_view key, int64_t* out, std::string_view path = {});
  void Read(const J& obj, std::string_view key, double* out, std::string_view path = {});
  void Read(const J& obj, std::string_view key, bool* out, std::string_view path = {});
  // A list of texts, a null item read as "".
  void Read(const J& obj, std::string_view key, std::vector<std::string>* out, std::string_view path = {});
  // An object of texts, a null value read as "".
  void Read(const J& obj, std::string_view key, std::map<std::string, std::string>* out,
            std::string_view path = {});

  // One value rather than a member, for a caller that walks the members
  // itself: null leaves out as it was; another kind is a mismatch, and false.
  bool ReadValue(const J& value, std::string* out, std::string_view path);

  // Records a mismatch for a value that is not of the kind wanted, for a
  // check of the caller's own.
  void Mismatch(const J& value, JsonKind wanted, std::string_view path);

  bool ok() const { return !first_.has_value(); }
  const std::optional<JsonMismatch>& first() const { return first_; }
  // No error, or the first mismatch in the reader's wording.
  Error Err() const;

 private:
  // The member if it is of the kind wanted; nullptr when absent or null, and
  // nullptr with a mismatch recorded when of another kind.
  const J* Typed(const J& obj, std::string_view key, JsonKind wanted, std::string_view path);

  JsonWording wording_;
  JsonKeys keys_;
  std::optional<JsonMismatch> first_;
};

extern template class BasicJsonReader<Json>;
extern template class BasicJsonReader<OrderedJson>;

using JsonReader = BasicJsonReader<Json>;
using OrderedJsonReader = BasicJsonReader<OrderedJson>;

}  // namespace wl::base
