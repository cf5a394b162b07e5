// The watched status against the real engine of the test bed: each kind of
// change made from outside the launcher (a container started, stopped and
// removed by hand, an image removed, the engine stopped and started, the
// client's context switched) and the next status of a watching deployment,
// which must equal the status of a deployment that asks Docker everything.
//
// Each test holds the engine lock; the engine's restart happens under it and
// the engine is brought back on every way out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/engine_testutil.h"
#include "launcher/deployment/status.h"
#include "launcher/deployment/testutil.h"
#include "launcher/docker/discover.h"
#include "system/process/process.h"

namespace wl::deployment {
namespace {

using namespace testutil;

const std::string kScratch = "wintrope-launcher-watch-scratch";
constexpr auto kEventWait = std::chrono::seconds(60);

// Everything a status holds, the parts the page never sees included.
// A socket that takes the client's connection and closes it makes the
// client's transport say either "EOF" or "http: server closed idle
// connection", by a race of its own; both are the same state.
std::string Whole(const Status& s) {
  base::OrderedJson j = s;
  std::string whole = base::Dump(j) + fmt::format(" canStop={} canRepair={}", s.can_stop, s.can_repair);
  static const std::regex kTransport(R"(((?:error during connect|Get \\"[^"\\]*\\"): )(EOF|http: server closed idle connection))");
  return std::regex_replace(whole, kTransport, "$1(closed)");
}

bool EngineAnswers(const docker::Command& cmd) {
  return static_cast<bool>(cmd(Bg(), nullptr, {"--host", kSock, "version", "--format", "{{.Server.Version}}"}));
}

base::Error RunScript(const std::string& name) {
  system::ProcessOptions opts;
  opts.program = std::string(WL_SOURCE_DIR) + "/scripts/testbed/" + name;
  base::Result<system::ProcessResult> run = system::RunProcess(Bg(), opts);
  if (!run) return run.error();
  if (run->error) return base::New(run->error.Text() + ": " + run->stderr_bytes);
  return base::Error();
}

// A socket that stays in place while the engine behind it goes and comes
// back, as a desktop engine's proxy socket does: while the engine is away a
// connection ends without an answer, while it is back it is carried to the
// test bed's engine.
class StandingSocket {
 public:
  StandingSocket(const std::string& path, std::string engine) : engine_(std::move(engine)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(path);
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listener_, 16) == 0;
    if (ok_) accepting_ = std::thread([this] { Accept(); });
  }
  ~StandingSocket() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : carriers_) t.join();
    for (int fd : open_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }
  void Back() { back_ = true; }

 private:
  static sockaddr_un Address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  void Accept() {
    while (true) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR && !stopping_) continue;
        return;
      }
      if (!back_) {
        // The same end every time: no answer, then the rest of what the
        // client sends read away, so that the close resets nothing.
        ::shutdown(c, SHUT_WR);
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[4096];
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
        continue;
      }
      const int e = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = Address(engine_);
      if (e < 0 || ::connect(e, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (e >= 0) ::close(e);
        ::close(c);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(c);
      open_.push_back(e);
      carriers_.emplace_back([c, e] { Carry(c, e); });
    }
  }
  // Both ways until either side ends; the descriptors are closed by the
  // destructor alone, so that none is reused under another's shutdown.
  static void Carry(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || base::SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n))) != 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  const std::string engine_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> back_ = false;
  std::atomic<bool> stopping_ = false;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> open_;  // guarded by mu_
  std::vector<std::thread> carriers_;
};

