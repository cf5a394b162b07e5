#include "shell/service.h"

#include <gtest/gtest.h>

namespace wl::shell {
namespace {

struct Counter {
  int n = 0;
  base::Result<int> Add(const base::Context&, int by) { return n += by; }
  int Get() const { return n; }
};

TEST(ServiceTest, BindsMemberFunctionsWithAndWithoutContext) {
  Counter c;
  Service s("Counter");
  s.Add("Add", &c, &Counter::Add);
  s.Add("Get", static_cast<const Counter*>(&c), &Counter::Get);
  ASSERT_NE(s.Find("Add"), nullptr);
  EXPECT_EQ(s.Find("Add")->call(base::Context::Background(), base::Json::array({5})).value(), 5);
  EXPECT_EQ(s.Find("Get")->call(base::Context::Background(), base::Json::array()).value(), 5);
  EXPECT_EQ(s.Find("Add")->signature.params, std::vector<std::string>{"number"});
  EXPECT_EQ(s.Find("Add")->signature.result, "number");
  EXPECT_EQ(s.Find("Missing"), nullptr);
}

TEST(ServiceTest, DescribesTypesForThePage) {
  Service s("Types");
  s.Add("A", [](std::vector<std::string>, std::optional<int64_t>, bool) -> base::Error { return {}; });
  s.Add("B", []() -> base::Result<std::map<std::string, std::vector<int>>> { return {}; });
  s.Add("C", [](std::optional<std::string> s) { return s; });
  EXPECT_EQ(s.Find("A")->signature.params, (std::vector<std::string>{"string[]", "number | null", "boolean"}));
  EXPECT_EQ(s.Find("A")->signature.result, "void");
  EXPECT_EQ(s.Find("B")->signature.result, "Record<string, number[]>");
  const MethodFunc& c = s.Find("C")->call;
  EXPECT_EQ(c(base::Context::Background(), base::Json::array({nullptr})).value(), nullptr);
  EXPECT_EQ(c(base::Context::Background(), base::Json::array({"x"})).value(), "x");
}

}  // namespace
}  // namespace wl::shell
