// DeploymentService's Open against the real Docker engine of the test bed and
// the stand-in server image: the start runs for real, and the browser probe
// of the test's host decides whether Wintrope answers afterwards.
//
// Holds the engine lock: it uses the managed container's fixed name, volume
// and port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/bridge/service.h"
#include "launcher/deployment/engine_testutil.h"
#include "launcher/deployment/readiness.h"
#include "launcher/deployment/testutil.h"
#include "launcher/docker/discover.h"
#include "launcher/terminalsession/bridge/service.h"
#include "launcher/terminalsession/sessions.h"

extern char** environ;

namespace wl::deployment::bridge {
namespace {

using namespace testutil;

const std::string kNotResponding = "Wintrope isn’t responding yet. Try again when it’s ready.";

class DeploymentServiceEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_ = std::make_unique<docker::testing::EngineLock>();
    // A client configuration of the test's own: its contexts are the test's.
    env_.environment.emplace();
    for (char** e = ::environ; *e; ++e) {
      if (!base::HasPrefix(*e, "DOCKER_CONFIG=")) env_.environment->emplace_back(*e);
    }
    env_.environment->push_back("DOCKER_CONFIG=" + config_.path());
    base::Result<docker::Command> cmd = docker::Discover(env_);
    ASSERT_TRUE(cmd) << cmd.error().Text();
    cmd_ = *cmd;

    host_ = std::make_shared<TestHost>();
    host_->discover = [this] { return docker::Discover(env_); };
    // The real probe, until the test says Wintrope stops answering.
    host_->probe = [this](const base::Context& ctx, const std::string& address) -> base::Result<std::string> {
      if (silent_after_first_answer_ && answered_) return base::Fail("connection refused");
      base::Result<std::string> r = ProbeBrowser(ctx, address);
      if (r) answered_ = true;
      return r;
    };
    Options o = TestOptions(dir_, host_);
    // The test bed's engine is older than the launcher's minimum.
    o.minimum_engine_major = 20;
    d_ = MustOpen(o);
    ASSERT_TRUE(d_);
    Clean();

    std::map<std::string, std::string> standin = docker::testing::Standin();
    const std::string image = standin["WL_STANDIN_ID"];
    ASSERT_FALSE(image.empty());
    base::Result<docker::Client> client = d_->Connect(Bg());
    ASSERT_TRUE(client) << client.error().Text();
    if (!client->Image(Bg(), image)) {
      base::Result<std::string> pulled =
          client->Run(Bg(), {"image", "pull", "--platform", "linux/amd64", standin["WL_STANDIN_REF"]});
      ASSERT_TRUE(pulled) << pulled.error().Text();
    }
    // A stopped container of the launcher's own, as after a stop: Open
    // starts it.
    ASSERT_FALSE(base::MakeDirs(d_->container().data));
    ASSERT_FALSE(d_->PrepareIdentity(Bg(), false));
    base::Result<std::string> made = client->Run(Bg(), d_->container().CreateArgs(image));
    ASSERT_TRUE(made) << made.error().Text();
  }
  void TearDown() override {
    if (cmd_) Clean();
    lock_.reset();
  }
  void Clean() {
    (void)cmd_(Bg(), nullptr, {"container", "rm", "--force", kName});
    (void)cmd_(Bg(), nullptr, {"volume", "rm", "--force", kVolume});
  }

  std::unique_ptr<docker::testing::EngineLock> lock_;
  TempDir config_;
  TempDir dir_;
  docker::Environ env_;
  docker::Command cmd_;
  std::shared_ptr<TestHost> host_;
  std::atomic<bool> silent_after_first_answer_ = false;
  std::atomic<bool> answered_ = false;
  std::unique_ptr<Deployment> d_;
};

struct Opened {
  std::vector<std::string> addresses;
  Opener Func() {
    return [this](const std::string& url) {
      addresses.push_back(url);
      return base::Error();
    };
  }
};

