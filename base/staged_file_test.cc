/*
 * Checks a staged file's whole life against a real temporary folder: staged, written, then
 * committed, discarded or dropped. Most tests hand Stage a call object that records the system
 * calls in order and can be told to make one of them fail, while the others use the default calls.
 * After the steps, the tests compare the recorded calls, the names left in the folder and the
 * target's content, so a leftover temporary file shows as an extra name.
 */
#include "base/staged_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "testing/support/temp_dir.h"
#include "testing/support/traced_file_calls.h"

namespace wl::base {
namespace {

class Staged : public ::testing::Test {
 protected:
  std::vector<std::string> Names() const { return test::FolderNames(dir_); }

  // Must stay the first member: dir_ and target_ are initialised from it, and members are built in
  // the order of their declaration.
  test::TempDir temp_;
  const std::string dir_ = temp_.path();
  const std::string target_ = temp_.Join("state.json");
};

// The set has 32 characters, so "letters" takes in the digits 2 to 7; lower case and 0, 1, 8 and 9
// are refused.
bool RandomLetters(std::string_view s) {
  return s.size() == 10 && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string_view::npos;
}

// The record's two halves (flush first, publish later) reach the disk in the
// same order as a write in one go.
TEST_F(Staged, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
  for (bool finish_first : {false, true}) {
    SCOPED_TRACE(finish_first ? "finished, then committed" : "committed at once");
    // The second round would otherwise find the first round's target, and the check after Finish
    // expects the temporary file alone in the folder.
    std::filesystem::remove(target_);
    test::TracedFileCalls calls;
    Result<StagedFile> file = StagedFile::Stage(target_, {.calls = &calls});
    ASSERT_TRUE(file) << file.error().Text();
    const std::string name = file->path().substr(dir_.size() + 1);
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the write
    // succeeded.
    ASSERT_FALSE(file->Write("new"));
    if (finish_first) {
      ASSERT_FALSE(file->Finish());
      EXPECT_EQ(calls.steps(), (std::vector<std::string>{"create", "write", "sync", "close"}));
      EXPECT_EQ(Names(), std::vector<std::string>{name}) << "nothing is replaced yet";
    }
    ASSERT_FALSE(file->Commit());
    // One list serves both rounds: a Commit after Finish must not sync or close a second time.
    EXPECT_EQ(calls.calls(), (std::vector<std::string>{"create " + name, "write " + name, "sync " + name,
                                                       "close " + name, "rename " + name + " state.json",
                                                       "sync folder " + dir_}));
    EXPECT_EQ(file->path(), "");
    EXPECT_EQ(*ReadFile(target_), "new");
    EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
  }
}

TEST_F(Staged, NamesTheTemporaryFileBesideItsTarget) {
  struct Case {
    const char* name;
    StageOptions options;
    std::string prefix, suffix;
  };
  const Case cases[] = {
      {"default", {}, "state.json.tmp-", ""},
      {"prefix and suffix", {.prefix = ".deployment-", .suffix = ".json"}, ".deployment-", ".json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case finds neither a nor b, so Stage has to create both levels; the second finds
    // them there.
    Result<StagedFile> file = StagedFile::Stage(dir_ + "/a/b/state.json", c.options);
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ(DirName(file->path()), dir_ + "/a/b");
    // Skips the five characters of "/a/b/" after the folder's path.
    std::string name = file->path().substr(dir_.size() + 5);
    ASSERT_TRUE(HasPrefix(name, c.prefix) && name.ends_with(c.suffix)) << name;
    // What lies between prefix and suffix is the random part: "state.json.tmp-" is 15 characters,
    // so a default name of 25 leaves 10. The assertion before this keeps the lengths from running
    // past the name.
    EXPECT_TRUE(RandomLetters(name.substr(c.prefix.size(), name.size() - c.prefix.size() - c.suffix.size()))) << name;
    struct stat st;
    ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(Staged, TriesAnotherNameOnlyWhenTheFirstIsTaken) {
  test::TracedFileCalls taken;
  // Only the next create fails, so the second attempt goes through under another name.
  taken.FailNext("create", EEXIST);
  Result<StagedFile> file = StagedFile::Stage(target_, {.calls = &taken});
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(taken.steps(), (std::vector<std::string>{"create", "create"}));

  test::TracedFileCalls refused;
  // A refused permission would meet any other name in the folder as well, so one attempt is
  // expected and its errno must reach the caller.
  refused.FailNext("create", EACCES);
  Result<StagedFile> none = StagedFile::Stage(target_, {.calls = &refused});
  ASSERT_FALSE(none);
  EXPECT_EQ(Errno(none.error()), EACCES);
  EXPECT_TRUE(HasPrefix(none.error().Text(), "create " + target_ + ".tmp-")) << none.error().Text();
  EXPECT_EQ(refused.steps(), std::vector<std::string>{"create"});
}

// A file whose bytes did not all reach the disk is never put in place, even
// when the caller goes on to commit.
TEST_F(Staged, AFailedWriteOrFlushIsNeverCommitted) {
  struct Case {
    const char* step;
    int err;
  };
  const Case cases[] = {{"write", ENOSPC}, {"sync", EIO}, {"close", EIO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_FALSE(WriteFileAtomic(target_, "old"));
    // Declared outside the inner block because the staged file keeps a pointer to it, and its
    // destructor still makes calls after a failure.
    test::TracedFileCalls calls;
    calls.FailNext(c.step, c.err);
    {
      Result<StagedFile> file = StagedFile::Stage(target_, {.calls = &calls});
      ASSERT_TRUE(file) << file.error().Text();
      Error wrote = file->Write("new");
      Error finished = file->Finish();
      // A failed write shows in Write, a failed sync or close not before Finish, so either may be
      // the one to report.
      EXPECT_TRUE(wrote || finished);
      Error committed = file->Commit();
      ASSERT_TRUE(committed);
      // Commit must give back the first failure, with its errno and step, and not a general
      // refusal.
      EXPECT_EQ(Errno(committed), c.err);
      EXPECT_TRUE(HasPrefix(committed.Text(), std::string(c.step) + " " + file->path())) << committed.Text();
    }
    for (const std::string& step : calls.steps()) EXPECT_NE(step, "rename");
    EXPECT_EQ(*ReadFile(target_), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"state.json"}) << "the staged file went with its owner";
  }
}

TEST_F(Staged, DiscardsWhatIsNotCommitted) {
  ASSERT_FALSE(WriteFileAtomic(target_, "old"));
  std::string path;
  {
    Result<StagedFile> dropped = StagedFile::Stage(target_);
    ASSERT_TRUE(dropped);
    ASSERT_FALSE(dropped->Write("never"));
    path = dropped->path();
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"}) << path;

  Result<StagedFile> kept = StagedFile::Stage(target_);
  ASSERT_TRUE(kept);
  {
    // The move leaves kept with an empty path; moving back empties moved in turn, so its
    // destructor at the end of the block has nothing to remove.
    StagedFile moved = std::move(*kept);
    path = moved.path();
    EXPECT_EQ(kept->path(), "");
    *kept = std::move(moved);
  }
  EXPECT_EQ(kept->path(), path) << "the moved-from owner removed nothing";
  EXPECT_TRUE(std::filesystem::exists(path));
  Result<StagedFile> other = StagedFile::Stage(target_);
  ASSERT_TRUE(other);
  *kept = std::move(*other);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file replaced by a move is discarded";

  ASSERT_FALSE(kept->Discard());
  EXPECT_FALSE(kept->Discard()) << "twice is no error";
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
  EXPECT_EQ(*ReadFile(target_), "old");
  // After Discard the path is empty, so Commit has to report an error and leave the target alone.
  EXPECT_TRUE(kept->Commit()) << "nothing is left to commit";
  EXPECT_EQ(*ReadFile(target_), "old");

  // A staged file that cannot be removed says so.
  Result<StagedFile> stuck = StagedFile::Stage(target_);
  ASSERT_TRUE(stuck);
  path = stuck->path();
  // Puts a folder with a child where the staged file was, since unlinking a folder fails with
  // EISDIR on Linux, whatever the user's rights.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_FALSE(MakeDirs(path + "/inner"));
  Error removed = stuck->Discard();
  EXPECT_EQ(Errno(removed), EISDIR) << removed.Text();
  EXPECT_TRUE(HasPrefix(removed.Text(), "remove " + path + ": ")) << removed.Text();
}

}  // namespace
}  // namespace wl::base