class WatchEngine : public ::testing::Test, protected EngineBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartEngineBed());
    host_->client_config = config_.path();
    options_ = TestOptions(dir_, host_);
    // The test bed's engine is older than the launcher's minimum.
    options_.minimum_engine_major = 20;
    options_.watch_docker = true;
    watched_ = MustOpen(options_);
    ASSERT_TRUE(watched_);
    ASSERT_NE(watched_->status_watch(), nullptr);
    follower_ = dynamic_cast<const docker::EventFollower*>(&watched_->status_watch()->events());
    ASSERT_NE(follower_, nullptr);
    CleanManaged();

    standin_ = docker::testing::Standin();
    ASSERT_FALSE(Image().empty());
    if (!cmd_(Bg(), nullptr, {"image", "inspect", Image()})) {
      ASSERT_TRUE(cmd_(Bg(), nullptr, {"image", "pull", "--platform", "linux/amd64", standin_["WL_STANDIN_REF"]}));
    }
    ASSERT_FALSE(base::MakeDirs(watched_->container().data));
    ASSERT_FALSE(watched_->PrepareIdentity(Bg(), false));
  }
  void TearDown() override {
    watched_.reset();
    if (cmd_) {
      if (!EngineAnswers(cmd_)) {
        EXPECT_FALSE(RunScript("docker-up.sh"));
      }
      (void)cmd_(Bg(), nullptr, {"container", "rm", "--force", kScratch});
      if (!scratch_image_.empty()) (void)cmd_(Bg(), nullptr, {"image", "rm", "--force", scratch_image_});
    }
    StopEngineBed();
  }
  std::string Image() { return standin_["WL_STANDIN_ID"]; }
  void Docker(const std::vector<std::string>& args) {
    base::Result<std::string> out = cmd_(Bg(), nullptr, args);
    ASSERT_TRUE(out) << out.error().Text();
  }

  // The status of a deployment that asks Docker everything, opened anew so
  // that it reads the record as it is on disk.
  std::string Full() {
    Options o = options_;
    o.watch_docker = false;
    std::unique_ptr<Deployment> full = MustOpen(o);
    return full ? Whole(full->GetStatus(Bg())) : "";
  }
  // The watched status after a change equals the full one.
  void ExpectFull(const std::string& step) {
    const std::string watched = Whole(watched_->GetStatus(Bg()));
    EXPECT_EQ(watched, Full()) << step;
  }
  bool WaitFollower(const std::function<bool(const docker::EngineEvents::State&)>& done) {
    base::ScopedContext limit = base::WithTimeout(Bg(), kEventWait);
    return follower_->WaitFor(limit.ctx(), done);
  }
  // Makes sure the watched deployment keeps answers, then changes something
  // by hand and waits until the engine's stream has said so.
  void ChangeByHand(const std::string& step, const std::function<void()>& change) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(WaitFollower([](const docker::EngineEvents::State& s) { return s.live; }));
    (void)watched_->GetStatus(Bg());
    const uint64_t before = follower_->state().generation;
    change();
    ASSERT_TRUE(WaitFollower([before](const docker::EngineEvents::State& s) { return s.generation > before; }));
    ExpectFull(step);
  }
  // With nothing changing, a status soon reuses every answer. Each round
  // either reuses or follows an event; no event comes forever.
  void ExpectReuse(const std::string& step) {
    const uint64_t before = watched_->status_watch()->counts().reused;
    for (int i = 0; i < 50 && watched_->status_watch()->counts().reused == before; ++i) {
      (void)watched_->GetStatus(Bg());
    }
    EXPECT_GT(watched_->status_watch()->counts().reused, before) << step;
  }
  // A state in which a status fails: after at most two polls (a new
  // endpoint is asked once more) the watched status rests, its polls run no
  // Docker query, and each equals a full one.
  void ExpectRestingFailure(const std::string& step) {
    SCOPED_TRACE(step);
    ExpectFull(step);
    ExpectFull(step);
    for (int i = 0; i < 3; ++i) {
      const uint64_t before = watched_->status_watch()->counts().reused;
      ExpectFull(step);
      EXPECT_EQ(watched_->status_watch()->counts().reused, before + 1) << "poll " << i << " asked Docker";
    }
    EXPECT_FALSE(watched_->GetStatus(Bg()).docker_ready);
  }
  // The next poll after the state ended sees the engine.
  void ExpectSeenAtOnce(const std::string& step) {
    SCOPED_TRACE(step);
    const Status watched = watched_->GetStatus(Bg());
    EXPECT_TRUE(watched.docker_ready) << watched.message;
    EXPECT_EQ(Whole(watched), Full());
  }
  void StartByHand() {
    base::Result<docker::Client> client = watched_->Connect(Bg());
    ASSERT_TRUE(client) << client.error().Text();
    base::Result<std::optional<docker::Container>> before = client->Inspect(Bg(), kName);
    ASSERT_TRUE(before) << before.error().Text();
    Docker({"container", "start", kName});
    // Settled: healthy and answering, so that both statuses see one state.
    base::Error ready = watched_->readiness().WaitForBrowser(Bg(), *client, PreviousRunEnd(*before));
    ASSERT_FALSE(ready) << ready.Text();
  }

  TempDir dir_;
  Options options_;
  std::unique_ptr<Deployment> watched_;
  const docker::EventFollower* follower_ = nullptr;
  std::string scratch_image_;
};

