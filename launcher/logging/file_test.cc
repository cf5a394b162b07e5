#include "launcher/logging/file.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "launcher/logging/tail.h"
#include "testing/support/descriptors.h"
#include "testing/support/planted.h"
#include "testing/support/temp_dir.h"

namespace wl::logging {
namespace {

namespace fs = std::filesystem;

class LogFile : public ::testing::Test {
 protected:
  // An earlier run's log of `size` bytes, whole lines of 100 bytes.
  void Leave(const std::string& file, size_t size, char fill) {
    fs::create_directories(logs_);
    std::string text;
    while (text.size() < size) {
      std::string line(std::min<size_t>(100, size - text.size()), fill);
      line.back() = '\n';
      text += line;
    }
    ASSERT_FALSE(base::WriteFileAtomic(file, text));
  }

  std::unique_ptr<File> OpenLog() {
    auto f = File::Open(data_);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? std::move(*f) : nullptr;
  }

  static std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    return r ? *r : std::string("<missing>");
  }
  static std::string Line(size_t len, char fill) {
    std::string s(len, fill);
    s.back() = '\n';
    return s;
  }

  test::TempDir dir_;
  std::string data_ = dir_.path();
  std::string logs_ = data_ + "/logs";
  std::string path_ = logs_ + "/launcher.log";
  std::string older_ = path_ + ".1";
};

// Whether this process holds `path` open, and only close-on-exec.
bool OpenWithCloexec(const std::string& path) {
  std::vector<test::OpenDescriptor> open = test::DescriptorsOpenOn(path);
  return !open.empty() && std::ranges::all_of(open, &test::OpenDescriptor::close_on_exec);
}

TEST_F(LogFile, OpenCreatesOwnerOnlyFolderAndFile) {
  auto f = OpenLog();
  ASSERT_TRUE(f);
  struct stat st;
  ASSERT_EQ(stat(logs_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(OpenWithCloexec(path_));

  auto [n, err] = f->Write("launcher: started\n");
  EXPECT_EQ(n, 18u);
  EXPECT_FALSE(err);
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(Read(path_), "launcher: started\n");
}

TEST_F(LogFile, AppendsToEarlierRun) {
  Leave(path_, 300, 'a');
  auto f = OpenLog();
  ASSERT_TRUE(f);
  (void)f->Write("next\n");
  EXPECT_EQ(Read(path_), std::string(99, 'a') + "\n" + std::string(99, 'a') + "\n" + std::string(99, 'a') + "\nnext\n");
}

TEST_F(LogFile, OpenErrors) {
  // A file where the folder should be.
  ASSERT_FALSE(base::WriteFileAtomic(logs_, "not a folder"));
  auto f = File::Open(data_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "create launcher log directory: open " + logs_ + ": not a folder");

  // A folder where the file should be.
  fs::remove(logs_);
  fs::create_directories(path_);
  f = File::Open(data_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "open launcher log: open " + path_ + ": not a regular file (a folder)");
}

TEST_F(LogFile, RotatesOnlyPastTheLimit) {
  // Landing exactly on the limit keeps the file.
  Leave(path_, kLogLimit - 1000, 'a');
  Leave(older_, 10, 'o');
  auto f = OpenLog();
  ASSERT_TRUE(f);
  std::string first = Line(1000, 'b');
  EXPECT_EQ(f->Write(first).written, 1000u);
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(kLogLimit));
  EXPECT_EQ(Read(older_), Line(10, 'o'));

  // One byte past it moves the whole file to the older generation, replacing
  // the previous one, and the line goes whole into a new file.
  std::string second = Line(1, 'c');
  EXPECT_EQ(f->Write(second).written, 1u);
  EXPECT_EQ(Read(path_), second);
  std::string old = Read(older_);
  EXPECT_EQ(old.size(), static_cast<size_t>(kLogLimit));
  EXPECT_TRUE(old.ends_with(first));
  EXPECT_TRUE(OpenWithCloexec(path_));

  // The size started again from 0: the new file fills up to the limit.
  EXPECT_EQ(f->Write(std::string(kLogLimit - 1, 'd')).written, static_cast<size_t>(kLogLimit - 1));
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(kLogLimit));
  EXPECT_EQ(fs::file_size(older_), static_cast<uintmax_t>(kLogLimit));
}

TEST_F(LogFile, LineThatDoesNotFitStartsNewFile) {
  Leave(path_, 5'242'000, 'a');
  auto f = OpenLog();
  ASSERT_TRUE(f);
  std::string line = Line(1000, 'b');
  (void)f->Write(line);
  EXPECT_EQ(Read(path_), line);
  EXPECT_EQ(fs::file_size(older_), 5'242'000u);
}

TEST_F(LogFile, EarlierRunPastLimitRotatesAtFirstWrite) {
  Leave(path_, 6'000'000, 'a');
  auto f = OpenLog();
  ASSERT_TRUE(f);
  (void)f->Write("launcher: started\n");
  EXPECT_EQ(Read(path_), "launcher: started\n");
  EXPECT_EQ(fs::file_size(older_), 6'000'000u);
}

TEST_F(LogFile, OversizedWriteGoesWholeIntoEmptyFile) {
  auto f = OpenLog();
  ASSERT_TRUE(f);
  std::string big(kLogLimit + 10, 'x');
  EXPECT_EQ(f->Write(big).written, big.size());
  EXPECT_EQ(fs::file_size(path_), big.size());
  EXPECT_FALSE(fs::exists(older_));
  (void)f->Write("after\n");
  EXPECT_EQ(Read(path_), "after\n");
  EXPECT_EQ(fs::file_size(older_), big.size());
}

TEST_F(LogFile, FailedRotationKeepsWritingToSameFile) {
  Leave(path_, 5'242'000, 'a');
  // A non-empty folder in place of the older generation refuses the rename.
  fs::create_directories(older_);
  ASSERT_FALSE(base::WriteFileAtomic(older_ + "/keep", "x"));
  auto f = OpenLog();
  ASSERT_TRUE(f);
  std::string one = Line(1000, 'b'), two = Line(500, 'c');
  base::WriteResult first = f->Write(one);
  EXPECT_EQ(first.written, 1000u);
  EXPECT_FALSE(first.error) << first.error.Text();
  EXPECT_EQ(f->Write(two).written, 500u);
  std::string now = Read(path_);
  EXPECT_EQ(now.size(), 5'243'500u);
  EXPECT_TRUE(now.ends_with(one + two));
  EXPECT_TRUE(OpenWithCloexec(path_));

  // Once the rename works again, the next write rotates everything written.
  fs::remove_all(older_);
  std::string three = Line(10, 'd');
  (void)f->Write(three);
  EXPECT_EQ(Read(path_), three);
  EXPECT_EQ(Read(older_), now);
}

TEST_F(LogFile, ARotationAfterTheFileWasRemovedStartsANewOne) {
  Leave(path_, 5'242'000, 'a');
  auto f = OpenLog();
  ASSERT_TRUE(f);
  fs::remove(path_);
  std::string line = Line(1000, 'b');
  EXPECT_EQ(f->Write(line).written, 1000u);
  EXPECT_EQ(Read(path_), line);
  EXPECT_FALSE(fs::exists(older_));
}

// Two launchers write one log (a second start logs before it hands over):
// the one that did not rotate follows the other's rotation instead of
// rotating the fresh file over the history.
TEST_F(LogFile, ASecondWriterFollowsTheFirstsRotation) {
  Leave(path_, kLogLimit - 60, 'a');
  const std::string history = Read(path_);
  auto first = OpenLog(), second = OpenLog();
  ASSERT_TRUE(first && second);
  const std::string one = Line(100, 'b'), two = Line(23, 'c');
  EXPECT_EQ(first->Write(one).written, one.size());
  EXPECT_EQ(second->Write(two).written, two.size());
  // (Compared as a whole: a diff of megabytes is more than a test can print.)
  const std::string older = Read(older_);
  EXPECT_TRUE(older == history) << "the older generation holds " << older.size() << " bytes";
  EXPECT_EQ(Read(path_), one + two);
}

// Four writers at once across a rotation: every line is in one of the two
// files, whole, and only one rotation happened.
TEST_F(LogFile, ConcurrentWritersLoseNoLineAtARotation) {
  Leave(path_, kLogLimit - 20'000, 'a');
  constexpr int kWriters = 4, kLines = 500;
  std::vector<std::unique_ptr<File>> logs;
  for (int w = 0; w < kWriters; ++w) logs.push_back(OpenLog());
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) (void)logs[w]->Write(fmt::format("writer {} line {:04}\n", w, i));
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string both = Read(older_) + Read(path_);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = fmt::format("writer {} line {:04}\n", w, i);
      ASSERT_NE(both.find(line), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(Read(older_).starts_with(std::string(99, 'a') + "\n")) << "the history was rotated away";
}

// The log folder or the file removed while the launcher runs: the next line
// makes them again, with the same checks, and the log view sees it.
TEST_F(LogFile, ALogRemovedWhileRunningIsMadeAgain) {
  for (const std::string& removed : {path_, logs_}) {
    SCOPED_TRACE(removed);
    fs::remove_all(logs_);
    auto f = OpenLog();
    ASSERT_TRUE(f);
    (void)f->Write("before\n");
    fs::remove_all(removed);
    EXPECT_FALSE(f->Write("after\n").error);
    EXPECT_EQ(Read(path_), "after\n");
    struct stat st;
    ASSERT_EQ(::stat(logs_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto t = Tail(data_, 65536);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "after\n");
    // The same checks: something else put at the name is not written through.
    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_TRUE(fs::is_empty(path_));
    (void)f->Write("not into a folder\n");
    EXPECT_TRUE(fs::is_empty(path_));
    fs::remove(path_);
  }
}

TEST_F(LogFile, CloseEndsFileWritesButNotConsoleCopy) {
  struct Console final : base::Writer {
    base::WriteResult Write(std::string_view b) override {
      got += b;
      return {0, base::New("console gone")};
    }
    std::string got;
  } console;
  auto f = OpenLog();
  ASSERT_TRUE(f);
  auto copy = f->AlsoTo(console);
  // The file's result comes back; the console's failure is ignored.
  base::WriteResult first = copy->Write("one\n");
  EXPECT_EQ(first.written, 4u);
  EXPECT_FALSE(first.error) << first.error.Text();
  ASSERT_FALSE(f->Close());
  auto [n, err] = copy->Write("two\n");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err);
  EXPECT_EQ(Read(path_), "one\n");
  EXPECT_EQ(console.got, "one\ntwo\n");
  EXPECT_FALSE(OpenWithCloexec(path_));
}

}  // namespace
}  // namespace wl::logging

