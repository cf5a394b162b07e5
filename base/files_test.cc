#include "base/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/staged_file.h"
#include "base/text.h"
#include "testing/support/kill_loop.h"
#include "testing/support/planted.h"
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
  EXPECT_EQ(BaseName("/a/state"), "state");
  EXPECT_EQ(BaseName("/a/state/"), "state");
  EXPECT_EQ(BaseName("state"), "state");
}

// Every kind of entry that is not a regular file, at the name a reader
// opens: refused at once (a FIFO never holds it), a link followed only where
// links are.
TEST(RegularFiles, NothingButARegularFileIsReadAndNothingWaits) {
  for (test::Plant kind : test::AllPlants()) {
    SCOPED_TRACE(test::PlantName(kind));
    test::TempDir dir;
    const std::string target = dir.Write("target", "the target\n"), path = dir.Join("file");
    test::Planted planted(kind, path, target);
    const bool regular_there =
        kind == test::Plant::kOthersFile || (kind == test::Plant::kDevice && !test::PlantedAsDescribed(kind));
    Result<std::string> followed = ReadRegularFile(path, 1 << 20);
    Result<std::string> refused = ReadRegularFile(path, 1 << 20, Links::kRefuse);
    if (kind == test::Plant::kLinkToFile) {
      EXPECT_EQ(followed.value_or(""), "the target\n");
    } else {
      EXPECT_EQ(followed.has_value(), regular_there);
    }
    EXPECT_EQ(refused.has_value(), regular_there);
    if (!refused && kind != test::Plant::kLinkToNowhere) {
      EXPECT_THAT(refused.error().Text(), ::testing::StartsWith("open " + path + ": not a regular file ("));
    }
    // For writing too: a FIFO with a reader does not take the bytes.
    Result<Fd> write = OpenRegularFile(path, O_WRONLY | O_APPEND, 0, Links::kRefuse);
    EXPECT_EQ(write.has_value(), regular_there);
    EXPECT_EQ(ReadFile(target).value_or(""), "the target\n");
  }
}

TEST(RegularFiles, ALargerFileIsRefusedUnread) {
  test::TempDir dir;
  const std::string path = dir.Join("sparse");
  Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd->Get(), off_t{1} << 40), 0);
  Result<std::string> read = ReadRegularFile(path, 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "read " + path + ": file too large");
}

// Inside a folder someone else writes: the folder is held by descriptor, no
// link is followed at any name, and only a regular file of the user's opens;
// anything else is looked at and never opened (a device's open may act by
// itself).
TEST(FolderByDescriptor, OpensOnlyItsOwnFoldersAndFiles) {
  for (test::Plant kind : test::AllPlants()) {
    if (!test::PlantedAsDescribed(kind)) continue;
    SCOPED_TRACE(test::PlantName(kind));
    test::TempDir dir;
    const std::string target = dir.Write("target", "the target\n");
    ASSERT_EQ(::mkdir(dir.Join("data").c_str(), 0700), 0);
    test::Planted file(kind, dir.Join("data/file"), target), sub(kind, dir.Join("data/sub"), dir.path());
    Result<Folder> data = Folder::Open(dir.Join("data"));
    ASSERT_TRUE(data) << data.error().Text();
    test::OpenWatch watch(dir.Join("data"));
    EXPECT_FALSE(data->ReadFile("file", 1 << 20));
    EXPECT_FALSE(data->OpenFile("file", O_WRONLY | O_APPEND | O_CREAT, 0600));
    EXPECT_FALSE(data->OpenFile("file", O_RDONLY));
    EXPECT_THAT(watch.Opened(), ::testing::Not(::testing::Contains("file")));
    EXPECT_EQ(data->Sub("sub", 0700).has_value(), kind == test::Plant::kFolder);
    EXPECT_EQ(ReadFile(target).value_or(""), "the target\n");
  }
}

// The watch above sees a real open: a file of the user's is opened, for
// writing too, and one made there is opened once, by its create.
TEST(FolderByDescriptor, AFileOfTheUsersIsOpenedOnceLookedAt) {
  test::TempDir dir;
  dir.Write("data/file", "one");
  Result<Folder> data = Folder::Open(dir.Join("data"));
  ASSERT_TRUE(data);
  test::OpenWatch watch(dir.Join("data"));
  EXPECT_EQ(data->ReadFile("file", 100).value_or(""), "one");
  Result<Fd> append = data->OpenFile("file", O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_TRUE(append) << append.error().Text();
  ASSERT_EQ(WriteAll(append->Get(), "two"), 0);
  EXPECT_EQ(data->ReadFile("file", 100).value_or(""), "onetwo");
  Result<Fd> made = data->OpenFile("new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(Errno(data->OpenFile("new", O_WRONLY | O_CREAT | O_EXCL, 0600).error()), EEXIST);
  // (inotify folds repeated opens of one name into one event.)
  EXPECT_THAT(watch.Opened(), ::testing::ElementsAre("file", "new"));
  // A mode that denies the user is the kernel's to refuse at the reopen.
  ASSERT_EQ(::chmod(dir.Join("data/file").c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(Errno(data->OpenFile("file", O_RDONLY).error()), EACCES);
  }
}

TEST(FolderByDescriptor, MakesWhatIsMissingAndRemovesOnlyTheFileItRead) {
  test::TempDir dir;
  Result<Folder> data = Folder::Open(dir.path());
  ASSERT_TRUE(data);
  Result<Folder> logs = data->Sub("logs", 0700);
  ASSERT_TRUE(logs) << logs.error().Text();
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(IsNotExist(data->Sub("none").error()));

  Result<Fd> made = logs->OpenFile("a", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ(WriteAll(made->Get(), "one"), 0);
  EXPECT_EQ(logs->ReadFile("a", 100).value_or(""), "one");
  EXPECT_EQ(logs->Names().value_or(std::vector<std::string>{}), std::vector<std::string>{"a"});

  // Swapped for another file after it was read: the new one stays.
  struct stat held;
  ASSERT_EQ(::fstat(made->Get(), &held), 0);
  ASSERT_FALSE(logs->Rename("a", "b"));
  dir.Write("logs/a", "two");
  Error swapped = logs->RemoveIfSame("a", held);
  EXPECT_EQ(Errno(swapped), ESTALE);
  EXPECT_EQ(ReadFile(dir.Join("logs/a")).value_or(""), "two");
  EXPECT_FALSE(logs->RemoveIfSame("b", held));
  EXPECT_FALSE(logs->Look("b"));
  EXPECT_FALSE(logs->RemoveIfSame("b", held));  // gone already
}

}  // namespace
}  // namespace wl::base
