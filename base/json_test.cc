#include "base/json.h"

#include <gtest/gtest.h>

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
