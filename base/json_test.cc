#include "base/json.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json_internal.h"
#include "base/text.h"

namespace wl::base {
namespace {

TEST(Json, DumpReplacesInvalidUtf8) {
  Json j = {{"message", std::string("bad \xff byte")}};
  EXPECT_EQ(Dump(j), "{\"message\":\"bad \xef\xbf\xbd byte\"}");
}

TEST(Json, OrderedKeepsInsertionOrder) {
  OrderedJson j;
  j["zeta"] = 1;
  j["alpha"] = 2;
  EXPECT_EQ(Dump(j), "{\"zeta\":1,\"alpha\":2}");
  EXPECT_EQ(DumpIndented(j, 2), "{\n  \"zeta\": 1,\n  \"alpha\": 2\n}");
}

TEST(Json, ParseReportsErrors) {
  EXPECT_TRUE(Parse("{\"a\":1}"));
  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text(), "");
  EXPECT_FALSE(Parse(""));
}

std::string Nested(int levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Copying or dumping a document recurses per level, so a deep one from
// outside must be refused while it is parsed, in both kinds of document.
TEST(Json, ParseRefusesDocumentsNestedTooDeep) {
  const std::string kTooDeep = "the JSON document nests more than 64 levels deep";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"64 arrays", Nested(64, "[", "1", "]"), ""},
      {"64 objects and arrays", Nested(32, "{\"a\":[", "1", "]}"), ""},
      {"65 arrays", Nested(65, "[", "", "]"), kTooDeep},
      {"65 objects", Nested(65, "{\"k\":", "null", "}"), kTooDeep},
      {"a listing item with 100,000 arrays inside",
       "{\"servers\":[{\"id\":1,\"x\":" + Nested(100000, "[", "", "]") + "}]}", kTooDeep},
      {"100,000 objects", Nested(100000, "{\"a\":", "1", "}"), kTooDeep},
      {"100,000 arrays, cut off", Nested(100000, "[", "", ""), kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Parse(c.text);
    auto ordered = ParseOrdered(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(plain) << plain.error().Text();
      ASSERT_TRUE(ordered) << ordered.error().Text();
      Json copy = *plain;  // a copy recurses through every level
      EXPECT_EQ(Dump(copy), Dump(*ordered));
      continue;
    }
    ASSERT_FALSE(plain);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(plain.error().Text(), c.error);
    EXPECT_EQ(ordered.error().Text(), c.error);
    const auto* e = As<JsonParseError>(plain.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->byte(), 0u);
  }
}

// A reader of a few members of a large object from outside builds only those:
// the top level's other members are checked as JSON and dropped.
TEST(Json, ParseOrderedKeepsOnlyTheMembersAsked) {
  auto keep = [](std::string_view key) { return EqualFold(key, "payload"); };
  auto doc = ParseOrdered(R"({"a":{"payload":1},"Payload":"x","b":[1,2],"PAYLOAD":"y"})", keep);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(Dump(*doc), R"({"Payload":"x","PAYLOAD":"y"})");
  // Only the top level is filtered.
  doc = ParseOrdered(R"([{"a":1}])", keep);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Dump(*doc), R"([{"a":1}])");
  EXPECT_FALSE(ParseOrdered(R"({"a":[1,},"payload":1})", keep));
  auto deep = ParseOrdered("{\"a\":" + Nested(100, "[", "", "]") + ",\"payload\":1}", keep);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "the JSON document nests more than 64 levels deep");
}

