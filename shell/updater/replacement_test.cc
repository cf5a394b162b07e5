#include "shell/updater/replacement.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "shell/updater/digest.h"
#include "shell/updater/platform.h"
#include "shell/updater/updater.h"
#include "testing/support/temp_dir.h"
#include "testing/support/traced_file_calls.h"

namespace wl::shell::updater {
namespace {

using namespace std::chrono_literals;

TEST(ReplacementArguments, RoundTripAndRefusals) {
  Replacement r{.target = "/opt/w/wintrope-launcher",
                .staged = "/home/u/.cache/wintrope-launcher/updates/wintrope-launcher",
                .digest_algo = "sha256",
                .digest_hex = "ab12",
                .timeout = 1500ms};
  std::vector<std::string> args = r.Arguments(3);
  int64_t fd = -1;
  auto back = Replacement::Parse(args, &fd);
  ASSERT_TRUE(back && *back) << (back && !*back ? back->error().Text() : "");
  EXPECT_EQ((*back)->target, r.target);
  EXPECT_EQ((*back)->staged, r.staged);
  EXPECT_EQ((*back)->digest_algo, "sha256");
  EXPECT_EQ((*back)->digest_hex, "ab12");
  EXPECT_EQ((*back)->timeout, 1500ms);
  EXPECT_EQ(fd, 3);
  // An older build names no staged file.
  r.staged.clear();
  back = Replacement::Parse(r.Arguments(3), &fd);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->staged, "");