TEST_F(WatchEngine, ContainerStartedStoppedAndRemovedByHand) {
  ExpectFull("nothing yet");
  ASSERT_TRUE(WaitFollower([](const docker::EngineEvents::State& s) { return s.live; }));
  ExpectReuse("no container");

  ChangeByHand("created", [&] { Docker(watched_->container().CreateArgs(Image())); });
  ChangeByHand("started", [&] { StartByHand(); });
  ExpectReuse("running");
  EXPECT_TRUE(watched_->GetStatus(Bg()).browser_ready);
  ChangeByHand("stopped", [&] { Docker({"container", "stop", "--time", "45", kName}); });
  EXPECT_EQ(watched_->GetStatus(Bg()).container_state, "exited");
  ChangeByHand("started again", [&] { StartByHand(); });
  ChangeByHand("removed", [&] { Docker({"container", "rm", "--force", kName}); });
  EXPECT_EQ(watched_->GetStatus(Bg()).container_state, "absent");
}

TEST_F(WatchEngine, ImageRemovedByHand) {
  // An image of this test's own, so that removing it takes nothing from
  // the other tests.
  Docker({"container", "create", "--name", kScratch, Image()});
  base::Result<std::string> made = cmd_(Bg(), nullptr, {"container", "commit", kScratch});
  ASSERT_TRUE(made) << made.error().Text();
  scratch_image_ = std::string(base::TrimSpace(*made));
  Docker({"container", "rm", kScratch});
  Record r = watched_->records().CurrentRecord();
  r.image_id = scratch_image_;
  r.installed = PreparedImage{.image_id = scratch_image_, .prepared_at = "2026-12-15T10:00:00Z"};
  ASSERT_FALSE(watched_->records().Retain(r));
  ExpectFull("installed image kept");
  ASSERT_TRUE(watched_->GetStatus(Bg()).installed.has_value());

  ChangeByHand("image removed", [&] { Docker({"image", "rm", "--force", scratch_image_}); });
  EXPECT_FALSE(watched_->GetStatus(Bg()).installed.has_value());
}

