// The Windows folder rules over the real environment (wine's, in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/folders.h"

namespace wl::base {
namespace {

// Sets the variables through the wide functions, as the code under test reads the wide
// environment, and expects UTF-8 back.
TEST(FoldersWindowsTest, HomeAndConfigurationFoldersKeepNonAsciiNames) {
  ASSERT_EQ(_wputenv_s(L"USERPROFILE", L"C:\\Users\\O\u2019Brien"), 0);
  ASSERT_EQ(_wputenv_s(L"APPDATA", L"C:\\Users\\O\u2019Brien\\AppData\\Roaming"), 0);
  auto home = HomeFolder();
  ASSERT_TRUE(home) << home.error().Text();
  // U+2019 is the three bytes E2 80 99 in UTF-8. The literal is split because the B of "Brien"
  // would otherwise be read as another hex digit.
  EXPECT_EQ(*home, "C:\\Users\\O\xE2\x80\x99" "Brien");
  auto config = ConfigFolder();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(*config, "C:\\Users\\O\xE2\x80\x99" "Brien\\AppData\\Roaming");

  ASSERT_EQ(_wputenv_s(L"APPDATA", L""), 0);  // removes it
  auto none = ConfigFolder();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "the user's configuration folder is unknown: %AppData% is not defined");
}

}  // namespace
}  // namespace wl::base
