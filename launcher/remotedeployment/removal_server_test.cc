// Removal against the server test host: real SSH, systemd and Docker. One
// full setup, then a removal refused by another launcher's label, a removal
// cut in the middle, and the removal again, which finishes the job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/removal.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/server_fixture.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using namespace std::chrono_literals;
using Host = test::Server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::string_view kRepository = "127.0.0.1:5000/wintrope/headless";
constexpr std::string_view kContainer = "wintrope-launcher-remote";
constexpr std::string_view kVolume = "wintrope-launcher-remote-home";
// A setup unit whose stop waits for a file: the removal blocks there until
// the test lets it go on.
constexpr std::string_view kHeld = "wintrope-setup-held";
constexpr std::string_view kGo = "/run/removal-test-go";

// What of the launcher is on the server, one line per thing found.
std::string Leftovers() {
  return Host::MustExec(fmt::format(
      "systemctl list-units --all --plain --no-legend 'wintrope-setup-*' | cut -d' ' -f1; "
      "docker container ls -a --format '{{{{.Names}}}}' | grep -x {0} || true; "
      "docker volume ls --format '{{{{.Name}}}}' | grep -x {1} || true; "
      "docker image ls --format '{{{{.Repository}}}}' | grep -x {2} || true; "
      "ls -d /var/lib/wintrope /var/lib/wintrope-launcher 2>/dev/null || true",
      kContainer, kVolume, kRepository));
}

// Polls (each look a command on the server) until check holds, for at most
// about limit.
bool Eventually(const std::function<bool()>& check, std::chrono::seconds limit = 60s) {
  for (auto i = limit / 100ms; i > 0; --i) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

class RemovalServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)Host::Exec(fmt::format("touch {}", kGo));
    Host::Reset();
    (void)Host::Exec(fmt::format("rm -f {} /run/removal-test.sh", kGo));
  }

  std::unique_ptr<Manager> Make() {
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .logger = [this](std::string_view line) {
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
        .resolve_release = [](const base::Context&, std::string_view,
                              std::string_view architecture) -> base::Result<Release> {
          return Release{"1.0.0", std::string(architecture), Host::Image("healthy")};
        },
        .wait = [](const base::Context& ctx, base::Clock::duration d) {
          return ctx.SleepFor(std::min<base::Clock::duration>(d, 500ms));
        },
    });
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }

  wl::test::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(RemovalServerTest, AnEngineThatDoesNotAnswerStopsTheRemovalWithItsReason) {
  Host::Reset();
  dir_.Write("remote-host-trust.json", Host::TrustFileText());
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  Request request = Host::RequestFor(test::kServerRoot);
  request.dedicated = true;
  base::Result<std::string> id = m->Register("", request);
  ASSERT_TRUE(id) << id.error().Text();

  // Docker is there but its engine is stopped: nothing may go, since the
  // engine would have told whose container is there.
  Host::MustExec("systemctl stop docker.socket docker.service");
  base::Error err = m->Remove(base::Context::Background(), *id, request.address);
  Host::MustExec("systemctl start docker.socket docker.service");
  EXPECT_EQ(err.Text(), "Removing Wintrope stopped: Docker Engine does not answer.");
  EXPECT_NE(m->SetupStatus(*id).state, "removed");
}

