// What the real-engine tests of this package share: the engine lock, a
// Docker client configuration of the test's own, and a host with the real
// client and browser probe, whose every command a test may fail or watch.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/readiness.h"
#include "launcher/deployment/testutil.h"
#include "launcher/docker/discover.h"


namespace wl::deployment::testutil {

inline const std::string kName = "wintrope-launcher-headless";
inline const std::string kVolume = "wintrope-launcher-headless-home";
inline const std::string kUnhealthy =
    "Wintrope’s startup health check failed. Check its container logs in Docker. Your data is kept.";
inline const std::string kNotAvailable =
    "Wintrope’s browser address didn’t become available. Check its container in Docker Desktop. Your data is kept.";

// The container shell's prompt as drawn. A line typed before the shell has
// read its start-up files and set up its line editing can reach it mangled:
// the tests wait for the first prompt before they type.
inline constexpr char kRenderedPrompt[] = "\x1b[1;32mwintrope\x1b[0m";

// Typed into a container terminal: prints its size once it has one. An
// engine older than 23 takes the size from the client only after the shell
// has started; until then it is 0 by 0, for which the container's stty
// prints nothing and still succeeds. The shell looks again every tenth of a
// second instead of waiting for SIGWINCH, which can come before the wait
// starts, or before the size it announces can be read.
inline constexpr char kTerminalSize[] =
    "bash -c 'until s=$(stty size 2>/dev/null) && [ -n \"$s\" ] && [ \"${s%% *}\" != 0 ]; do sleep 0.1; done; "
    "echo \"$s\"'";

class EngineBed {
 protected:
  // Takes the engine lock and finds the client; ASSERTs, so the caller's
  // SetUp runs it under ASSERT_NO_FATAL_FAILURE.
  void StartEngineBed() {
    lock_ = std::make_unique<docker::testing::EngineLock>();
    // A client configuration of the test's own: its contexts are the test's.
    env_ = WithClientConfig(config_.path());
    base::Result<docker::Command> cmd = docker::Discover(env_);
    ASSERT_TRUE(cmd) << cmd.error().Text();
    cmd_ = *cmd;

    // The real client and probe; the fixed identity of the tests.
    host_ = std::make_shared<TestHost>();
    host_->discover = [this]() -> base::Result<docker::Command> {
      base::Result<docker::Command> real = docker::Discover(env_);
      if (!real || !fault_) return real;
      return docker::Command([real = *real, this](const base::Context& ctx, base::Writer* w,
                                                  const std::vector<std::string>& args) -> base::Result<std::string> {
        if (base::Error e = fault_(args)) return base::Fail(e);
        return real(ctx, w, args);
      });
    };
    host_->probe = [](const base::Context& ctx, const std::string& address) { return ProbeBrowser(ctx, address); };
  }
  // Once the deployment is open: no managed container or volume, the
  // stand-in's references, and a client of the deployment's engine.
  void ConnectEngineBed(const Deployment& d) {
    CleanManaged();
    standin_ = docker::testing::Standin();
    ASSERT_FALSE(standin_["WL_STANDIN_REF"].empty());
    base::Result<docker::Client> c = d.Connect(Bg());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }
  void StopEngineBed() {
    if (cmd_) CleanManaged();
    lock_.reset();
  }
  // A deployment over dir with this bed's host, its options changed by edit
  // when given. The test bed's engine is older than the launcher's minimum,
  // so the minimum is lowered.
  std::unique_ptr<Deployment> OpenOnEngine(const TempDir& dir,
                                           const std::function<void(Options&)>& edit = nullptr) {
    Options o = TestOptions(dir, host_);
    o.minimum_engine_major = 20;
    if (edit) edit(o);
    return MustOpen(o);
  }
  // Creates the managed container from the stand-in (pulled when the engine
  // lacks it), with the data folder and identity file it mounts. After
  // ConnectEngineBed.
  void CreateFromStandin(const Deployment& d) {
    const std::string image = standin_["WL_STANDIN_ID"];
    if (!client_->Image(Bg(), image)) {
      base::Result<std::string> pulled =
          client_->Run(Bg(), {"image", "pull", "--platform", "linux/amd64", standin_["WL_STANDIN_REF"]});
      ASSERT_TRUE(pulled) << pulled.error().Text();
    }
    ASSERT_FALSE(base::MakeDirs(d.container().data));
    ASSERT_FALSE(d.PrepareIdentity(Bg(), false));
    base::Result<std::string> made = client_->Run(Bg(), d.container().CreateArgs(image));
    ASSERT_TRUE(made) << made.error().Text();
  }
  // Removes the managed container and its home volume, whatever they are.
  void CleanManaged() {
    (void)cmd_(Bg(), nullptr, {"container", "rm", "--force", kName});
    (void)cmd_(Bg(), nullptr, {"volume", "rm", "--force", kVolume});
  }

  // The stand-in's marker files in a data folder: each makes it fail in its
  // own way.
  static void Mark(const std::string& data, const std::string& marker, const std::string& content = "") {
    ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(data, marker), content));
  }
  static void Unmark(const std::string& data, const std::string& marker) {
    ASSERT_EQ(::unlink(base::JoinPath(data, marker).c_str()), 0);
  }

  std::unique_ptr<docker::testing::EngineLock> lock_;
  TempDir config_;
  docker::Environ env_;
  docker::Command cmd_;
  std::shared_ptr<TestHost> host_;
  // The failure of a client command, or none; it sees every command of the
  // host's client. Set before the query.
  std::function<base::Error(const std::vector<std::string>& args)> fault_;
  std::optional<docker::Client> client_;
  std::map<std::string, std::string> standin_;
};

}  // namespace wl::deployment::testutil