TEST_F(DeploymentServiceEngine, OpenStartsWintropeThenOpensItsAddress) {
  Opened browser;
  Service s(*d_, browser.Func(), nullptr);
  LogCapture log;
  base::Result<std::string> opened = s.Open(Bg());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "");
  EXPECT_EQ(browser.addresses, (std::vector<std::string>{d_->container().url()}));
  std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "launcher: open browser url=" + base::Quote(d_->container().url())),
            lines.end());
}

TEST_F(DeploymentServiceEngine, OpenOfAWintropeThatStopsAnsweringIsRejectedOnce) {
  silent_after_first_answer_ = true;
  Opened browser;
  Service s(*d_, browser.Func(), nullptr);
  LogCapture log;
  base::Result<std::string> opened = s.Open(Bg());
  ASSERT_FALSE(opened);
  EXPECT_EQ(FormMessage(opened.error()), kNotResponding);
  EXPECT_TRUE(answered_) << "the start itself saw Wintrope answer";
  EXPECT_TRUE(browser.addresses.empty());
  // The start's own lines say it completed; the service adds one line.
  std::vector<std::string> open_lines;
  for (const std::string& line : log.Lines()) {
    if (line.starts_with("launcher: action=\"open\"")) open_lines.push_back(line);
  }
  EXPECT_EQ(open_lines, (std::vector<std::string>{"launcher: action=\"open\" rejected: " + kNotResponding}));
}

// The whole path of the interface's terminal: the deployment service opens
// the session of the local container, the terminal service reads, writes
// and ends it.
TEST_F(DeploymentServiceEngine, OpenTerminalThenTheTerminalServiceDrivesIt) {
  Service s(*d_, nullptr, nullptr);
  terminalsession::Sessions sessions(terminalsession::kLauncherKeep);
  s.ServeTerminals(sessions);
  const terminalsession::bridge::Service terminals(sessions);

  base::Result<std::string> id = s.OpenTerminal(Bg(), 120, 30);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "start Wintrope before opening its terminal");

  base::Result<std::string> started = cmd_(Bg(), nullptr, {"container", "start", kName});
  ASSERT_TRUE(started) << started.error().Text();
  id = s.OpenTerminal(Bg(), 120, 30);
  ASSERT_TRUE(id) << id.error().Text();
  base::Result<std::string> again = s.OpenTerminal(Bg(), 120, 30);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *id) << "a live terminal is rejoined";

  std::string seen;
  int64_t offset = 0;
  bool ended = false;
  const base::ScopedContext bound = base::WithTimeout(Bg(), std::chrono::seconds(30));
  // Reads until the output holds text or the terminal has ended.
  auto read_for = [&](const std::string& text) {
    while (seen.find(text) == std::string::npos && !ended && !bound.ctx().Err()) {
      base::Result<terminalsession::Output> out = terminals.Read(bound.ctx(), *id, offset);
      ASSERT_TRUE(out) << out.error().Text();
      seen += out->data;
      offset = out->next;
      ended = out->ended;
    }
  };
  ASSERT_NO_FATAL_FAILURE(read_for(kRenderedPrompt));
  ASSERT_NE(seen.find(kRenderedPrompt), std::string::npos) << seen;
  ASSERT_FALSE(terminals.Write(*id, std::string(kTerminalSize) + " | sed s/^/size=/\n"));
  ASSERT_NO_FATAL_FAILURE(read_for("size=30 120"));
  ASSERT_NE(seen.find("size=30 120"), std::string::npos) << seen;

  // The shell ends by itself; ending the session afterwards is quiet.
  LogCapture log;
  ASSERT_FALSE(terminals.Write(*id, "exit\n"));
  ASSERT_NO_FATAL_FAILURE(read_for("(only the end)"));
  EXPECT_TRUE(ended) << seen;
  EXPECT_FALSE(terminals.End(*id));
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
  base::Result<terminalsession::Output> gone = terminals.Read(Bg(), *id, offset);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "the terminal session has ended");
  sessions.Close();
}

}  // namespace
}  // namespace wl::deployment::bridge