TEST_F(RemovalServerTest, RemovesEverythingButDockerThroughARefusalAndACut) {
  Host::Reset();
  dir_.Write("remote-host-trust.json", Host::TrustFileText());
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  Request request = Host::RequestFor(test::kServerRoot);
  request.dedicated = true;
  base::Result<std::string> id = m->Register("", request);
  ASSERT_TRUE(id) << id.error().Text();
  const base::Context& bg = base::Context::Background();
  const std::string address = request.address;

  ASSERT_FALSE(m->StartSetup(*id));
  ASSERT_TRUE(Eventually([&] {
    const std::string state = m->SetupStatus(*id).state;
    return state == "ready" || state == "failed";
  }, 600s));
  ASSERT_EQ(m->SetupStatus(*id).state, "ready") << m->SetupStatus(*id).details;
  // The worker gone (a removal waits for none), and the browser tunnel up,
  // whose connection the removal uses.
  m->Disconnect(*id);
  ASSERT_FALSE(m->Connect(bg, *id));
  ASSERT_TRUE(m->BrowserURL(bg, *id));
  // A release of another channel, switched away from, is removed too.
  Host::MustExec("docker pull -q " + Host::Image("next"));
  const std::string before = Leftovers();
  ASSERT_THAT(before, HasSubstr("/var/lib/wintrope-launcher"));

  // Another launcher's server (another id, so another owner label):
  // nothing is removed.
  base::Result<std::string> other = m->Register("", request);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(m->Remove(bg, *other, address).Text(),
            "Another Launcher set up Wintrope on this server, so this one can't remove it. Remove it from that "
            "Launcher, or forget the server here.");
  EXPECT_EQ(Leftovers(), before);
  EXPECT_THAT(Host::MustExec("curl -fsS http://127.0.0.1:8787/"), HasSubstr("Wintrope"));

  // Cut while the script stops the setup units.
  Host::MustExec(fmt::format("rm -f {0}; systemd-run --unit={1} -p TimeoutStopSec=250 "
                             "-p ExecStop='/bin/sh -c \"while [ ! -e {0} ]; do sleep 0.1; done\"' sleep infinity",
                             kGo, kHeld));
  base::Error cut;
  std::thread removal([&] { cut = m->Remove(bg, *id, address); });
  EXPECT_TRUE(Eventually([&] {
    return base::TrimSpace(Host::MustExec(fmt::format("systemctl show -p ActiveState --value {}", kHeld))) ==
           "deactivating";
  }));
  Host::Cut();
  removal.join();
  EXPECT_THAT(cut.Text(), HasSubstr("Removing Wintrope stopped: "));
  EXPECT_EQ(m->SetupStatus(*id).state, "ready") << "a removal that did not end leaves the record";
  EXPECT_TRUE(m->BrowserURL(bg, *id)) << "the tunnel stays until a removal has wiped the server";
  // The cut script goes on to its next line, and ends there.
  Host::MustExec(fmt::format("touch {}", kGo));
  EXPECT_TRUE(Eventually([] { return Host::Exec("pgrep -f 'wintrope-remov[e]'").status != 0; }));

  // Again: it finishes, and reports only what it removed now.
  ASSERT_FALSE(m->Remove(bg, *id, address));
  const remotedeployment::SetupStatus removed = m->SetupStatus(*id);
  EXPECT_EQ(removed.state, "removed");
  EXPECT_EQ(removed.message, "Wintrope was removed from your server.");
  ASSERT_EQ(removed.removed.size(), 5u) << base::OrderedJson(removed.removed).dump();
  EXPECT_THAT(removed.removed,
              ElementsAre("Wintrope container (wintrope-launcher-remote)",
                          "Installed AI tools and their sign-ins (Docker volume wintrope-launcher-remote-home)",
                          "Wintrope release images (2)", testing::_,
                          "Launcher's setup files and logs (/var/lib/wintrope-launcher)"));
  EXPECT_THAT(removed.removed[3], MatchesRegex(R"(Conversations, settings and files \(/var/lib/wintrope, [0-9.,]+[KMG]?\))"));
  EXPECT_EQ(Leftovers(), "");
  EXPECT_FALSE(m->BrowserURL(bg, *id)) << "the removal disconnects the server";
  // Docker Engine stays, and answers.
  EXPECT_EQ(Host::Exec("docker info >/dev/null").status, 0);
  {
    std::lock_guard lock(mu_);
    EXPECT_THAT(log_, testing::Contains(HasSubstr("removed after wiping: Wintrope container")));
  }

  // Once more: at once through the manager.
  EXPECT_FALSE(m->Remove(bg, *id, "  " + address + " "));
  EXPECT_EQ(m->StartSetup(*id).Text(), "Wintrope was removed from this server.");

  // The script itself on what a server may hold besides.
  const std::string script = RemovalScript(*id, Release{"1.0.0", "amd64", Host::Image("healthy")});
  struct Case {
    std::string name, prepare, output, after;
  } cases[] = {
      {"another launcher's volume",
       fmt::format("docker volume create --label ai.wintrope.launcher.remote=someone-else {} >/dev/null && "
                   "mkdir /var/lib/wintrope",
                   kVolume),
       "refused\towner\n", std::string(kVolume) + "\n/var/lib/wintrope\n"},
      // A Docker installation that a stopped job left behind is finished
      // before its marker goes.
      {"a Docker installation's marker",
       fmt::format("docker volume rm {} >/dev/null && rmdir /var/lib/wintrope && "
                   "mkdir /var/lib/wintrope-launcher && touch /var/lib/wintrope-launcher/docker-installing",
                   kVolume),
       "removed\tLauncher's setup files and logs (/var/lib/wintrope-launcher)\n", ""},
      {"nothing left", "true", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host::MustExec(c.prepare);
    test::ServerExec ran = Host::Exec("cat >/run/removal-test.sh && sh /run/removal-test.sh", script);
    EXPECT_EQ(ran.status, 0) << ran.errors;
    EXPECT_EQ(ran.output, c.output);
    EXPECT_EQ(Leftovers(), c.after);
  }
}

}  // namespace
}  // namespace wl::remotedeployment