TEST_F(WatchEngine, EngineStoppedAndStarted) {
  Docker(watched_->container().CreateArgs(Image()));
  ExpectFull("created");
  ASSERT_TRUE(WaitFollower([](const docker::EngineEvents::State& s) { return s.live; }));
  ExpectReuse("created");

  // The test bed's engine: only it may be stopped, and it is started again.
  std::ifstream pid_file("/tmp/wintrope-testbed/dockerd.pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0) << "the engine was not started by the test bed";
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string program;
  std::getline(cmdline, program, '\0');
  ASSERT_TRUE(base::HasSuffix(program, "dockerd")) << "the test bed's engine does not run: " << program;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  base::Fd owned(pidfd);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 120'000), 1) << "the engine did not stop";

  ASSERT_TRUE(WaitFollower([](const docker::EngineEvents::State& s) { return !s.live; }));
  ExpectFull("engine stopped");
  EXPECT_FALSE(watched_->GetStatus(Bg()).docker_ready);

  ASSERT_FALSE(RunScript("docker-up.sh"));
  ExpectFull("engine started");
  ASSERT_TRUE(WaitFollower([](const docker::EngineEvents::State& s) { return s.live; }));
  ExpectFull("engine followed again");
  ExpectReuse("engine followed again");
  EXPECT_EQ(watched_->GetStatus(Bg()).container_state, "created");
}

TEST_F(WatchEngine, StoppedEngineRestsAndItsStartIsSeenByTheNextPoll) {
  Docker(watched_->container().CreateArgs(Image()));
  ExpectFull("created");
  ASSERT_FALSE(RunScript("docker-stop.sh"));
  ExpectRestingFailure("engine stopped");
  ASSERT_FALSE(RunScript("docker-up.sh"));
  ExpectSeenAtOnce("engine started");
  EXPECT_EQ(watched_->GetStatus(Bg()).container_state, "created");
}

TEST_F(WatchEngine, NoClientRestsUntilOneAppearsOnPath) {
  base::Result<std::string> real = docker::Executable(env_);
  ASSERT_TRUE(real) << real.error().Text();
  TempDir machine;
  ASSERT_FALSE(base::MakeDirs(machine.Join("bin")));
  docker::Environ bare;
  bare.environment = std::vector<std::string>{"PATH=" + machine.Join("bin"), "HOME=" + machine.Join("home"),
                                              "DOCKER_CONFIG=" + config_.path()};
  host_->discover = [bare] { return docker::Discover(bare); };
  host_->client_files = [bare] { return docker::ClientFingerprint(bare); };
  ExpectRestingFailure("no client");
  EXPECT_TRUE(base::HasPrefix(watched_->GetStatus(Bg()).message, "Docker was not found"));
  ASSERT_EQ(::symlink(real->c_str(), machine.Join("bin/docker").c_str()), 0);
  ExpectSeenAtOnce("client installed");
}

TEST_F(WatchEngine, StoppedDesktopContextRestsUntilItsSocketAppears) {
  TempDir desktop;
  Docker({"context", "create", "desktop-linux", "--docker", "host=unix://" + desktop.Join("docker.sock")});
  Docker({"context", "use", "desktop-linux"});
  ExpectRestingFailure("Docker Desktop stopped");
  ASSERT_EQ(::symlink(kSock.substr(std::string("unix://").size()).c_str(), desktop.Join("docker.sock").c_str()), 0);
  ExpectSeenAtOnce("Docker Desktop started");
  EXPECT_EQ(watched_->GetStatus(Bg()).docker_context, "desktop-linux");
}

// The user's "Check again" asks afresh: an engine back behind a socket that
// stayed in place is seen at once, not after the failure's rest.
TEST_F(WatchEngine, ACheckAgainSeesTheEngineBackBehindASocketThatStayed) {
  TempDir desktop;
  const std::string path = desktop.Join("docker.sock");
  StandingSocket standing(path, kSock.substr(std::string("unix://").size()));
  ASSERT_TRUE(standing.ok());
  Docker({"context", "create", "standing", "--docker", "host=unix://" + path});
  Docker({"context", "use", "standing"});
  ExpectRestingFailure("engine away behind its socket");
  standing.Back();
  const Status checked = watched_->CheckStatus(Bg());
  EXPECT_TRUE(checked.docker_ready) << checked.message;
  EXPECT_EQ(Whole(checked), Full());
  EXPECT_EQ(watched_->GetStatus(Bg()).docker_context, "standing");
}

TEST_F(WatchEngine, EngineRefusedByTheVersionRuleRests) {
  options_.minimum_engine_major = 28;
  watched_ = MustOpen(options_);
  ASSERT_TRUE(watched_);
  ExpectRestingFailure("engine older than the minimum");
  EXPECT_EQ(watched_->GetStatus(Bg()).message,
            "Wintrope needs Docker Engine 28 or newer. Update Docker, then check again.");
}

TEST_F(WatchEngine, ContextSwitched) {
  ExpectFull("default context");
  ASSERT_TRUE(WaitFollower([](const docker::EngineEvents::State& s) { return s.live; }));
  ExpectReuse("default context");
  // The context files are read at each status's start: no event to wait for.
  Docker({"context", "create", "second", "--docker", "host=" + kSock});
  ExpectFull("second context made");
  Docker({"context", "use", "second"});
  ExpectFull("second context chosen");
  EXPECT_EQ(watched_->GetStatus(Bg()).docker_context, "second");
  ExpectReuse("second context");

  TempDir nowhere;
  Docker({"context", "create", "nowhere", "--docker", "host=unix://" + nowhere.Join("docker.sock")});
  Docker({"context", "use", "nowhere"});
  ExpectFull("context without an engine");
  EXPECT_FALSE(watched_->GetStatus(Bg()).docker_ready);

  Docker({"context", "use", "default"});
  ExpectFull("default context again");
  EXPECT_EQ(watched_->GetStatus(Bg()).docker_context, "default");
}

}  // namespace
}  // namespace wl::deployment
