// The Windows form of the updater's file calls, over wine's file system: a
// failed call keeps its Windows code, which the short cause of an update not
// applied is named by.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "shell/updater/platform.h"

namespace wl::shell::updater {
namespace {

std::string TempFolder() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string folder = Narrow(std::wstring(buf, n));
  folder += "wintrope-updater-test-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryW(Wide(folder).c_str(), nullptr);
  return folder;
}

TEST(UpdaterWindowsTest, FailedFileCallsKeepTheirWindowsCode) {
  const std::string folder = TempFolder();
  const std::string missing = folder + "\\no-such-folder";

  base::Error created = StagingFile(missing + "\\Wintrope Launcher.exe.new").Open();
  ASSERT_TRUE(created);
  EXPECT_EQ(WindowsCode(created), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND)) << created.Text();
  EXPECT_EQ(created.Text(), "create " + missing + "\\Wintrope Launcher.exe.new: error 3");
  EXPECT_EQ(WindowsCode(CanWriteIn(missing)), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));

  RemoveDirectoryW(Wide(folder).c_str());
}

}  // namespace
}  // namespace wl::shell::updater
