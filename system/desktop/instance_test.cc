#include "system/desktop/instance.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "system/desktop/instance_internal.h"
#include "system/process/process.h"
#include "testing/support/descriptors.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace wl::system {
namespace {

using namespace std::chrono_literals;

// A probe that stays running: its standard input is ours to end, its
// standard output ours to read line by line.
class RunningProbe {
 public:
  explicit RunningProbe(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int err = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (err != 0) {
      ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(err);
      pid_ = -1;
    }
  }
  ~RunningProbe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Finish();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Stops it as SIGSTOP does, and returns once it is stopped.
  void Stop() {
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
    ASSERT_TRUE(WIFSTOPPED(status));
  }
  void Continue() { ASSERT_EQ(::kill(pid_, SIGCONT), 0); }

  // The next line without its line feed; empty when the probe ended first.
  std::string Line() {
    for (;;) {
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      // A bound for a broken probe only: every line the tests wait for comes.
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) {
        ADD_FAILURE() << "no line from the probe";
        return {};
      }
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return {};
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Ends its standard input and waits for it; the rest of its output.
  std::string Finish() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    std::string rest = buffered_;
    buffered_.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(stdout_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return rest;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

// How a probe runs: as whom, from which copy, trying how long to hand over.
struct ProbeAs {
  std::string program = INSTANCE_PROBE;
  // Another user's ids; -1: this process's user.
  int uid = -1;
  int gid = -1;
  // The probe's --wait; 0: its default.
  int wait_ms = 0;

  std::vector<std::string> Argv(const std::string& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    if (uid >= 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
              "--"};
    }
    argv.push_back(program);
    if (wait_ms > 0) argv.insert(argv.end(), {"--wait", std::to_string(wait_ms)});
    argv.push_back(dir);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

struct InstanceTest : ::testing::Test {
  test::TempDir temp;
  std::string root = temp.path();
  std::string dir = temp.Join("com.wintrope.launcher");

  // Runs the probe as a second process; its standard input ends at once.
  system::ProcessResult Probe(const std::vector<std::string>& args, const ProbeAs& as = {}) {
    std::vector<std::string> argv = as.Argv(dir, args);
    system::ProcessOptions po;
    po.program = argv[0];
    po.args.assign(argv.begin() + 1, argv.end());
    // A bound for a probe that hangs, which fails the test.
    base::ScopedContext limit = base::WithTimeout(base::Context::Background(), 20s);
    auto r = system::RunProcess(limit.ctx(), po);
    EXPECT_TRUE(r.has_value());
    return r ? *r : system::ProcessResult{};
  }
};

TEST_F(InstanceTest, ASecondProcessHandsItsCommandLineToTheFirstAndEnds) {
  // A long home folder makes the socket's path longer than a socket address
  // holds.
  const std::string long_dir = temp.Join(std::string(120, 'h') + "/.cache/com.wintrope.launcher");
  for (const std::string& folder : {dir, long_dir}) {
    SCOPED_TRACE(folder);
    dir = folder;
    std::promise<std::vector<std::string>> received;
    auto got = received.get_future();
    auto first =
        DecideInstance({.dir = dir, .on_second = [&](const std::vector<std::string>& a) { received.set_value(a); }});
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_FALSE(first->second());
    EXPECT_TRUE(std::filesystem::is_socket(base::JoinPath(dir, "instance.sock")));

    system::ProcessResult second = Probe({"--flag", "ünïcode arg"});
    EXPECT_EQ(second.exit_code, 0) << second.stderr_bytes;
    EXPECT_EQ(second.stdout_bytes, "second\n");
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<std::string>{"--flag", "ünïcode arg"}));

    // Once the first lets go, the next process is first.
    first->lock.reset();
    EXPECT_FALSE(std::filesystem::exists(base::JoinPath(dir, "instance.sock")));
    EXPECT_EQ(Probe({}).stdout_bytes, "first\n");
  }
  ASSERT_GT(base::JoinPath(long_dir, "instance.sock").size(), sizeof(sockaddr_un::sun_path));
}

TEST_F(InstanceTest, TheLockIsHeldThroughACloseOnExecDescriptorInAPrivateFolder) {
  auto first = DecideInstance({.dir = dir});
  ASSERT_TRUE(first.has_value());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string lock_path = base::JoinPath(dir, "lock");
  int found = 0;
  for (const std::string& path : {lock_path, base::JoinPath(dir, "instance.sock")}) {
    for (const test::OpenDescriptor& d : test::DescriptorsOpenOn(path)) {
      EXPECT_TRUE(d.close_on_exec) << path;
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
}

TEST_F(InstanceTest, AFirstProcessReplacesASocketLeftByACrash) {
  ASSERT_FALSE(base::MakeDirs(dir, 0700));
  std::ofstream(base::JoinPath(dir, "instance.sock")) << "stale";
  std::promise<void> received;
  auto first = DecideInstance({.dir = dir, .on_second = [&](const std::vector<std::string>&) { received.set_value(); }});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(Probe({"x"}).stdout_bytes, "second\n");
  EXPECT_EQ(received.get_future().wait_for(5s), std::future_status::ready);
}

// A start made while the first is closing (it has stopped listening but
// still holds the lock) is not handed to it: it waits and becomes first once
// the lock is free. One that waits longer than it may is told so.
TEST_F(InstanceTest, AStartWhileTheFirstIsClosingTakesTheLockWhenItComesFree) {
  auto first = DecideInstance({.dir = dir});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  first->lock->StopListening();
  EXPECT_FALSE(std::filesystem::exists(base::JoinPath(dir, "instance.sock")));

  RunningProbe later({INSTANCE_PROBE, dir, "late"});
  std::this_thread::sleep_for(300ms);  // it is waiting by now; the result holds either way
  first->lock.reset();
  EXPECT_EQ(later.Line(), "first");
  EXPECT_EQ(Probe({"after"}).stdout_bytes, "second\n");
  EXPECT_EQ(later.Line(), R"(["after"])");
  later.Finish();

  auto holder = DecideInstance({.dir = dir});
  ASSERT_TRUE(holder.has_value() && !holder->second());
  holder->lock->StopListening();
  base::ScopedContext quit = base::WithCancel(base::Context::Background());
  std::thread signal([&] {
    std::this_thread::sleep_for(100ms);
    quit.Cancel();
  });
  auto ended = DecideInstance({.dir = dir, .cancel = quit.ctx()});
  signal.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  EXPECT_TRUE(ended->second()) << "a quit while waiting ends the wait as a second process";
  auto given_up = DecideInstance({.dir = dir, .lock_wait = 200ms});
  ASSERT_FALSE(given_up.has_value()) << "taken as " << (given_up->second() ? "second" : "first");
  EXPECT_EQ(given_up.error().Text(), "decide the launcher instance: the Wintrope Launcher that holds \"" +
                                         base::JoinPath(dir, "lock") +
                                         "\" is still closing. Wait until it has ended (or end it), then start the "
                                         "launcher again");
}

// A first that is closing still holds the lock, and a connection it took
// but does not answer, or left in its queue when it stopped listening, has
// handed nothing over: the later start waits and takes the lock once it is
// free, so that a launcher runs. Here the test is that first.
TEST_F(InstanceTest, AConnectionTheClosingFirstLeavesUnansweredIsNoHandOff) {
  const std::string socket_path = base::JoinPath(dir, "instance.sock");
  struct Case {
    const char* name;
    bool taken;  // accepted and read to its end, else left in the queue
  };
  for (const Case& c : {Case{"left in the queue", false}, Case{"read and left unanswered", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::MakeDirs(dir, 0700));
    base::Fd lock(::open(base::JoinPath(dir, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.IsOpen());
    ASSERT_EQ(::flock(lock.Get(), LOCK_EX), 0);
    ::unlink(socket_path.c_str());
    base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.Get(), 8), 0);

    RunningProbe later({INSTANCE_PROBE, dir, "late"});
    pollfd p{listener.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the later start never connected";
    if (c.taken) {
      base::Fd peer(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(peer.IsOpen());
      char buf[4096];
      while (::read(peer.Get(), buf, sizeof buf) > 0) {
      }
    }
    // It stops listening, then its closing work ends and the lock with it.
    ASSERT_EQ(::unlink(socket_path.c_str()), 0);
    listener.Reset();
    lock.Reset();
    EXPECT_EQ(later.Line(), "first") << "the later start took its connection for a hand-off";
    EXPECT_EQ(Probe({"after"}).stdout_bytes, "second\n");
    EXPECT_EQ(later.Line(), R"(["after"])");
    later.Finish();
  }
}

// The socket is removed at the end only while it is still the one this
// process bound: a later first that took a new lock file (the old one was
// deleted meanwhile) keeps its own, and starts after it still reach it.
TEST_F(InstanceTest, AnEndingFirstLeavesAnotherProcesssSocketInPlace) {
  auto first = DecideInstance({.dir = dir});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(::unlink(base::JoinPath(dir, "lock").c_str()), 0);
  RunningProbe other({INSTANCE_PROBE, dir});
  ASSERT_EQ(other.Line(), "first");

  first->lock.reset();
  EXPECT_TRUE(std::filesystem::is_socket(base::JoinPath(dir, "instance.sock")));
  EXPECT_EQ(Probe({"third"}).stdout_bytes, "second\n");
  EXPECT_EQ(other.Line(), R"(["third"])");
}

// What lies in the folder where the lock or the socket belongs, or a file
// where the folder belongs, is named with what to do about it.
TEST_F(InstanceTest, SomethingElseWhereTheLockOrTheSocketBelongsIsNamed) {
  const std::string lock = base::JoinPath(dir, "lock");
  const std::string socket = base::JoinPath(dir, "instance.sock");
  auto folder = [&] { ASSERT_FALSE(base::MakeDirs(dir, 0700)); };
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  } cases[] = {
      {"a folder for the lock", [&] { folder(); ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); },
       "\"" + lock + "\" is not the launcher's lock file: it is a folder. Remove it and start the launcher again"},
      {"a FIFO for the lock", [&] { folder(); ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "\"" + lock + "\" is not the launcher's lock file: it is a FIFO. Remove it and start the launcher again"},
      {"a link for the lock",
       [&] {
         folder();
         ASSERT_EQ(::symlink(temp.Join("elsewhere").c_str(), lock.c_str()), 0);
       },
       "\"" + lock + "\" is not the launcher's lock file: it is a symbolic link. Remove it and start the launcher again"},
      {"a folder for the socket",
       [&] {
         folder();
         ASSERT_EQ(::mkdir(socket.c_str(), 0700), 0);
         std::ofstream(base::JoinPath(socket, "kept")) << "x";
       },
       "\"" + socket + "\" is not the launcher's socket: it is a folder. Remove it and start the launcher again"},
      {"a file for the folder", [&] { std::ofstream(dir) << "x"; },
       "\"" + dir + "\" is a file where the launcher keeps a folder. Move it somewhere else and start the launcher again"},
      {"a file for the folder's folder",
       [&] {
         dir = temp.Join("settings/instance");
         std::ofstream(temp.Join("settings")) << "x";
       },
       "\"" + temp.Join("settings") +
           "\" is a file where the launcher keeps a folder. Move it somewhere else and start the launcher again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    c.prepare();
    auto d = DecideInstance({.dir = dir});
    ASSERT_FALSE(d.has_value()) << "taken as " << (d->second() ? "second" : "first");
    EXPECT_EQ(d.error().Text(), "decide the launcher instance: " + c.error);
  }
}

// The user's own folder with a loose mode is made private again; what is
// not a folder of the user's own is refused with a text that says what to do.
TEST_F(InstanceTest, TheFolderIsMadePrivateOrRefused) {
  std::string target = base::JoinPath(root, "elsewhere");
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string refusal;  // empty: the process becomes first
  } cases[] = {
      {"others can reach it", [&] { ASSERT_FALSE(base::MakeDirs(dir, 0700)); ASSERT_EQ(::chmod(dir.c_str(), 0755), 0); }, ""},
      {"anyone can write it", [&] { ASSERT_FALSE(base::MakeDirs(dir, 0700)); ASSERT_EQ(::chmod(dir.c_str(), 01777), 0); }, ""},
      {"a link to a private folder",
       [&] {
         ASSERT_FALSE(base::MakeDirs(target, 0700));
         ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
       },
       "is not private to this user: it is a symbolic link. Remove it and start the launcher again"},
      {"a link to nothing", [&] { ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0); },
       "is not private to this user: it is a symbolic link. Remove it and start the launcher again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(target);
    c.prepare();
    auto d = DecideInstance({.dir = dir});
    if (c.refusal.empty()) {
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      EXPECT_FALSE(d->second());
      struct stat st;
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      continue;
    }
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), "decide the launcher instance: \"" + dir + "\" " + c.refusal);
    EXPECT_FALSE(std::filesystem::exists(base::JoinPath(target, "lock"))) << "nothing is made behind the link";
  }
}

TEST_F(InstanceTest, AStoppedFirstDoesNotHoldTheSecond) {
  RunningProbe first({INSTANCE_PROBE, dir});
  ASSERT_EQ(first.Line(), "first");
  first.Stop();
  // A first that accepts nothing: once its backlog is full, a blocking
  // connect would wait for ever.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string socket_path = base::JoinPath(dir, "instance.sock");
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  std::vector<int> queued;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }

  system::ProcessResult second = Probe({"late"}, {.wait_ms = 100});
  EXPECT_EQ(second.exit_code, 0) << second.stderr_bytes;
  EXPECT_EQ(second.stdout_bytes, "second\n");

  // Woken again, the first still takes command lines.
  for (int fd : queued) ::close(fd);
  first.Continue();
  EXPECT_EQ(Probe({"after"}).stdout_bytes, "second\n");
  std::string line;
  while ((line = first.Line()) == "[]") {
  }
  EXPECT_EQ(line, R"(["after"])") << "the queued connections carried nothing; the late one never got through";
}

// Out of descriptors, the first's accept fails while its socket stays
// readable. It waits between attempts rather than spinning, records that
// once, and takes the command line that waited once descriptors are free.
TEST_F(InstanceTest, ListeningOutlastsRunningOutOfDescriptors) {
  auto log = std::make_shared<test::RecordingHandler>();
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::vector<std::string>> received;
  auto first = DecideInstance({.dir = dir, .log = log, .on_second = [&](const std::vector<std::string>& a) {
                                 std::lock_guard lock(mu);
                                 received.push_back(a);
                                 arrived.notify_all();
                               }});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string warning = "could not accept another launcher's command line; trying again";
  auto warnings = [&] {
    std::vector<base::Record> found;
    for (const base::Record& r : log->records()) {
      if (r.message == warning) found.push_back(r);
    }
    return found;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = base::JoinPath(dir, "instance.sock");
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  // UndefinedBehaviorSanitizer checks a virtual call's type with a pipe the
  // first time it meets that type, which fails once the descriptors run out:
  // the listener's log handler is met here first.
  (void)static_cast<base::Handler&>(*log).Enabled(base::Level::kWarn);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct RestoreLimit {
    rlimit limit;
    ~RestoreLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0); }
  };
  base::Fd waiting;
  std::chrono::nanoseconds spent{};
  {
    RestoreLimit restore{before};  // after the filler is closed
    std::vector<base::Fd> filler;
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      base::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.IsOpen()) break;
      filler.push_back(std::move(fd));
    }
    ASSERT_EQ(errno, EMFILE);
    // The one descriptor left goes to the waiting peer's socket: the
    // first's accept then has none.
    filler.pop_back();
    waiting.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(waiting.IsOpen()) << std::strerror(errno);
    ASSERT_EQ(::connect(waiting.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    for (int i = 0; i < 200 && warnings().empty(); ++i) std::this_thread::sleep_for(50ms);
    // The process's time on the processor while this thread sleeps is the
    // listener's: spinning takes most of a second, waiting next to nothing.
    auto cpu = [] {
      timespec t{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto cpu_before = cpu();
    std::this_thread::sleep_for(1s);
    spent = cpu() - cpu_before;
  }
  EXPECT_LT(spent, 250ms) << "the listener spun while accepting failed";
  std::vector<base::Record> failures = warnings();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, base::Level::kWarn);
  ASSERT_EQ(failures[0].attrs.size(), 1u);
  EXPECT_EQ(failures[0].attrs[0].key, "error");
  EXPECT_EQ(failures[0].attrs[0].value, std::strerror(EMFILE));

  // The peer that waited meanwhile is answered, and a start after it is
  // handed over too.
  ASSERT_EQ(base::SendAll(waiting.Get(), internal::HandoffMessage({"waited"})), 0);
  ::shutdown(waiting.Get(), SHUT_WR);
  pollfd p{waiting.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the waiting peer got no answer";
  char answer = 0;
  EXPECT_EQ(::read(waiting.Get(), &answer, 1), 1);
  EXPECT_EQ(Probe({"after"}).stdout_bytes, "second\n");
  // The peer is answered before the command line is passed on.
  std::unique_lock lock(mu);
  arrived.wait_for(lock, 20s, [&] { return received.size() >= 2; });
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"waited"}, {"after"}}));
  EXPECT_EQ(warnings().size(), 1u);
}

// Tests with a real second user, to show that the lock trusts nothing of
// another user's. They need root, to make the user and to act as it.
struct OtherUserTest : InstanceTest {
  static constexpr char kUser[] = "wl-instance-peer";
  static inline uid_t uid = 0;
  static inline gid_t gid = 0;

