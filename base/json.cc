#include "base/json.h"

#include "base/text.h"

namespace wl::base {

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::string DumpIndented(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {
template <class J>
Result<J> ParseAs(std::string_view text) {
  J j = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse again with exceptions to get the parser's own description.
    try {
      J again = J::parse(text.begin(), text.end());
      (void)again;
    } catch (const std::exception& e) {
      return Fail(std::string(e.what()));
    }
    return Fail("invalid JSON");
  }
  return j;
}
}  // namespace

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

namespace {
template <class J>
const J* FindFolded(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}
}  // namespace

const Json* FindKeyCaseInsensitive(const Json& obj, std::string_view key) { return FindFolded(obj, key); }

const OrderedJson* FindKeyCaseInsensitive(const OrderedJson& obj, std::string_view key) {
  return FindFolded(obj, key);
}

}  // namespace wl::base