namespace wl::logging {
namespace {

// The data folder is the container's to write: whatever it puts at "logs"
// or at either generation is refused, never written through, read through
// or waited on. The user's file a link points at is unchanged, and none of
// its bytes is read back.
TEST(LogInTheDataFolder, NothingPlantedIsOpened) {
  for (const char* place : {"logs", "logs/launcher.log", "logs/launcher.log.1"}) {
    for (test::Plant kind : test::AllPlants()) {
      if (!test::PlantedAsDescribed(kind)) continue;
      // A folder of the user's is what "logs" should be.
      if (std::string_view(place) == "logs" && kind == test::Plant::kFolder) continue;
      SCOPED_TRACE(std::string(place) + ": " + std::string(test::PlantName(kind)));
      test::TempDir home;
      const std::string secret = home.Write(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
      const std::string data = home.Join(".wintrope");
      fs::create_directories(data + "/logs");
      if (std::string_view(place) == "logs") fs::remove(data + "/logs");
      test::Planted planted(kind, base::JoinPath(data, place), secret);
      auto f = File::Open(data);
      // The older generation is only read back: the current file opens.
      if (std::string_view(place) != "logs/launcher.log.1") {
        ASSERT_FALSE(f) << "opened";
        EXPECT_THAT(f.error().Text(), ::testing::AnyOf(::testing::HasSubstr("not a regular file"),
                                                        ::testing::HasSubstr("not a folder"),
                                                        ::testing::HasSubstr("not a file of this user's")));
      }
      // The current file is empty or missing, so the older one is read too.
      auto t = Tail(data, 65536);
      ASSERT_FALSE(t) << "read: " << t->text;
      EXPECT_THAT(t.error().Text(), ::testing::Not(::testing::HasSubstr("PRIVATE KEY")));
      EXPECT_EQ(base::ReadFile(secret).value_or(""), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    }
  }
}

// A rotation never opens the name again: with the older generation's name
// taken (the rename fails) and a link put at "launcher.log" meanwhile, the
// lines still go to the file opened at the start; once the rename works,
// the new file is made afresh.
TEST(LogFileInTheDataFolder, ARotationFollowsNoLinkPutThereMeanwhile) {
  test::TempDir home;
  const std::string secret = home.Write(".bashrc", "the user's own\n");
  const std::string data = home.Join(".wintrope"), path = data + "/logs/launcher.log";
  fs::create_directories(data + "/logs/launcher.log.1");
  ASSERT_FALSE(base::WriteFileAtomic(data + "/logs/launcher.log.1/keep", "x"));
  auto f = File::Open(data);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ((*f)->Write(std::string(kLogLimit - 10, 'a')).written, static_cast<size_t>(kLogLimit - 10));
  fs::remove(path);
  fs::create_symlink(secret, path);
  EXPECT_EQ((*f)->Write("past the limit\n").written, 15u);
  EXPECT_EQ(base::ReadFile(secret).value_or(""), "the user's own\n");

  // The older generation's name free again: the link is moved aside, and a
  // new file is made in its place.
  fs::remove_all(data + "/logs/launcher.log.1");
  EXPECT_FALSE((*f)->Write("rotated\n").error);
  EXPECT_EQ(base::ReadFile(secret).value_or(""), "the user's own\n");
  EXPECT_EQ(base::ReadRegularFile(path, 1 << 20, base::Links::kRefuse).value_or(""), "rotated\n");
  EXPECT_TRUE(fs::is_symlink(data + "/logs/launcher.log.1"));
}

}  // namespace
}  // namespace wl::logging