  // A fixed system user, made once for every run of these tests and kept,
  // since runs of them overlap.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    int lock = ::open("/tmp/wl-instance-peer.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!::getpwnam(kUser)) {
      system::ProcessOptions po{.program = "/usr/sbin/useradd",
                                .args = {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                                         "--shell", "/usr/sbin/nologin", kUser}};
      auto r = system::RunProcess(base::Context::Background(), po);
      if (r && r->exit_code != 0) std::cerr << "useradd: " << r->stderr_bytes;
    }
    if (lock >= 0) ::close(lock);
    if (const passwd* pw = ::getpwnam(kUser)) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }

  ProbeAs peer;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
    ASSERT_NE(uid, 0u) << "no user " << kUser;
    // The second user reaches the folder and runs its own copy of the probe:
    // the build tree may be closed to it.
    ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
    std::string copy = base::JoinPath(root, "instance_probe");
    std::filesystem::copy_file(INSTANCE_PROBE, copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    peer = {.program = copy, .uid = static_cast<int>(uid), .gid = static_cast<int>(gid)};
    // The second user's own private folder.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
  }
};

TEST_F(OtherUserTest, AListenerOfAnotherUserIsNeverHandedACommandLine) {
  RunningProbe first(peer.Argv(dir, {}));
  ASSERT_EQ(first.Line(), "first");
  std::string socket_path = base::JoinPath(dir, "instance.sock");

  // This process is the other user here: the hand-off does not write to a
  // listener that is not its own user's ...
  EXPECT_FALSE(internal::HandOff(socket_path, {"to another user"}, 2s, base::Logger(nullptr)));
  // ... and the listener takes nothing from a peer of another user, even a
  // well-formed command line.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  std::string forged = R"({"args":["from another user"]})";
  // The listener may have refused the peer and closed before the send.
  ssize_t sent = ::send(fd, forged.data(), forged.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(sent == static_cast<ssize_t>(forged.size()) || errno == EPIPE || errno == ECONNRESET)
      << std::strerror(errno);
  ::close(fd);

  // The listener takes connections in turn: once the user's own second
  // start is through, the earlier ones have been dealt with.
  system::ProcessResult own = Probe({"own"}, peer);
  EXPECT_EQ(own.stdout_bytes, "second\n") << own.stderr_bytes;
  EXPECT_EQ(first.Line(), R"(["own"])");
  EXPECT_EQ(first.Finish(), "");
}

TEST_F(OtherUserTest, AFolderOfAnotherUserIsRefused) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "its launcher runs" : "nothing runs");
    std::unique_ptr<RunningProbe> first;
    if (running) {
      first = std::make_unique<RunningProbe>(peer.Argv(dir, {}));
      ASSERT_EQ(first->Line(), "first");
    }
    auto before = std::filesystem::status(dir).permissions();
    auto d = DecideInstance({.dir = dir, .args = {"mine"}});
    ASSERT_FALSE(d.has_value()) << "taken as " << (d->second() ? "second" : "first");
    EXPECT_EQ(d.error().Text(), "decide the launcher instance: \"" + dir + "\" is not private to this user: it belongs to " +
                                    kUser + ". Remove it and start the launcher again");
    EXPECT_EQ(std::filesystem::status(dir).permissions(), before) << "another user's folder is not repaired";
    struct stat st;
    if (::stat(base::JoinPath(dir, "lock").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, uid) << "no lock of this user's";
    }
    if (first) {
      EXPECT_EQ(first->Finish(), "") << "nothing was handed over";
    }
  }
}

}  // namespace
}  // namespace wl::system
