// Starting Docker Desktop, with the real Docker client and a client
// configuration of the test's own: its selected context is Docker Desktop's
// ("desktop-linux") or another one, on a socket that does not exist, so the
// engine is stopped for real. A script in front of the client stands in for
// the desktop plugin, which this computer lacks: it records every call, and
// its desktop start succeeds, fails or hangs as the test asks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/testutil.h"
#include "launcher/deployment/words.h"
#include "launcher/docker/discover.h"

namespace wl::deployment {
namespace {

using namespace testutil;

const std::string kDidNotStart =
    "Docker Desktop didn’t start. Open it from your applications and finish its setup; Wintrope will check again "
    "automatically.";

class DesktopStart : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = WithClientConfig(dir_.Join("docker-config"));
    base::Result<std::string> real = docker::Executable(env_);
    ASSERT_TRUE(real) << real.error().Text();
    script_ = dir_.Script("bin/docker", fmt::format(R"sh(
printf '%s\n' "$*" >> '{calls}'
if [ "$1" = desktop ]; then
  case "$(cat '{mode}' 2>/dev/null)" in
    fail) echo "desktop start: the application is not installed" >&2; exit 1 ;;
    hang) echo $$ > '{pid}'; echo started > '{fifo}'; exec sleep 86400 ;;
  esac
  exit 0
fi
exec '{real}' "$@"
)sh",
                                                    fmt::arg("calls", Calls()), fmt::arg("mode", dir_.Join("mode")),
                                                    fmt::arg("pid", dir_.Join("pid")), fmt::arg("fifo", Fifo()),
                                                    fmt::arg("real", *real)));
    auto host = std::make_shared<TestHost>();
    host->discover = [this]() -> base::Result<docker::Command> {
      if (discover_fails_after_ >= 0 && discoveries_++ >= discover_fails_after_) {
        return base::Fail(docker::ErrNotFound());
      }
      return docker::ClientCommand(script_, env_);
    };
    d_ = MustOpen(TestOptions(dir_, host));
    ASSERT_TRUE(d_);
  }

  // Runs the real client in the test's configuration.
  void Client(const std::vector<std::string>& args) {
    base::Result<docker::Command> client = docker::Discover(env_);
    ASSERT_TRUE(client) << client.error().Text();
    base::Result<std::string> done = (*client)(Bg(), nullptr, args);
    ASSERT_TRUE(done) << done.error().Text();
  }
  // Selects Docker Desktop's context or another one, both on a socket nobody
  // listens on.
  void Select(const std::string& context) {
    if (!contexts_made_) {
      for (const char* name : {"desktop-linux", "other"}) {
        ASSERT_NO_FATAL_FAILURE(Client({"context", "create", name, "--docker", "host=unix://" + dir_.Join("none.sock")}));
      }
      contexts_made_ = true;
    }
    ASSERT_NO_FATAL_FAILURE(Client({"context", "use", context}));
  }
  void Mode(const std::string& mode) { ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("mode"), mode)); }
  std::string Calls() const { return dir_.Join("calls"); }
  std::string Fifo() const { return dir_.Join("started"); }
  // The script's calls, one line each.
  std::vector<std::string> Called() const {
    base::Result<std::string> text = base::ReadFile(Calls());
    std::vector<std::string> lines;
    if (!text) return lines;
    for (std::string_view rest = *text; !rest.empty();) {
      const size_t end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return lines;
  }
  // The calls of the desktop plugin, with or without anything in front.
  std::vector<std::string> DesktopCalls() const {
    std::vector<std::string> out;
    for (const std::string& line : Called()) {
      if (line.starts_with("desktop ") || line.find(" desktop ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  docker::Environ env_;
  std::string script_;
  int discover_fails_after_ = -1;  // discoveries that succeed before it fails; -1: never
  int discoveries_ = 0;
  bool contexts_made_ = false;
  std::unique_ptr<Deployment> d_;
};

TEST_F(DesktopStart, AStoppedDesktopEngineIsStartedByTheClient) {
  struct Case {
    std::string name;
    std::string context;
    std::string mode;
    int discover_fails_after;
    // "" for success; "connect" for the connection's own error.
    std::string error;
    bool starts;
  };
  const std::string not_found = docker::ErrNotFound().Text();
  const std::vector<Case> cases = {
      {"Desktop starts", "desktop-linux", "", -1, "", true},
      {"Desktop fails to start", "desktop-linux", "fail", -1, kDidNotStart, true},
      {"no client for the start", "desktop-linux", "", 1, not_found, false},
      {"another stopped engine", "other", "", -1, "connect", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Select(c.context));
    ASSERT_NO_FATAL_FAILURE(Mode(c.mode));
    ASSERT_EQ(::unlink(Calls().c_str()) == 0 || errno == ENOENT, true);
    discover_fails_after_ = c.discover_fails_after;
    discoveries_ = 0;

    base::Error err = d_->StartDocker(Bg());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else if (c.error == "connect") {
      base::Result<docker::Client> direct = d_->Connect(Bg());
      ASSERT_FALSE(direct);
      EXPECT_EQ(err.Text(), direct.error().Text());
      EXPECT_TRUE(base::As<docker::EngineUnavailableError>(err)) << "returned unchanged";
    } else if (c.error == kDidNotStart) {
      // The user reads the sentence; the text carries the client's words too.
      EXPECT_EQ(FormMessage(err), kDidNotStart);
      EXPECT_TRUE(base::HasPrefix(err.Text(), kDidNotStart + ": Docker command failed: ")) << err.Text();
      EXPECT_NE(err.Text().find("desktop start: the application is not installed"), std::string::npos) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
    // The start has no endpoint in front: the plugin acts on the application.
    EXPECT_EQ(DesktopCalls(), c.starts ? std::vector<std::string>{"desktop start --detach"} : std::vector<std::string>{});
    EXPECT_FALSE(d_->failures().LastFailure()) << "not an action's failure";
  }
}

TEST_F(DesktopStart, AnotherOperationRefusesItBeforeAnyCommand) {
  ASSERT_NO_FATAL_FAILURE(Select("desktop-linux"));
  std::unique_lock<std::mutex> operation = d_->TryOperation();
  ASSERT_TRUE(operation.owns_lock());
  base::Error err = d_->StartDocker(Bg());
  EXPECT_EQ(FormMessage(err), "Another Launcher action is still running. Try again when it finishes.");
  EXPECT_TRUE(Called().empty());
  operation.unlock();

  // Once the lock is free the start runs, and gives the lock back.
  EXPECT_FALSE(d_->StartDocker(Bg()));
  EXPECT_TRUE(d_->TryOperation().owns_lock());
}

TEST_F(DesktopStart, AStartThatHangsIsStoppedWhenTheCallEnds) {
  ASSERT_NO_FATAL_FAILURE(Select("desktop-linux"));
  ASSERT_NO_FATAL_FAILURE(Mode("hang"));
  ASSERT_EQ(::mkfifo(Fifo().c_str(), 0600), 0);
  // Read and write ends in one: the script's "started" never blocks, and the
  // call's end can be told apart from it.
  base::Result<base::Fd> fifo = base::OpenFile(Fifo(), O_RDWR);
  ASSERT_TRUE(fifo) << fifo.error().Text();

  base::ScopedContext call = base::WithCancel(Bg());
  base::Error err;
  std::thread starter([&] {
    err = d_->StartDocker(call.ctx());
    (void)!::write(fifo->Get(), "returned\n", 9);
  });
  char said[16] = {};
  ASSERT_GT(::read(fifo->Get(), said, sizeof said - 1), 0);
  EXPECT_EQ(std::string(said), "started\n") << "the start returned before the client hung";
  call.Cancel();
  starter.join();

  EXPECT_EQ(FormMessage(err), kDidNotStart);
  EXPECT_EQ(err.Text(), kDidNotStart + ": Docker command: context canceled");
  // The hanging client is gone with the call.
  base::Result<std::string> pid = base::ReadFile(dir_.Join("pid"));
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(::kill(std::stoi(std::string(base::TrimSpace(*pid))), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(d_->TryOperation().owns_lock());
}

}  // namespace
}  // namespace wl::deployment