// The ordered documents are built by the project's own reader: the same
// document, key order and duplicate keys included, as the ordered type's own
// parser gives, and the same complaint where the syntax breaks.
TEST(Json, ParseOrderedBuildsWhatTheOrderedTypeWould) {
  std::string wide = "{";
  for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(19 - i) + "\":" + std::to_string(i) + ",";
  wide += R"("k3":"again","k19":{"x":1},"k0":[true]})";
  const std::string documents[] = {
      R"({"zeta":1,"alpha":{"b":2,"a":[3,{"y":null,"x":false}]}})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"b":0,"a":[1,2]})",
      R"([{"a":1,"a":{"c":1,"c":2}},[],{},"s",-5,18446744073709551615,1.5e300,true,null])",
      wide,
      "[" + wide + "," + wide + "]",
      R"({"\u00e9t\u00e9":"\ud83d\ude00","":""})",
      "\"text\"",
      " 42 ",
      "null",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    auto ours = ParseOrdered(text);
    ASSERT_TRUE(ours) << ours.error().Text();
    EXPECT_EQ(Dump(*ours), Dump(OrderedJson::parse(text)));
  }
  const std::string broken[] = {"{\"a\":1,", "[1,]", "{\"a\" 1}", "[1] 2", "", "{\"a\":\"\xff\"}", "[1e999]"};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    auto ours = ParseOrdered(text);
    auto plain = Parse(text);
    ASSERT_FALSE(ours);
    ASSERT_FALSE(plain);
    EXPECT_EQ(ours.error().Text(), plain.error().Text());
    ASSERT_NE(As<JsonParseError>(ours.error()), nullptr);
    EXPECT_EQ(As<JsonParseError>(ours.error())->byte(), As<JsonParseError>(plain.error())->byte());
  }
}

// An object of many members below the top level (a reply or a manifest that
// is no such thing) is read whole and in its order, its keys found again.
TEST(Json, ParseOrderedReadsManyMembersAtAnyDepth) {
  constexpr int kMembers = 100000;
  std::string members = "{";
  for (int i = 0; i < kMembers; ++i) members += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  members += R"("5":"last"})";  // a key met twice keeps its place and takes the later value
  struct Case {
    const char* name;
    std::string text;
    const OrderedJson& (*inner)(const OrderedJson&);
  };
  const Case cases[] = {
      {"the payload", "{\"Payload\":" + members + "}", [](const OrderedJson& j) -> const OrderedJson& { return j.at("Payload"); }},
      {"a list's item", "[" + members + "]", [](const OrderedJson& j) -> const OrderedJson& { return j.at(0); }},
      {"the third level", "{\"a\":{\"b\":" + members + "}}",
       [](const OrderedJson& j) -> const OrderedJson& { return j.at("a").at("b"); }},
  };
  // Through a filter of the top level too, as the envelope's reader has it.
  auto payload = [](std::string_view key) { return EqualFold(key, "payload") || key == "a"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const JsonMemberFilter& keep : {JsonMemberFilter(), JsonMemberFilter(payload)}) {
      auto doc = keep ? ParseOrdered(c.text, keep) : ParseOrdered(c.text);
      ASSERT_TRUE(doc) << doc.error().Text();
      const OrderedJson& inner = c.inner(*doc);
      ASSERT_EQ(inner.size(), static_cast<size_t>(kMembers));
      int i = 0;
      bool in_order = true;
      for (const auto& [key, value] : inner.items()) in_order = in_order && key == std::to_string(i++);
      EXPECT_TRUE(in_order);
      EXPECT_EQ(inner.at("99999"), 99999);
      EXPECT_EQ(inner.at("5"), "last");
      EXPECT_EQ(inner.at("0"), 0);
      EXPECT_FALSE(inner.contains("100000"));
    }
  }
}

// A document type whose containers count each step an iterator takes
// through them: the work of walking members, which a reader that is linear
// in the document's size does a bounded number of times per value.
size_t steps = 0;

