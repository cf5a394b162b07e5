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
#include "launcher/deployment/readiness.h"
#include "launcher/deployment/testutil.h"
#include "launcher/docker/discover.h"

extern char** environ;

namespace wl::deployment::bridge {
namespace {

using namespace testutil;

const std::string kName = "wintrope-launcher-headless";
const std::string kVolume = "wintrope-launcher-headless-home";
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

}  // namespace
}  // namespace wl::deployment::bridge
