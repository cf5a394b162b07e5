// The plain reader's way of building a document, for any nlohmann-json type,
// so that its tests can count the work it does with a type of their own.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/json.h"

namespace wl::base::internal {

inline Error JsonTooDeep() {
  return Error(std::make_shared<JsonParseError>(
      fmt::format("the JSON document nests more than {} levels deep", kMaxJsonDepth), 0));
}

// nlohmann's own builder, with the depth counted here. A parse callback
// would count it too, but with one the builder walks the whole parent
// container after every object that closes, the square of their number.
template <class J>
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(J& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) { return dom_.number_float(v, s); }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    const auto* syntax = dynamic_cast<const typename J::parse_error*>(&e);
    error_ = Error(std::make_shared<JsonParseError>(e.what(), syntax ? syntax->byte : 0));
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const Error& error() const { return error_; }

 private:
  // Refuses a container inside kMaxJsonDepth others, before it is built.
  bool Enter() {
    if (depth_ >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  Error error_;
};

template <class J>
Result<J> ParseWithDepthLimit(std::string_view text) {
  J root;
  DepthLimitedBuilder<J> builder(root);
  try {
    if (J::sax_parse(text.begin(), text.end(), &builder)) return root;
  } catch (const std::exception& e) {
    if (!builder.too_deep()) return Fail(Error(std::make_shared<JsonParseError>(e.what(), 0)));
  }
  if (builder.too_deep()) return Fail(JsonTooDeep());
  return Fail(builder.error() ? builder.error() : New("the JSON document could not be read"));
}

}  // namespace wl::base::internal
