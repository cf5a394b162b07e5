#include "base/json.h"

#include <fmt/format.h>

#include <memory>

#include "base/text.h"

namespace wl::base {

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::string DumpIndented(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {
template <class J>
Result<J> ParseAs(std::string_view text, const JsonMemberFilter* keep) {
  bool too_deep = false;
  // The parser calls this on entering each array or object, with the number
  // of levels around it, and on each key; once too deep, everything is
  // dropped.
  auto limit = [&too_deep, keep](int depth, typename J::parse_event_t event, J& parsed) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
    }
    if (too_deep) return false;
    if (keep && event == J::parse_event_t::key && depth == 1) {
      return (*keep)(parsed.template get_ref<const std::string&>());
    }
    return true;
  };
  J j;
  try {
    j = J::parse(text.begin(), text.end(), limit);
  } catch (const typename J::parse_error& e) {
    // A deep document that is also broken further on: the depth is the
    // reason given, as for a whole one.
    if (!too_deep) return Fail(Error(std::make_shared<JsonParseError>(e.what(), e.byte)));
  } catch (const std::exception& e) {
    if (!too_deep) return Fail(Error(std::make_shared<JsonParseError>(e.what(), 0)));
  }
  if (too_deep) {
    return Fail(Error(std::make_shared<JsonParseError>(
        fmt::format("the JSON document nests more than {} levels deep", kMaxJsonDepth), 0)));
  }
  return j;
}
}  // namespace

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text, nullptr); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text, nullptr); }

Result<OrderedJson> ParseOrdered(std::string_view text, const JsonMemberFilter& keep) {
  return ParseAs<OrderedJson>(text, keep ? &keep : nullptr);
}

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
