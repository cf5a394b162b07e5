/*
 * Checks typed binding from end to end: callables and member functions are added to a Service,
 * found by name and called with a JSON array, and their results, signatures and error texts are
 * compared. Arguments that do not fit must fail as BadArguments, with the text naming the argument
 * when a single value is at fault. Unusable parameter names do not stop Add; they show up in
 * problems() afterwards.
 */
#include "shell/service.h"

#include <gtest/gtest.h>

namespace wl::shell {
namespace {

struct Counter {
  int n = 0;
  base::Result<int> Add(const base::Context&, int by) { return n += by; }
  int Get() const { return n; }
};

std::vector<std::pair<std::string, std::string>> Params(const Method& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Param& p : m.signature.params) out.emplace_back(p.name, p.type);
  return out;
}

TEST(ServiceTest, BindsMemberFunctionsWithAndWithoutContext) {
  Counter c;
  Service s("Counter");
  s.Add("Add", {"by"}, &c, &Counter::Add);
  s.Add("Get", static_cast<const Counter*>(&c), &Counter::Get);
  ASSERT_NE(s.Find("Add"), nullptr);
  // Add changes c through the pointer that was bound, 0 + 5 = 5, and the Get below reads the same
  // object, so the two calls must stay in this order.
  EXPECT_EQ(s.Find("Add")->call(base::Context::Background(), base::Json::array({5})).value(), 5);
  EXPECT_EQ(s.Find("Get")->call(base::Context::Background(), base::Json::array()).value(), 5);
  // The leading Context is left out of the signature, so by is the only parameter listed.
  EXPECT_EQ(Params(*s.Find("Add")), (std::vector<std::pair<std::string, std::string>>{{"by", "number"}}));
  EXPECT_EQ(s.Find("Add")->signature.result, "number");
  EXPECT_EQ(s.Find("Missing"), nullptr);
}

TEST(ServiceTest, DescribesTypesForThePage) {
  Service s("Types");
  s.Add("A", {"names", "limit", "all"}, [](std::vector<std::string>, std::optional<int64_t>, bool) -> base::Error { return {}; });
  s.Add("B", []() -> base::Result<std::map<std::string, std::vector<int>>> { return {}; });
  s.Add("C", {"text"}, [](std::optional<std::string> s) { return s; });
  EXPECT_EQ(Params(*s.Find("A")), (std::vector<std::pair<std::string, std::string>>{
                                      {"names", "string[]"}, {"limit", "number | null"}, {"all", "boolean"}}));
  EXPECT_EQ(s.Find("A")->signature.result, "void");
  EXPECT_EQ(s.Find("B")->signature.result, "Record<string, number[]>");
  const MethodFunc& c = s.Find("C")->call;
  // Null goes in as an empty optional and comes back out as null, so one call covers both
  // directions of the codec.
  EXPECT_EQ(c(base::Context::Background(), base::Json::array({nullptr})).value(), nullptr);
  EXPECT_EQ(c(base::Context::Background(), base::Json::array({"x"})).value(), "x");
  EXPECT_TRUE(s.problems().empty());
}

TEST(ServiceTest, ArgumentsAreDecodedStrictlyAndNamedInErrors) {
  Service s("Terminal");
  s.Add("Resize", {"id", "columns", "rows"}, [](std::string, int columns, uint16_t rows) { return columns * rows; });
  s.Add("Read", {"offset"}, [](int64_t offset) { return offset; });
  s.Add("Lines", {"lines"}, [](std::vector<std::string> lines) { return lines.size(); });
  struct Case {
    std::string method;
    base::Json args;
    std::string error;  // empty: taken
  };
  // 4294967376 is 2^32 + 80 and would pass as a plausible 80 if it were cut to 32 bits, and 65536
  // would wrap to 0 in a uint16_t; both must be refused instead. A float is taken for an integer
  // only when it is whole: 1e3 is, 1.9 and 80.5 are not. List positions in error texts count from
  // 0, so the 2 after "a" is lines[1].
  const std::vector<Case> cases = {
      {"Resize", base::Json::array({"t", 80, 24}), ""},
      {"Resize", base::Json::array({"t", 4294967376LL, 24}), "columns is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"Resize", base::Json::array({"t", 80, 65536}), "rows is not an integer from 0 to 65,535"},
      {"Resize", base::Json::array({"t", 80.5, 24}), "columns is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"Resize", base::Json::array({"t", "80", 24}), "columns is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"Resize", base::Json::array({"t", nullptr, 24}), "columns is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"Resize", base::Json::array({7, 80, 24}), "id is not a string"},
      {"Resize", base::Json::array({"t", 80}), "takes 3 arguments, got 2"},
      {"Read", base::Json::array({1.9}), "offset is not an integer from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
      {"Read", base::Json::array({1e3}), ""},
      {"Lines", base::Json::array({base::Json::array({"a", 2})}), "lines[1] is not a string"},
  };
  for (const Case& c : cases) {
    base::Result<base::Json> r = s.Find(c.method)->call(base::Context::Background(), c.args);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // result that holds a value.
      EXPECT_TRUE(r) << c.args << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().Text(), c.error) << c.args;
    EXPECT_NE(base::As<detail::BadArguments>(r.error()), nullptr) << c.args;
  }
}

TEST(ServiceTest, ParameterNamesMustBeUsableInTheStubs) {
  struct Case {
    std::vector<std::string> names;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {{"id", "offset"}, ""},
      {{"$el", "_x9"}, ""},
      {{"id", "id"}, "M: the parameter id is named twice"},
      {{"id", "9lives"}, "M: \"9lives\" cannot name a parameter"},
      {{"id", "first name"}, "M: \"first name\" cannot name a parameter"},
      {{"id", ""}, "M: \"\" cannot name a parameter"},
      {{"default", "x"}, "M: \"default\" cannot name a parameter"},
      // The stubs call `call`: a parameter of that name would hide it.
      {{"call", "x"}, "M: \"call\" cannot name a parameter"},
  };
  for (const Case& c : cases) {
    Service s("S");
    // Add takes the count from the array's type and compares it at compile time with the
    // callable's two parameters, so each case needs exactly two names.
    const char* const names[2] = {c.names[0].c_str(), c.names[1].c_str()};
    s.Add("M", names, [](int, int) {});
    std::vector<std::string> problems = s.problems();
    EXPECT_EQ(problems.empty() ? "" : problems.front(), c.problem) << c.names[0] << " " << c.names[1];
  }
}

}  // namespace
}  // namespace wl::shell
