#include "base/json.h"

#include <gtest/gtest.h>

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