template <class Base>
struct CountingIterator : Base {
  CountingIterator() = default;
  CountingIterator(const Base& b) : Base(b) {}  // NOLINT: the containers' own functions return Base
  CountingIterator& operator++() {
    ++steps;
    Base::operator++();
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  CountingIterator& operator+=(typename Base::difference_type n) {
    steps += static_cast<size_t>(n < 0 ? -n : n);
    Base::operator+=(n);
    return *this;
  }
  CountingIterator operator+(typename Base::difference_type n) const {
    CountingIterator c = *this;
    return c += n;
  }
};

template <class T, class Allocator = std::allocator<T>>
struct CountingVector : std::vector<T, Allocator> {
  using Base = std::vector<T, Allocator>;
  using Base::Base;
  using iterator = CountingIterator<typename Base::iterator>;
  iterator begin() { return Base::begin(); }
  iterator end() { return Base::end(); }
  typename Base::const_iterator begin() const { return Base::begin(); }
  typename Base::const_iterator end() const { return Base::end(); }
};

template <class K, class V, class Less = std::less<K>, class Allocator = std::allocator<std::pair<const K, V>>>
struct CountingMap : std::map<K, V, Less, Allocator> {
  using Base = std::map<K, V, Less, Allocator>;
  using Base::Base;
  using iterator = CountingIterator<typename Base::iterator>;
  iterator begin() { return Base::begin(); }
  iterator end() { return Base::end(); }
  typename Base::const_iterator begin() const { return Base::begin(); }
  typename Base::const_iterator end() const { return Base::end(); }
};

using CountingJson = nlohmann::basic_json<CountingMap, CountingVector>;

// Documents of many small objects, in a list or as the members of an object,
// at every depth the reader takes: the plain reader builds each in work
// linear in its size. A reader that walks the parent container whenever an
// object closes (nlohmann's builder does once given a parse callback) takes
// the square of the number of objects.
TEST(Json, ParseReadsManySmallObjectsAtEveryDepthInLinearWork) {
  constexpr int kObjects = 1000;
  struct Container {
    const char* name;
    std::function<std::string(int)> item;
    char open, close;
  };
  const Container containers[] = {
      {"a list of empty objects", [](int) { return std::string("{}"); }, '[', ']'},
      {"a list of objects of one member", [](int i) { return "{\"id\":" + std::to_string(i) + "}"; }, '[', ']'},
      {"an object of empty objects", [](int i) { return "\"" + std::to_string(i) + "\":{}"; }, '{', '}'},
  };
  for (const Container& c : containers) {
    std::string many(1, c.open);
    for (int i = 0; i < kObjects; ++i) many += (i ? "," : "") + c.item(i);
    many += c.close;
    // The container inside `depth` others, lists and objects by turns, up
    // to the deepest that leaves its objects within the limit.
    for (int depth = 0; depth + 2 <= kMaxJsonDepth; ++depth) {
      SCOPED_TRACE(testing::Message() << c.name << " at depth " << depth);
      std::string text = many;
      for (int d = depth - 1; d >= 0; --d) text = d % 2 ? "[" + text + "]" : "{\"x\":" + text + "}";
      steps = 0;
      auto doc = internal::ParseWithDepthLimit<CountingJson>(text);
      const size_t walked = steps;
      ASSERT_TRUE(doc) << doc.error().Text();
      const CountingJson* inner = &*doc;
      for (int d = 0; d < depth; ++d) inner = d % 2 ? &(*inner)[0] : &(*inner)["x"];
      ASSERT_EQ(inner->size(), static_cast<size_t>(kObjects));
      EXPECT_LE(walked, static_cast<size_t>(kObjects)) << "steps through members while reading";
      // The reader itself, on the same document.
      auto plain = Parse(text);
      ASSERT_TRUE(plain) << plain.error().Text();
      EXPECT_TRUE(*plain == Json::parse(text));
    }
  }
}

TEST(Json, ParseErrorsTellWhereTheSyntaxBroke) {
  auto bad = Parse("[1,");
  ASSERT_FALSE(bad);
  const auto* e = As<JsonParseError>(bad.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->byte(), 4u);
  EXPECT_NE(bad.error().Text().find("parse error"), std::string::npos) << bad.error().Text();
}

TEST(Json, CaseInsensitiveLookup) {
  Json j = Json::parse(R"({"Payload":"p","signature":"s"})");
  ASSERT_NE(FindKeyCaseInsensitive(j, "payload"), nullptr);
  EXPECT_EQ(*FindKeyCaseInsensitive(j, "PAYLOAD"), "p");
  EXPECT_EQ(*FindKeyCaseInsensitive(j, "Signature"), "s");
  EXPECT_EQ(FindKeyCaseInsensitive(j, "missing"), nullptr);
  EXPECT_EQ(FindKeyCaseInsensitive(Json::array(), "x"), nullptr);
}

}  // namespace
}  // namespace wl::base