  // An ordinary run is no replacement; a malformed one is refused.
  EXPECT_FALSE(Replacement::Parse({}, &fd));
  EXPECT_FALSE(Replacement::Parse({"--resume-setup"}, &fd));
  const std::vector<std::vector<std::string>> bad = {
      {std::string(kReplaceArgument)},
      {std::string(kReplaceArgument), "--target=relative/path", "--digest=sha256:ab", "--wait-fd=3"},
      {std::string(kReplaceArgument), "--target=/x", "--digest=ab", "--wait-fd=3"},
      {std::string(kReplaceArgument), "--target=/x", "--digest=sha256:ab", "--wait-fd=three"},
      {std::string(kReplaceArgument), "--target=/x", "--digest=sha256:ab", "--wait-fd=3", "--extra"},
      {std::string(kReplaceArgument), "--target=/x", "--staged=staged", "--digest=sha256:ab", "--wait-fd=3"},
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
  // The replacement of r from the staged file, held as a started program is.
  base::Error Apply(const Replacement& r, int64_t wait) {
    auto program = ProgramFile::Open(source_);
    if (!program) return program.error();
    return ApplyReplacement(r, wait, *program);
  }

  test::TempDir dir_;
  std::string target_, source_;
  Replacement r_;
  // Stands for the old process: readable once "it has ended".
  base::Fd wait_read_, wait_write_;
};

TEST_F(ApplyTest, ReplacesOnceTheOldProcessHasEndedKeepingTheMode) {
  wait_write_.Reset();
  ASSERT_FALSE(Apply(r_, wait_read_.Get()));
  EXPECT_EQ(Target(), "new program");
  struct stat st;
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751);
  EXPECT_EQ(test::FolderNames(dir_.Join("install")), std::vector<std::string>{"wintrope-launcher"});
}

// The copy reaches the disk before it is renamed over the program, and the
// rename before the replacement ends: a power cut leaves a whole program.
TEST_F(ApplyTest, FlushesTheCopyBeforeTheRenameAndTheFolderAfter) {
  wait_write_.Reset();
  test::TracedFileCalls calls;
  r_.calls = &calls;
  ASSERT_FALSE(Apply(r_, wait_read_.Get()));
  EXPECT_EQ(calls.steps(), (std::vector<std::string>{"create", "write", "sync", "close", "rename", "sync folder"}));
  EXPECT_TRUE(calls.calls()[0].starts_with("create .wintrope-launcher.update-")) << calls.calls()[0];
  EXPECT_EQ(Target(), "new program");

  // A failed flush renames nothing and leaves no copy.
  ASSERT_FALSE(base::WriteFileAtomic(target_, "old program"));
  test::TracedFileCalls failing;
  failing.FailNext("sync", EIO);
  r_.calls = &failing;
  base::Error err = Apply(r_, wait_read_.Get());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Input/output error"), std::string::npos) << err.Text();
  EXPECT_EQ(failing.steps(), (std::vector<std::string>{"create", "write", "sync", "close", "remove"}));
  EXPECT_EQ(Target(), "old program");
  EXPECT_EQ(test::FolderNames(dir_.Join("install")), std::vector<std::string>{"wintrope-launcher"});
}

// Copies that interrupted attempts left are this user's regular files of
// the copy's name: only those go, before the next copy is made.
TEST_F(ApplyTest, RemovesOnlyThisUsersStaleCopies) {
  wait_write_.Reset();
  dir_.Write("install/.wintrope-launcher.update-AbCdEfGhIj", std::string(1000, 'x'), 0755);
  dir_.Write("install/.wintrope-launcher.update-123456", "x", 0600);
  dir_.Write("install/notes.txt", "kept");
  dir_.Write("elsewhere/program", "kept");
  ASSERT_EQ(::symlink(dir_.Join("elsewhere/program").c_str(), dir_.Join("install/.wintrope-launcher.update-link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.Join("install/.wintrope-launcher.update-folder").c_str(), 0700), 0);
  std::vector<std::string> kept = {".wintrope-launcher.update-folder", ".wintrope-launcher.update-link", "notes.txt",
                                   "wintrope-launcher"};
  if (::geteuid() == 0) {
    std::string foreign = dir_.Write("install/.wintrope-launcher.update-other", "x");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.insert(kept.begin() + 2, ".wintrope-launcher.update-other");
  }
  ASSERT_FALSE(Apply(r_, wait_read_.Get()));
  EXPECT_EQ(test::FolderNames(dir_.Join("install")), kept);
  EXPECT_EQ(Target(), "new program");
  EXPECT_EQ(base::ReadFile(dir_.Join("elsewhere/program")).value_or(""), "kept");
}

// The system's file calls, with something else done at the first write.
class AtFirstWrite final : public base::FileCalls {
 public:
  explicit AtFirstWrite(std::function<void()> then) : then_(std::move(then)) {}
  int Create(const std::string& path, base::Fd* fd) override { return real_.Create(path, fd); }
  int Write(const base::Fd& fd, std::string_view bytes) override {
    if (then_) std::exchange(then_, nullptr)();
    return real_.Write(fd, bytes);
  }
  int Sync(const base::Fd& fd) override { return real_.Sync(fd); }
  int Close(base::Fd& fd) override { return real_.Close(fd); }
  int Rename(const std::string& from, const std::string& to) override { return real_.Rename(from, to); }
  int Remove(const std::string& path) override { return real_.Remove(path); }
  int SyncFolder(const std::string& folder) override { return real_.SyncFolder(folder); }

 private:
  std::function<void()> then_;
  base::FileCalls& real_ = base::SystemFileCalls();
};

// A launcher started while the replacement writes its copy (the old one has
// ended, so it takes the lock and starts) cleans up what interrupted updates
// left: the copy being written is no such thing, and stays; a copy left
// before the replacement took the folder is still removed.
TEST_F(ApplyTest, AStartDuringTheCopyLeavesTheCopyInProgress) {
  wait_write_.Reset();
  std::vector<std::string> seen;
  AtFirstWrite calls([&] {
    seen = test::FolderNames(dir_.Join("install"));
    Updater({.staging_dir = dir_.Join("cache/updates"), .target = target_}).Recover();
  });
  r_.calls = &calls;
  dir_.Write("install/.wintrope-launcher.update-LeftBefore", "half a program", 0755);
  ASSERT_FALSE(Apply(r_, wait_read_.Get()));
  ASSERT_EQ(seen.size(), 2u) << "the copy was not made when the start came";
  EXPECT_TRUE(seen[0].starts_with(kCopyPrefix)) << seen[0];
  EXPECT_NE(seen[0], ".wintrope-launcher.update-LeftBefore");
  EXPECT_EQ(Target(), "new program");
  EXPECT_EQ(test::FolderNames(dir_.Join("install")), std::vector<std::string>{"wintrope-launcher"});
}

// Only a pidfd ends its wait when a process ends; any other descriptor is
// refused and left open, since it belongs to something else.
TEST(WaitHandle, AcceptsOnlyAProcessDescriptor) {
  test::TempDir dir;
  base::Fd file(::open(dir.Write("log", "x").c_str(), O_RDONLY | O_CLOEXEC));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::Fd pipe_read(fds[0]), pipe_write(fds[1]);
  for (int fd : {file.Get(), pipe_read.Get()}) {
    {
      WaitHandle h(fd);
      EXPECT_EQ(h.problem(), "descriptor " + std::to_string(fd) + " is not a process descriptor");
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the refused descriptor was closed";
  }
  EXPECT_EQ(WaitHandle(987654).problem(), "no wait descriptor 987654");
  EXPECT_EQ(WaitHandle(-1).problem(), "no wait descriptor");

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  ASSERT_GE(pidfd, 0);
  {
    WaitHandle h(pidfd);
    EXPECT_EQ(h.problem(), "");
    EXPECT_EQ(::fcntl(pidfd, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(pidfd, F_GETFD), -1) << "the accepted descriptor stays open";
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
  base::Error err = Apply(r_, pidfd.Get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the running launcher did not end within 200 ms");
  EXPECT_EQ(NotAppliedCause(err), "the running Launcher didn’t close in time");
  EXPECT_EQ(Target(), "old program");
  // Ended (not yet reaped): the replacement goes ahead.
  wait_write_.Reset();
  r_.timeout = 60s;
  EXPECT_FALSE(Apply(r_, pidfd.Get()));
  EXPECT_EQ(Target(), "new program");
  ::waitpid(child, nullptr, 0);
}

TEST_F(ApplyTest, RefusalsLeaveTheTargetAsItWas) {
  wait_write_.Reset();
  Replacement changed = r_;
  changed.digest_hex = std::string(64, '0');
  base::Error err = Apply(changed, wait_read_.Get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the staged launcher's digest changed");
  EXPECT_EQ(NotAppliedCause(err), "the downloaded update changed before it was installed, so download it again");

  Replacement missing = r_;
  missing.target = dir_.Join("install/none");
  EXPECT_TRUE(Apply(missing, wait_read_.Get()));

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
  err = Apply(r_, wait_read_.Get());
  if (root) {
    ::ioctl(folder.Get(), FS_IOC_SETFLAGS, &flags);
  } else {
    ::fchmod(folder.Get(), 0755);
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("write beside"), std::string::npos) << err.Text();
  EXPECT_EQ(NotAppliedCause(err), "Wintrope Launcher’s folder can’t be changed, so check that you may write to it");
  EXPECT_EQ(Target(), "old program");
  EXPECT_EQ(test::FolderNames(dir_.Join("install")), std::vector<std::string>{"wintrope-launcher"});
}

// The user reads a short cause they can act on, never the chain with its
// paths and the copy's random name: that goes to the log.
TEST(NotAppliedCause, NamesTheCauseWithoutPathsOrTheChain) {
  const std::string copy = "/opt/w/.wintrope-launcher.update-AbCdEfGhIj";
  struct Case {
    base::Error err;
    const char* cause;
  } cases[] = {
      {base::Wrap(base::SystemError("write " + copy, ENOSPC), "write beside /opt/w/wintrope-launcher"),
       "the disk that holds Wintrope Launcher is full, so free up some space"},
      {base::Wrap(base::SystemError("sync " + copy, EDQUOT), "write beside /opt/w/wintrope-launcher"),
       "the disk that holds Wintrope Launcher is full, so free up some space"},
      {base::SystemError("rename " + copy + " /opt/w/wintrope-launcher", EROFS),
       "Wintrope Launcher’s folder can’t be changed, so check that you may write to it"},
      {base::SystemError("set the mode of " + copy, EPERM),
       "Wintrope Launcher’s folder can’t be changed, so check that you may write to it"},
      // The Windows copy's errors, by their Windows codes.
      {base::Wrap(WindowsError("C:\\W\\Wintrope Launcher.exe.new", 112),
                  "write beside C:\\W\\Wintrope Launcher.exe"),
       "the disk that holds Wintrope Launcher is full, so free up some space"},
      {WindowsError("create C:\\W\\Wintrope Launcher.exe.new", 39),
       "the disk that holds Wintrope Launcher is full, so free up some space"},
      {WindowsError("flush C:\\W\\Wintrope Launcher.exe.new", 1295),
       "the disk that holds Wintrope Launcher is full, so free up some space"},
      {base::Wrap(WindowsError("create C:\\W\\Wintrope Launcher.exe.new", 5),
                  "write beside C:\\W\\Wintrope Launcher.exe"),
       "Wintrope Launcher’s folder can’t be changed, so check that you may write to it"},
      {WindowsError("replace C:\\W\\Wintrope Launcher.exe", 19),
       "Wintrope Launcher’s folder can’t be changed, so check that you may write to it"},
      {WindowsError("replace C:\\W\\Wintrope Launcher.exe", 32),
       "something unexpected stopped it; the launcher log has the details"},
      {base::New("descriptor 3 is not a process descriptor"),
       "something unexpected stopped it; the launcher log has the details"},
      {base::SystemError("rename " + copy + " /opt/w/wintrope-launcher", ENOENT),
       "something unexpected stopped it; the launcher log has the details"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NotAppliedCause(c.err), c.cause) << c.err.Text();
  }
  // The code travels with the error, and its text is what the log shows.
  base::Error full = base::Wrap(WindowsError("C:\\W\\x.new", 112), "write beside C:\\W\\x");
  EXPECT_EQ(WindowsCode(full), 112u);
  EXPECT_EQ(full.Text(), "write beside C:\\W\\x: C:\\W\\x.new: error 112");
  EXPECT_EQ(WindowsCode(base::SystemError("write", ENOSPC)), 0u);
}

// The replacement gets the arguments, the pidfd as descriptor 3, /dev/null
// as its input and no other descriptor of ours, in a session of its own. It
// runs from the file that was opened (and checked), though its name was
// given to another program meanwhile.
TEST(StartReplacement, StartsTheProgramItHoldsWithThePidfdAndTheArguments) {
  test::TempDir dir;
  // The replacement's report comes through a FIFO: reading it waits for the
  // program, whenever it runs.
  std::string fifo = dir.Join("seen");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto probe = base::ReadFile(WL_REPLACEMENT_PROBE);
  ASSERT_TRUE(probe);
  std::string staged = dir.Write("staging/wintrope-launcher", *probe, 0700);
  auto program = ProgramFile::Open(staged);
  ASSERT_TRUE(program) << program.error().Text();
  std::string other = dir.Script("other", "echo other program > " + fifo + "\n");
  ASSERT_EQ(::rename(other.c_str(), staged.c_str()), 0);

  Replacement r{.target = fifo, .staged = staged, .digest_algo = "sha256", .digest_hex = "ab", .timeout = 5s};
  ASSERT_FALSE(StartReplacement(*program, r));
  auto seen = base::ReadFile(fifo);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find("args: --wintrope-shell-replace --target=" + fifo + " --staged=" + staged +
                       " --digest=sha256:ab --wait-fd=3 --timeout-ms=5000\n"),
            std::string::npos)
      << *seen;
  EXPECT_NE(seen->find("exe: " + staged + " (deleted)\n"), std::string::npos) << *seen;
  EXPECT_NE(seen->find("in: /dev/null\n"), std::string::npos) << *seen;
  EXPECT_NE(seen->find("wait: anon_inode:[pidfd]\n"), std::string::npos) << *seen;
  // Besides those, only what the test's own caller leaked to it.
  std::string fds = "fds: 0 1 2 3";
  for (int fd = 4; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds += " " + std::to_string(fd);
  }
  EXPECT_NE(seen->find(fds + "\n"), std::string::npos) << *seen;
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

// What is checked is what is copied: the staged file changed once its bytes
// are checked, under its name or in place, never puts those changes in place
// of the program. A copy that read the file again, by its name or through
// the descriptor held, would.
TEST_F(ApplyTest, CopiesOnlyTheBytesItChecked) {
  wait_write_.Reset();
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"another file given its name", [&] { dir_.Write("staging/wintrope-launcher", "other program", 0700); }},
      {"rewritten in place",
       [&] {
         base::Fd fd(::open(source_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
         ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
         ASSERT_EQ(base::WriteAll(fd.Get(), "other program"), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFileAtomic(target_, "old program"));
    dir_.Write("staging/wintrope-launcher", "new program", 0700);
    auto program = ProgramFile::Open(source_);
    ASSERT_TRUE(program) << program.error().Text();
    Replacement r = r_;
    r.staged = source_;
    bool changed = false;
    r.checked = [&] {
      c.change();
      changed = true;
    };
    base::Error err = ApplyReplacement(r, wait_read_.Get(), *program);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(changed) << "the check came after the copy, or never";
    EXPECT_EQ(base::ReadFile(source_).value_or(""), "other program");
    EXPECT_EQ(Target(), "new program");
    EXPECT_EQ(test::FolderNames(dir_.Join("install")), std::vector<std::string>{"wintrope-launcher"});
  }
}

}  // namespace
}  // namespace wl::shell::updater
