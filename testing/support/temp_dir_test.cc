/*
 * Checks TempDir and FolderNames against the real file system, reading results back through stat,
 * base::ReadFile and a child process.
 */
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "system/process/process.h"

namespace wl::test {
namespace {

// Keeps only the permission bits, dropping the file type. If stat fails, the test records a
// failure but continues, and the zeroed st yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(TempDir, EachIsPrivateAndGoesWithAllBelowIt) {
  std::string kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(ModeOf(a.path()), 0700u);
    kept = a.path();
    // The nested, read-only file makes removal at the end of the block descend two folders.
    a.Write("deep/er/read-only", "x", 0400);
  }
  EXPECT_FALSE(std::filesystem::exists(kept)) << kept;
}

TEST(TempDir, WritesFilesWithTheirModeAndRunnableScripts) {
  TempDir dir;
  std::string file = dir.Write("a/b/data.txt", "bytes", 0640);
  EXPECT_EQ(file, dir.path() + "/a/b/data.txt");
  EXPECT_EQ(base::ReadFile(file).value_or(""), "bytes");
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0755u);

  std::string script = dir.Script("bin/hello", "echo \"hello $1\"");
  auto run = system::RunProcess(base::Context::Background(), {.program = script, .args = {"you"}});
  // Stops the test here on failure, since run holds no output to read below.
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->stdout_bytes, "hello you\n");
}

TEST(FolderNames, SortedNamesOrNone) {
  TempDir dir;
  dir.Write("b", "");
  dir.Write("a/inner", "");
  dir.Write(".c", "");
  // Byte order puts "." before letters, and "inner" is absent because only direct children count.
  EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{".c", "a", "b"}));
  EXPECT_TRUE(FolderNames(dir.Join("missing")).empty());
  EXPECT_TRUE(FolderNames(dir.Join("b")).empty());
}

}  // namespace
}  // namespace wl::test
