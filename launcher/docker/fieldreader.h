// Reads the records of the Docker client's JSON answers the way the client's
// own language decodes them: keys matched exactly first, then without regard
// to case; absent and null members leave the field at its zero value; a
// member of another type is an error. Outside text, so nothing here throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace wl::docker {

// Collects the first type mismatch of a decode. Not thread-safe; one per
// decode.
class FieldReader {
 public:
  // The member of obj named key, or nullptr when obj is no object, or the
  // member is absent or null.
  static const base::Json* Member(const base::Json& obj, std::string_view key);

  // Each reads a member of obj into out, which keeps its value when the
  // member is absent or null; where names the member in the error.
  void Text(const base::Json& obj, std::string_view key, std::string* out, std::string_view where);
  void Flag(const base::Json& obj, std::string_view key, bool* out, std::string_view where);
  void Texts(const base::Json& obj, std::string_view key, std::vector<std::string>* out, std::string_view where);
  void TextMap(const base::Json& obj, std::string_view key, std::map<std::string, std::string>* out,
               std::string_view where);
  // The member when it is an object (an array), nullptr when absent or
  // null; a member of another type records an error.
  const base::Json* Object(const base::Json& obj, std::string_view key, std::string_view where);
  const base::Json* Array(const base::Json& obj, std::string_view key, std::string_view where);
  // Records an error for a value that is not of the kind wanted.
  void Mismatch(const base::Json& value, std::string_view want, std::string_view where);

  // No error, or the first mismatch: "cannot read <where>: <kind> is not <want>".
  base::Error Err() const;

 private:
  std::string first_;
};

}  // namespace wl::docker
