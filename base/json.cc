#include "base/json.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_internal.h"
#include "base/text.h"

namespace wl::base {

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::string DumpIndented(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Builds an ordered document from the parser's events in time linear in its
// size. The ordered type's own parser finds each key by a walk through the
// keys before it, so an object of many members, at any depth, would cost the
// square of their number; here each open object keeps an index of its keys.
// A key met twice keeps its first place and takes its last value, as the
// ordered type's own parser does.
class OrderedBuilder {
 public:
  using J = OrderedJson;
  // The members of an object as the list they are kept in (the object type
  // hides the list's own operator[] behind its look-up by key).
  using Members = J::object_t::Container;

  explicit OrderedBuilder(const JsonMemberFilter* keep) : keep_(keep) { frames_.reserve(kMaxJsonDepth); }

  bool null() { return Put(J(nullptr)); }
  bool boolean(bool v) { return Put(J(v)); }
  bool number_integer(J::number_integer_t v) { return Put(J(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return Put(J(v)); }
  bool number_float(J::number_float_t v, const J::string_t&) { return Put(J(v)); }
  bool string(J::string_t& v) { return Put(J(std::move(v))); }
  bool binary(J::binary_t& v) { return Put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(J::object()); }
  bool start_array(std::size_t) { return Open(J::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(J::string_t& key) {
    Frame& f = frames_.back();
    slot_ = nullptr;
    // A member of the top level that the caller does not take is checked as
    // JSON and dropped.
    if (f.value == nullptr || (keep_ && frames_.size() == 1 && !(*keep_)(key))) return true;
    Members& members = f.value->get_ref<J::object_t&>();
    if (auto at = f.Find(members, key)) {
      slot_ = &members[*at].second;
      return true;
    }
    f.Note(members, key);
    members.emplace_back(std::move(key), J());
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    const bool syntax = dynamic_cast<const J::parse_error*>(&e) != nullptr;
    error_ = Error(std::make_shared<JsonParseError>(e.what(), syntax ? position : 0));
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const Error& error() const { return error_; }
  J& root() { return root_; }

 private:
  struct Frame {
    J* value;  // nullptr: a dropped member, or inside one
    // Each key's place among the members, kept once the object holds
    // enough of them that a walk costs more than a look-up.
    std::unordered_map<std::string, size_t> index;

    static constexpr size_t kWalk = 8;

    std::optional<size_t> Find(const Members& members, const std::string& key) const {
      if (members.size() <= kWalk) {
        for (size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == key) return i;
        }
        return std::nullopt;
      }
      auto it = index.find(key);
      return it == index.end() ? std::nullopt : std::optional<size_t>(it->second);
    }
    // Before key is added at the end of members.
    void Note(const Members& members, const std::string& key) {
      if (members.size() < kWalk) return;
      if (members.size() == kWalk) {
        for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      }
      index.emplace(key, members.size());
    }
  };

  // Where the next value goes: the root, the end of the open list, or the
  // member whose key came last; nullptr when it is dropped.
  J* Slot() {
    if (frames_.empty()) return &root_;
    J* open = frames_.back().value;
    if (open == nullptr) return nullptr;
    if (open->is_array()) {
      open->get_ref<J::array_t&>().emplace_back();
      return &open->get_ref<J::array_t&>().back();
    }
    J* slot = slot_;
    slot_ = nullptr;
    return slot;
  }
  bool Put(J&& value) {
    if (J* slot = Slot()) *slot = std::move(value);
    return true;
  }
  bool Open(J&& container) {
    if (frames_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      too_deep_ = true;
      return false;
    }
    J* slot = Slot();
    if (slot) *slot = std::move(container);
    frames_.push_back(Frame{slot, {}});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }

  const JsonMemberFilter* keep_;
  J root_;
  std::vector<Frame> frames_;
  J* slot_ = nullptr;
  bool too_deep_ = false;
  Error error_;
};

Result<OrderedJson> ParseOrderedAs(std::string_view text, const JsonMemberFilter* keep) {
  OrderedBuilder builder(keep);
  try {
    if (OrderedJson::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
  } catch (const std::exception& e) {
    if (!builder.too_deep()) return Fail(Error(std::make_shared<JsonParseError>(e.what(), 0)));
  }
  if (builder.too_deep()) return Fail(internal::JsonTooDeep());
  return Fail(builder.error() ? builder.error() : New("the JSON document could not be read"));
}

}  // namespace

Result<Json> Parse(std::string_view text) { return internal::ParseWithDepthLimit<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseOrderedAs(text, nullptr); }

Result<OrderedJson> ParseOrdered(std::string_view text, const JsonMemberFilter& keep) {
  return ParseOrderedAs(text, keep ? &keep : nullptr);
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
