#include "shell/updater/replacement.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/files.h"
#include "shell/updater/digest.h"
#include "testing/support/temp_dir.h"

namespace wl::shell::updater {
namespace {

using namespace std::chrono_literals;

TEST(ReplacementArguments, RoundTripAndRefusals) {
  Replacement r{.target = "/opt/w/wintrope-launcher", .digest_algo = "sha256", .digest_hex = "ab12", .timeout = 1500ms};
  std::vector<std::string> args = r.Arguments(3);
  int64_t fd = -1;
  auto back = Replacement::Parse(args, &fd);
  ASSERT_TRUE(back && *back) << (back && !*back ? back->error().Text() : "");
  EXPECT_EQ((*back)->target, r.target);
  EXPECT_EQ((*back)->digest_algo, "sha256");
  EXPECT_EQ((*back)->digest_hex, "ab12");
  EXPECT_EQ((*back)->timeout, 1500ms);
  EXPECT_EQ(fd, 3);

  // An ordinary run is no replacement; a malformed one is refused.
  EXPECT_FALSE(Replacement::Parse({}, &fd));
  EXPECT_FALSE(Replacement::Parse({"--resume-setup"}, &fd));
  const std::vector<std::vector<std::string>> bad = {
      {std::string(kReplaceArgument)},
      {std::string(kReplaceArgument), "--target=relative/path", "--digest=sha256:ab", "--wait-fd=3"},
      {std::string(kReplaceArgument), "--target=/x", "--digest=ab", "--wait-fd=3"},
      {std::string(kReplaceArgument), "--target=/x", "--digest=sha256:ab", "--wait-fd=three"},
      {std::string(kReplaceArgument), "--target=/x", "--digest=sha256:ab", "--wait-fd=3", "--extra"},
  };
  for (const auto& a : bad) {
    auto got = Replacement::Parse(a, &fd);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << a.back();
  }
  EXPECT_EQ(HandleReplacement({std::string(kReplaceArgument), "--target=x"}), 1);
  EXPECT_EQ(HandleReplacement({"--resume-setup"}), std::nullopt);
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.Write("install/wintrope-launcher", "old program", 0751);
    source_ = dir_.Write("staging/wintrope-launcher", "new program", 0700);
    auto digest = FileDigest(source_, "sha256");
    ASSERT_TRUE(digest);
    r_ = {.target = target_, .digest_algo = "sha256", .digest_hex = Hex(*digest), .timeout = 10s};
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    wait_read_.Reset(fds[0]);
    wait_write_.Reset(fds[1]);
  }
  std::string Target() { return base::ReadFile(target_).value_or("<unreadable>"); }

  test::TempDir dir_;
  std::string target_, source_;
  Replacement r_;
  // Stands for the old process: readable once "it has ended".
  base::Fd wait_read_, wait_write_;
};

TEST_F(ApplyTest, ReplacesOnceTheOldProcessHasEndedKeepingTheMode) {
  wait_write_.Reset();
  ASSERT_FALSE(ApplyReplacement(r_, wait_read_.Get(), source_));
  EXPECT_EQ(Target(), "new program");
  struct stat st;
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751);
  EXPECT_EQ(test::FolderNames(dir_.Join("install")), std::vector<std::string>{"wintrope-launcher"});
}

TEST_F(ApplyTest, WaitsOnARealPidfd) {
  pid_t child = ::fork();
  if (child == 0) {
    ::close(wait_write_.Release());
    char c;
    (void)::read(wait_read_.Get(), &c, 1);  // ends when the test closes its end
    ::_exit(0);
  }
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  ASSERT_TRUE(pidfd.IsOpen());
  // Still running: the time limit ends the wait, the target stays.
  r_.timeout = 200ms;
  base::Error err = ApplyReplacement(r_, pidfd.Get(), source_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the running launcher did not end within 200 ms");
  EXPECT_EQ(Target(), "old program");
  // Ended (not yet reaped): the replacement goes ahead.
  wait_write_.Reset();
  r_.timeout = 60s;
  EXPECT_FALSE(ApplyReplacement(r_, pidfd.Get(), source_));
  EXPECT_EQ(Target(), "new program");
  ::waitpid(child, nullptr, 0);
}

TEST_F(ApplyTest, RefusalsLeaveTheTargetAsItWas) {
  wait_write_.Reset();
  Replacement changed = r_;
  changed.digest_hex = std::string(64, '0');
  base::Error err = ApplyReplacement(changed, wait_read_.Get(), source_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the staged launcher's digest changed");

  Replacement missing = r_;
  missing.target = dir_.Join("install/none");
  EXPECT_TRUE(ApplyReplacement(missing, wait_read_.Get(), source_));

  // A folder the replacement cannot write to: nothing is left in it.
  base::Fd folder(::open(dir_.Join("install").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  ASSERT_EQ(::ioctl(folder.Get(), FS_IOC_GETFLAGS, &flags), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    int frozen = flags | FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(folder.Get(), FS_IOC_SETFLAGS, &frozen), 0);
  } else {
    ASSERT_EQ(::fchmod(folder.Get(), 0555), 0);
  }
  err = ApplyReplacement(r_, wait_read_.Get(), source_);
  if (root) {
    ::ioctl(folder.Get(), FS_IOC_SETFLAGS, &flags);
  } else {
    ::fchmod(folder.Get(), 0755);
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("write beside"), std::string::npos) << err.Text();
  EXPECT_EQ(Target(), "old program");
  EXPECT_EQ(test::FolderNames(dir_.Join("install")), std::vector<std::string>{"wintrope-launcher"});
}

// The replacement gets the arguments, the pidfd as descriptor 3 and
// /dev/null as its input, in a session of its own.
TEST(StartReplacement, HandsOverThePidfdAndTheArguments) {
  test::TempDir dir;
  // The replacement's report comes through a FIFO: reading it waits for the
  // script, whenever it runs.
  std::string fifo = dir.Join("seen");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string program =
      dir.Script("replacement", "{ echo \"$@\"; readlink /proc/$$/fd/0 /proc/$$/fd/3; } > " + fifo + "\n");
  Replacement r{.target = "/opt/w/x", .digest_algo = "sha256", .digest_hex = "ab", .timeout = 5s};
  ASSERT_FALSE(StartReplacement(program, r));
  auto seen = base::ReadFile(fifo);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find("--wintrope-shell-replace --target=/opt/w/x --digest=sha256:ab --wait-fd=3 --timeout-ms=5000"),
            std::string::npos)
      << *seen;
  EXPECT_NE(seen->find("/dev/null"), std::string::npos) << *seen;
  EXPECT_NE(seen->find("anon_inode:[pidfd]"), std::string::npos) << *seen;
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

}  // namespace
}  // namespace wl::shell::updater
