// The setup worker against the server test host: real SSH, sudo, systemd and
// Docker. One full setup from StartSetup to ready, with the connection cut
// while the image downloads; then a repair whose launcher is killed with
// SIGKILL in the middle and started again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/server_fixture.h"
#include "launcher/remotedeployment/setup_job.h"
#include "system/process/process.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {

class ManagerTestAccess {
 public:
  static base::Error BeginWithoutWorker(Manager& m, std::string_view id, std::string_view action) {
    return m.BeginSetup(id, action, false, false);
  }
  static remotedeployment::SetupStatus Stored(const Manager& m, std::string_view id) { return m.SetupRecord(id); }
};

namespace {

using namespace std::chrono_literals;
using Host = test::Server;
using test::LogWatch;
using ::testing::HasSubstr;

constexpr std::string_view kLauncherVersion = "1.4.0";

class SetupWorkerServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> Make() {
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .logger = [this](std::string_view line) { log_.Add(line); },
        .launcher_version = std::string(kLauncherVersion),
        .key_directory = dir_.Join("ssh"),
        .resolve_release = [this](const base::Context&, std::string_view,
                                  std::string_view architecture) -> base::Result<Release> {
          return Release{"1.0.0", std::string(architecture), Host::Image("healthy")};
        },
        // Shortened pauses: the order of the steps is what is tested.
        .wait = [](const base::Context& ctx, base::Clock::duration d) {
          return ctx.SleepFor(std::min<base::Clock::duration>(d, 500ms));
        },
    });
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }

  std::string UnitState(const std::string& unit) {
    return std::string(base::TrimSpace(Host::MustExec("systemctl show -p ActiveState --value " + unit)));
  }
  std::string Invocation(const std::string& unit) {
    return std::string(base::TrimSpace(Host::MustExec("systemctl show -p InvocationID --value " + unit)));
  }
  std::string UnitOf(const remotedeployment::SetupStatus& s, const std::string& id) {
    return NewSetupJob(id, s.attempt, s.action == "repair", std::string(kLauncherVersion), s.running.reference,
                       s.release)
        .unit;
  }

  wl::test::TempDir dir_;
  LogWatch log_;
};

TEST_F(SetupWorkerServerTest, SetupToReadyThroughACutAndARestartOfTheLauncher) {
  Host::Reset();
  dir_.Write("remote-host-trust.json", Host::TrustFileText());
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  Request request = Host::RequestFor(test::kServerRoot);
  request.dedicated = true;
  base::Result<std::string> id = m->Register("", request);
  ASSERT_TRUE(id) << id.error().Text();
  const base::Context& bg = base::Context::Background();

  // The registry holds the image back, so the download lasts until the
  // connection was cut and taken up again.
  Host::MustExec("systemctl kill --signal=SIGSTOP docker-registry");
  size_t from = log_.Size();
  base::Error started = m->StartSetup(*id);
  ASSERT_FALSE(started) << started.Text();
  ASSERT_GE(log_.Await(from, "phase=download"), 0);
  const std::string unit = UnitOf(ManagerTestAccess::Stored(*m, *id), *id);
  const std::string invocation = Invocation(unit);
  EXPECT_EQ(UnitState(unit), "activating");

  from = log_.Size();
  Host::Cut();
  ASSERT_GE(log_.Await(from, "setup=reconnecting phase=download"), 0);
  from = log_.Size();
  ASSERT_GE(log_.Await(from, "setup=running phase=download details="), 0);
  Host::MustExec("systemctl kill --signal=SIGCONT docker-registry");
  ASSERT_GE(log_.Await(from, "setup=ready phase=ready"), 0);
  remotedeployment::SetupStatus done = m->SetupStatus(*id);
  EXPECT_EQ(done.state, "ready") << done.details;
  EXPECT_EQ(done.message, "Wintrope is ready.");
  EXPECT_EQ(done.running.reference, Host::Image("healthy"));
  // The same job, started once, ended well.
  EXPECT_EQ(Invocation(unit), invocation);
  EXPECT_EQ(UnitState(unit), "active");
  EXPECT_THAT(Host::MustExec("curl -fsS http://127.0.0.1:8787/"), HasSubstr("Wintrope"));

  // A repair begun by this launcher, which then goes away; another one
  // resumes it and is killed while the job waits for the first boot.
  base::Error repair = ManagerTestAccess::BeginWithoutWorker(*m, *id, "repair");
  ASSERT_FALSE(repair) << repair.Text();
  const std::string repair_unit = UnitOf(ManagerTestAccess::Stored(*m, *id), *id);
  ASSERT_NE(repair_unit, unit);
  m.reset();
  Host::CloudInit("hold");
  const std::vector<std::string> args = {dir_.path(), *id, std::string(kLauncherVersion), Host::Image("healthy")};
  {
    base::ScopedContext killed = base::WithCancel(bg);
    std::thread launcher([&] {
      base::Result<system::ProcessResult> r =
          system::RunProcess(killed.ctx(), {.program = WL_SETUP_RESUME, .args = args});
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->signal, SIGKILL) << r->stdout_bytes << r->stderr_bytes;
    });
    // The job was started (and waits), so the launcher is in its poll.
    for (int i = 0; i < 600 && UnitState(repair_unit) != "activating"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(UnitState(repair_unit), "activating");
    killed.Cancel();
    launcher.join();
  }
  const std::string repair_invocation = Invocation(repair_unit);
  EXPECT_EQ(UnitState(repair_unit), "activating");

  Host::CloudInit("0");
  base::ScopedContext limit = base::WithTimeout(bg, 300s);
  base::Result<system::ProcessResult> again =
      system::RunProcess(limit.ctx(), {.program = WL_SETUP_RESUME, .args = args});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->exit_code, 0) << again->stdout_bytes << again->stderr_bytes;
  EXPECT_THAT(again->stdout_bytes, HasSubstr("setup ended: state=ready"));
  EXPECT_EQ(Invocation(repair_unit), repair_invocation);
  EXPECT_EQ(UnitState(repair_unit), "active");
  EXPECT_THAT(Host::MustExec("curl -fsS http://127.0.0.1:8787/"), HasSubstr("Wintrope"));
}

}  // namespace
}  // namespace wl::remotedeployment
