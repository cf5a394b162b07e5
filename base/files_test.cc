#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/support/temp_dir.h"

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
