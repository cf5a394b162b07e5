// The generated constants hold exactly the CMake values they were written
// from, however those are spelled.
#include <gtest/gtest.h>

#include <string_view>

#include "launcher/buildconfig/test_constants.h"

namespace wl::buildconfig {
namespace {

TEST(BuildConstants, HoldTheValuesAsSet) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view got, want;
  } cases[] = {
      {test::kPlain, "0.3.0-beta.2+build.7"},
      {test::kQuotes, R"(say "hi" \ C:\Users\ann\ \")"},
      {test::kLines, "first line\nsecond\r\n\tlast"},
      {test::kDelimiter, R"x()__wl__"; static_assert(false); R"__wl__()x"},
      {test::kMarkers, "@WL_LAUNCHER_VERSION@ ${WL_LAUNCHER_VERSION} $ENV{HOME} #cmakedefine X"},
      {test::kList, "a;b;;c"},
      {test::kUtf8, "Z\xc3\xbcrich \xe2\x80\x93 \xe2\x80\x99\xe2\x80\xa6"},
      {test::kEmpty, ""sv},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  static_assert(test::kZero == 0 && test::kNumber == 28);
}

}  // namespace
}  // namespace wl::buildconfig
