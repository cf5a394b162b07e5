/*
 * Checks the conversions in both directions, first on valid text that must come back unchanged,
 * then on malformed input that must be replaced.
 */
#include "base/wide.h"

#include <gtest/gtest.h>

namespace wl::base {
namespace {

TEST(WideTest, RoundTripsUtf8) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"C:\\Program Files\\Wintrope", L"C:\\Program Files\\Wintrope"},
      {"O\xE2\x80\x99" "Brien gr\xC3\xBC\xC3\x9F" "e", L"O\u2019Brien gr\u00FC\u00DFe"},
      // Outside the basic plane: a surrogate pair.
      {"\xF0\x9F\x9A\x80", L"\xD83D\xDE80"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Wide(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(WideTest, ReplacesWhatIsNoUnicode) {
  // The literal is split because "b" is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(Wide("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_EQ(Narrow(std::wstring(L"a\xD800" "b")), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace wl::base
