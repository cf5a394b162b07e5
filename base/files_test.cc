#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/staged_file.h"
#include "base/text.h"
#include "testing/support/kill_loop.h"
#include "testing/support/temp_dir.h"
#include "testing/support/traced_file_calls.h"

namespace wl::base {
namespace {

class AtomicWrite : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(AtomicWrite, CreatesFolderAndFileOwnerOnly) {
  std::string path = dir_.Join("a/b/state.json");
  ASSERT_FALSE(WriteFileAtomic(path, "{}"));
  EXPECT_EQ(*ReadFile(path), "{}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_FALSE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(*ReadFile(path), "second");
}

TEST_F(AtomicWrite, FailureLeavesOldFileWholeAndNoTemporary) {
  std::string path = dir_.Join("state.json");
  ASSERT_FALSE(WriteFileAtomic(path, "old content"));
  // A folder where the new file would go: rename over it fails.
  std::string blocked = dir_.Join("blocked.json");
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((blocked + "/inner").c_str(), 0700), 0);
  Error e = WriteFileAtomic(blocked, "new");
  ASSERT_TRUE(e);
  EXPECT_NE(Errno(e), 0);
  EXPECT_EQ(*ReadFile(path), "old content");
  EXPECT_EQ(test::FolderNames(dir_.path()).size(), 2u);  // state.json and blocked.json, no temporary left
}

// A crash at any moment finds the old bytes or the new on the disk only if
// the file is flushed before it is renamed, and the rename is flushed with its
// folder after.
TEST_F(AtomicWrite, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
  std::string path = dir_.Join("state.json");
  test::TracedFileCalls calls;
  ASSERT_FALSE(WriteFileAtomic(path, "new", {.calls = &calls}));
  EXPECT_EQ(calls.steps(), (std::vector<std::string>{"create", "write", "sync", "close", "rename", "sync folder"}));
  const std::vector<std::string> seen = calls.calls();
  const std::string staged = seen[0].substr(std::string_view("create ").size());
  EXPECT_TRUE(HasPrefix(staged, "state.json.tmp-")) << staged;
  EXPECT_EQ(seen[2], "sync " + staged);
  EXPECT_EQ(seen[4], "rename " + staged + " state.json");
  EXPECT_EQ(seen[5], "sync folder " + dir_.path());
  EXPECT_EQ(*ReadFile(path), "new");
}

TEST_F(AtomicWrite, AFailedStepLeavesTheOldFileWhole) {
  struct Case {
    const char* step;
    int err;
  };
  const Case cases[] = {{"create", EACCES}, {"write", ENOSPC}, {"sync", EIO}, {"close", EIO}, {"rename", EXDEV}};
  std::string path = dir_.Join("state.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_FALSE(WriteFileAtomic(path, "old content"));
    test::TracedFileCalls calls;
    calls.FailNext(c.step, c.err);
    Error e = WriteFileAtomic(path, "new", {.calls = &calls});
    ASSERT_TRUE(e);
    EXPECT_EQ(Errno(e), c.err);
    EXPECT_TRUE(HasPrefix(e.Text(), std::string(c.step) + " " + path + ".tmp-")) << e.Text();
    EXPECT_EQ(*ReadFile(path), "old content");
    EXPECT_EQ(test::FolderNames(dir_.path()), std::vector<std::string>{"state.json"}) << "no temporary file is left";
  }
}

// A writer killed with SIGKILL at random points of its writes, a few hundred
// times: the file is always one whole version, never a mix, short or empty.
TEST_F(AtomicWrite, KillNineWhileWritingLeavesTheOldOrTheNewContent) {
  const std::string path = dir_.Join("state.json");
  // Large enough that a write and its flush take a while, so that the kills
  // land in their middle.
  constexpr size_t kSize = 256 << 10;
  const std::string a(kSize, 'a'), b(kSize, 'b');
  base::Result<test::KillLoopReport> report = test::RunKillLoop(
      {.program = WL_ATOMIC_WRITE_LOOP, .args = {path, std::to_string(kSize)}, .target = path}, [&](int) {
        Result<std::string> text = ReadFile(path);
        if (!text) return text.error();
        if (*text != a && *text != b) {
          return New("the file holds " + std::to_string(text->size()) + " bytes of neither version");
        }
        return Error();
      });
  ASSERT_TRUE(report) << report.error().Text();
  for (const std::string& name : report->left_names) {
    EXPECT_TRUE(HasPrefix(name, "state.json.tmp-")) << name;
  }
  // A kill between staging and renaming leaves a staged file: proof that the
  // kills hit the middle of writes.
  RecordProperty("temporary_files_left", report->files_left);
  EXPECT_GT(report->files_left, 0);
}

TEST_F(AtomicWrite, ReadMissingIsNotExist) {
  auto r = ReadFile(dir_.Join("none"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST(Paths, JoinAndDir) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(DirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(DirName("c.json"), ".");
}

}  // namespace
}  // namespace wl::base
