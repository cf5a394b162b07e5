// The setup job on the server test host: the job-status and job-start
// commands over SSH through the root runner, as the worker runs them, against
// the server's real systemd, Docker and sudo. One prepared server serves
// every case; each test puts it back as it came up first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/server_fixture.h"
#include "launcher/remotedeployment/setup_job.h"
#include "launcher/remotedeployment/ssh_connection.h"

namespace wl::remotedeployment {
namespace {

using test::Server;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kServerId = "server-under-test";
constexpr std::string_view kLauncher = "0.1.0";

headlessreleases::Release ReleaseOf(std::string_view image) { return {"1.0.0", "amd64", Server::Image(image)}; }

// A signed-in connection and its root runner, for one user.
struct Session {
  std::unique_ptr<SshConnection> connection;
  std::optional<RootRunner> root;

  explicit Session(std::string_view user) {
    Request request = Server::RequestFor(user);
    if (user == test::kServerSudoUser) request.sudo_password = Server::Password(user);
    base::Result<std::unique_ptr<SshConnection>> c =
        DialSsh(base::Context::Background(), request, Server::TrustServer(), std::nullopt);
    if (!c) {
      ADD_FAILURE() << "dial " << user << ": " << c.error().Text();
      return;
    }
    connection = std::move(*c);
    base::Result<RootRunner> r = RootRun(base::Context::Background(), *connection, request.sudo_password);
    if (!r) {
      ADD_FAILURE() << "root runner for " << user << ": " << r.error().Text();
      return;
    }
    root.emplace(std::move(*r));
  }

  // command as root; a failure fails the test.
  std::string Run(std::string_view command) const {
    base::Result<std::string> out = root->Run(command);
    EXPECT_TRUE(out) << command << ": " << out.error().Text();
    return out ? *out : std::string();
  }
};

// Starts the job as the worker does: status, then the start command only
// from "inactive".
void StartJob(const Session& s, const SetupJob& job) {
  base::Result<JobStatus> status = job.Status(*s.root);
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_EQ(status->state, kUnitInactive);
  base::Result<std::string> started = s.root->Run(job.StartCommand());
  ASSERT_TRUE(started) << started.error().Text();
}

// Follows the job's status until it has ended. The job has no wait of its
// own shorter than the ctest limit that could end it here.
JobStatus AwaitJob(const Session& s, const SetupJob& job) {
  base::Result<JobStatus> status;
  for (int polls = 0; polls < 1200; ++polls) {
    status = job.Status(*s.root);
    EXPECT_TRUE(status) << status.error().Text();
    if (!status) return {};
    if (status->state != kUnitActivating) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the job never ended; its log:\n" << status->log;
  return *status;
}

JobStatus RunJob(const Session& s, const SetupJob& job) {
  StartJob(s, job);
  return AwaitJob(s, job);
}

SetupJob Job(std::string_view attempt, std::string_view image, bool repair = false, std::string keep = "") {
  return NewSetupJob(kServerId, attempt, repair, std::string(kLauncher), std::move(keep), ReleaseOf(image));
}

// The number of the script's line that starts with text: the line the error
// trap names when that test fails.
int LineOf(const std::string& script, std::string_view text) {
  int line = 1;
  for (size_t at = 0; at < script.size(); ++line) {
    if (std::string_view(script).substr(at).starts_with(text)) return line;
    const size_t next = script.find('\n', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  ADD_FAILURE() << "no line starts with " << text;
  return 0;
}

std::string FailedOn(const SetupJob& job, std::string_view text) {
  return fmt::format("Setup failed on line {} (exit 1).", LineOf(job.InstallScript(), text));
}

int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

base::Json Inspect(const Session& s, std::string_view what) {
  base::Json j = base::Json::parse(s.Run(fmt::format("docker inspect --format '{{{{json .}}}}' {}", what)), nullptr,
                                   /*allow_exceptions=*/false);
  EXPECT_FALSE(j.is_discarded()) << what;
  return j;
}

class SetupJobOnServer : public ::testing::Test {
 protected:
  void SetUp() override { Server::Reset(); }
};

// One full installation, then what follows it on the same server: a second
// start of the same attempt, an update, a repair, a release that exits.
TEST_F(SetupJobOnServer, InstallsThenUpdatesRepairsAndStopsWaitingForAnExitingRelease) {
  Server::CloudInit("hold");
  Session sudo(test::kServerSudoUser);
  ASSERT_TRUE(sudo.root);
  const SetupJob first = Job("attempt-1", "healthy");
  StartJob(sudo, first);
  // The job waits for the server's first boot, with nothing but its mark
  // written; a first boot that reported errors has still finished.
  for (int polls = 0; sudo.Run("pgrep -f '[c]loud-init status --wait' >/dev/null && echo waiting || true").empty();
       ++polls) {
    ASSERT_LT(polls, 600) << "the job never asked cloud-init";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  base::Result<JobStatus> waiting = first.Status(*sudo.root);
  ASSERT_TRUE(waiting) << waiting.error().Text();
  EXPECT_EQ(waiting->state, kUnitActivating);
  EXPECT_EQ(waiting->phase, "");
  EXPECT_EQ(sudo.Run("cat /var/lib/wintrope-launcher/launcher-version"), "0.1.0\n");
  Server::CloudInit("1");
  JobStatus status = AwaitJob(sudo, first);
  ASSERT_EQ(status.state, kUnitActive) << status.log;
  EXPECT_EQ(status.phase, "ready");
  EXPECT_THAT(status.log, HasSubstr("Wintrope is ready.\n"));

  // Wintrope answers on the server's own loopback.
  EXPECT_EQ(sudo.Run("curl -fsS -o /dev/null -w '%{http_code}' http://127.0.0.1:8787/"), "200");
  EXPECT_EQ(sudo.Run("stat -c '%a %u:%g' /var/lib/wintrope-launcher /var/lib/wintrope-launcher/host-identity.json "
                     "/var/lib/wintrope " +
                     first.work + " " + first.work + "/install.sh"),
            "700 0:0\n444 0:0\n700 1000:1000\n700 0:0\n700 0:0\n");
  EXPECT_EQ(sudo.Run("cat /var/lib/wintrope-launcher/host-identity.json"),
            fmt::format("{{\"version\":1,\"platform\":\"linux\",\"identifier\":\"{}\"}}\n", Server::MachineId()));

  // The container as the table gives it.
  base::Json c = Inspect(sudo, "wintrope-launcher-remote");
  EXPECT_EQ(c["Name"], "/wintrope-launcher-remote");
  EXPECT_EQ(c["Config"]["Labels"]["ai.wintrope.launcher.remote"], first.owner);
  EXPECT_EQ(c["Config"]["Labels"]["ai.wintrope.launcher.config"], "1");
  EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(c["Config"]["StopTimeout"], 45);
  EXPECT_EQ(c["Config"]["User"], "0:0");
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], "bridge");
  EXPECT_EQ(c["HostConfig"]["PortBindings"],
            base::Json::parse(R"({"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"8787"}]})"));
  EXPECT_EQ(c["HostConfig"]["Mounts"], base::Json::parse(R"([
    {"Type":"volume","Source":"wintrope-launcher-remote-home","Target":"/home/wintrope",
     "VolumeOptions":{"NoCopy":true,"DriverConfig":{}}},
    {"Type":"bind","Source":"/var/lib/wintrope","Target":"/home/wintrope/.wintrope"},
    {"Type":"bind","Source":"/var/lib/wintrope-launcher/host-identity.json",
     "Target":"/run/wintrope/host-identity.json","ReadOnly":true}])"));
  std::vector<std::string> env;
  for (const base::Json& e : c["Config"]["Env"]) {
    if (!e.get<std::string>().starts_with("PATH=")) env.push_back(e.get<std::string>());  // the image's own
  }
  EXPECT_THAT(env, UnorderedElementsAre(
                       "WINTROPE_UID=1000", "WINTROPE_GID=1000", "WINTROPE_CONTAINER_HOME=/home/wintrope",
                       "WINTROPE_CONTAINER=1", "WINTROPE_HEADLESS_ACCESS=local", "WINTROPE_HEADLESS_ADDR=0.0.0.0:8080",
                       "WINTROPE_DEPLOYMENT=remote", "WINTROPE_LAUNCHER_PLATFORM=linux",
                       "WINTROPE_LAUNCHER_VERSION=0.1.0", "CODEX_HOME=/home/wintrope/.wintrope/state/container/codex",
                       "CLAUDE_CONFIG_DIR=/home/wintrope/.wintrope/state/container/claude",
                       "PI_CODING_AGENT_DIR=/home/wintrope/.wintrope/state/container/pi"));
  EXPECT_EQ(c["Config"]["Image"], Server::Image("healthy"));
  EXPECT_EQ(Inspect(sudo, "wintrope-launcher-remote-home")["Labels"],
            base::Json::parse(fmt::format(R"({{"ai.wintrope.launcher.remote":"{}"}})", first.owner)));

  // A second start of the same attempt runs no second script.
  base::Result<std::string> again = sudo.root->Run(first.StartCommand());
  ASSERT_TRUE(again) << again.error().Text();
  base::Result<JobStatus> after = first.Status(*sudo.root);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, kUnitActive);
  EXPECT_EQ(Count(after->log, "Wintrope is ready."), 1);

  // An update to another release, keeping the running one: recreated, and
  // every other image of the repository deleted. Wintrope's data stays.
  Session root(test::kServerRoot);
  ASSERT_TRUE(root.root);
  root.Run("docker pull -q " + Server::Image("unhealthy") + " >/dev/null && touch /var/lib/wintrope/kept");
  const std::string first_id = Inspect(root, "wintrope-launcher-remote")["Id"];
  const SetupJob update = Job("attempt-2", "next", false, Server::Image("healthy"));
  status = RunJob(root, update);
  ASSERT_EQ(status.state, kUnitActive) << status.log;
  EXPECT_THAT(status.log, HasSubstr("Recreating Wintrope with the selected release.\n"));
  c = Inspect(root, "wintrope-launcher-remote");
  EXPECT_NE(c["Id"], first_id);
  EXPECT_EQ(c["Image"], Server::ImageId("next"));
  std::vector<std::string> kept{Server::ImageId("healthy"), Server::ImageId("next")};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(root.Run("docker image ls --no-trunc --format '{{.ID}}' | sort"),
            fmt::format("{}\n", fmt::join(kept, "\n")));
  EXPECT_EQ(root.Run("ls /var/lib/wintrope"), "kept\n");

  // A repair recreates the container of the same release.
  const std::string update_id = c["Id"];
  const SetupJob repair = Job("attempt-3", "next", true, Server::Image("healthy"));
  status = RunJob(root, repair);
  ASSERT_EQ(status.state, kUnitActive) << status.log;
  EXPECT_THAT(status.log, HasSubstr("Recreating Wintrope with the selected release.\n"));
  EXPECT_NE(Inspect(root, "wintrope-launcher-remote")["Id"], update_id);
  EXPECT_EQ(root.Run("ls /var/lib/wintrope"), "kept\n");

  // A release that exits at once ends the health wait at once, with its log.
  const SetupJob exits = Job("attempt-4", "exits", false, Server::Image("next"));
  status = RunJob(root, exits);
  EXPECT_EQ(status.state, kUnitFailed);
  EXPECT_EQ(status.phase, "start");
  EXPECT_THAT(status.log, HasSubstr("Wintrope did not become healthy.\nexiting at once\n"));
  // Its unit stays "failed", and the start script refuses it.
  base::Result<std::string> restart = root.root->Run(exits.StartCommand());
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().Text(), "remote command exited with status 1");
}

// Each of these fails the job and leaves what it found as it was.
TEST_F(SetupJobOnServer, RefusesWhatItCannotUseOrDoesNotOwn) {
  Session root(test::kServerRoot);
  ASSERT_TRUE(root.root);
  const SetupJob job = Job("attempt-1", "healthy");
  const std::string id = Server::MachineId();
  const auto ubuntu = [] { Server::OsRelease("ubuntu", "24.04"); };
  const auto machine_id = [id] { Server::SetMachineId(id); };

  // In this order each case leaves the server as the next one needs it,
  // once its control is undone: none gets as far as the host identity
  // before the last.
  struct Case {
    std::string name;
    std::function<void()> prepare, undo;  // through the fixture
    std::string command;                  // then run as root
    std::string log;                      // a line the job's log must hold
    bool identity = false;                // whether the host-identity file is written before the refusal
  } cases[] = {
      {"debian", [] { Server::OsRelease("debian", "12"); }, ubuntu, "", FailedOn(job, "[[ $os_id == ubuntu ]]")},
      {"ubuntu 22.04", [] { Server::OsRelease("ubuntu", "22.04"); }, ubuntu, "", "Unsupported Ubuntu version\n"},
      {"engine 20", [] { Server::Shim(false); }, [] { Server::Shim(true); }, "",
       FailedOn(job, "((10#$engine_major >= 28))")},
      {"machine id of zeros", [] { Server::SetMachineId(std::string(32, '0')); }, machine_id, "",
       FailedOn(job, "[[ $machine_id != 00000000000000000000000000000000 ]]")},
      {"machine id in upper case", [id] { Server::SetMachineId(base::AsciiUpper(id)); }, machine_id, "",
       FailedOn(job, "[[ $machine_id =~ ^[0-9a-f]{32}$ ]]")},
      {"a container of another owner", nullptr, nullptr,
       "docker create --name wintrope-launcher-remote --label ai.wintrope.launcher.remote=someone-else "
       "-p 127.0.0.1:8787:8080 " +
           Server::Image("healthy") + " >/dev/null",
       FailedOn(job, "  [[ $current_owner == \"$owner\" ]]"), true},
  };
  int attempt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    if (!c.command.empty()) root.Run(c.command);
    const std::string before = root.Run("docker ps -aq --no-trunc");
    const SetupJob failing = Job("refusal-" + std::to_string(++attempt), "healthy");
    JobStatus status = RunJob(root, failing);
    EXPECT_EQ(status.state, kUnitFailed);
    EXPECT_THAT(status.log, HasSubstr(c.log));
    EXPECT_THAT(status.log, Not(HasSubstr("Recreating Wintrope")));
    EXPECT_EQ(root.Run("docker ps -aq --no-trunc"), before);
    EXPECT_EQ(root.Run("test -e /var/lib/wintrope-launcher/host-identity.json && echo present || echo absent"),
              c.identity ? "present\n" : "absent\n");
    if (c.undo) c.undo();
  }
  EXPECT_EQ(root.Run("docker inspect --format '{{index .Config.Labels \"ai.wintrope.launcher.remote\"}}' "
                     "wintrope-launcher-remote"),
            "someone-else\n");
}

// A server without Docker: the job installs it from Docker's repository for
// Ubuntu, here served inside the server by real apt, over TLS, signed. An
// installation that broke off half way (a package that did not configure)
// is finished by the next attempt before it installs again.
TEST_F(SetupJobOnServer, InstallsDockerAndFinishesAnInterruptedInstallation) {
  Server::Control({"apt-repo"});
  Server::MustExec("touch /etc/wintrope-test/postinst-fails");
  Session root(test::kServerRoot);
  ASSERT_TRUE(root.root);
  const SetupJob broken = Job("attempt-1", "healthy");
  JobStatus status = RunJob(root, broken);
  ASSERT_EQ(status.state, kUnitFailed) << status.log;
  EXPECT_EQ(status.phase, "prepare");
  EXPECT_THAT(status.log, HasSubstr("Installing Docker Engine from the official Ubuntu repository.\n"));
  EXPECT_THAT(status.log, HasSubstr("docker-ce: failing as asked"));
  EXPECT_EQ(root.Run("stat -c '%a %u:%g %n' /var/lib/wintrope-launcher/docker-installing "
                     "/etc/apt/keyrings/wintrope-docker.asc /etc/apt/sources.list.d/wintrope-docker.sources"),
            "644 0:0 /var/lib/wintrope-launcher/docker-installing\n"
            "644 0:0 /etc/apt/keyrings/wintrope-docker.asc\n"
            "644 0:0 /etc/apt/sources.list.d/wintrope-docker.sources\n");
  EXPECT_EQ(root.Run("cat /etc/apt/sources.list.d/wintrope-docker.sources"),
            "Types: deb\n"
            "URIs: https://download.docker.com/linux/ubuntu\n"
            "Suites: noble\n"
            "Components: stable\n"
            "Architectures: amd64\n"
            "Signed-By: /etc/apt/keyrings/wintrope-docker.asc\n");
  EXPECT_EQ(root.Run("cat /etc/apt/keyrings/wintrope-docker.asc"),
            root.Run("curl -fsS https://download.docker.com/linux/ubuntu/gpg"));

  Server::MustExec("rm /etc/wintrope-test/postinst-fails");
  const SetupJob resumed = Job("attempt-2", "healthy");
  status = RunJob(root, resumed);
  ASSERT_EQ(status.state, kUnitActive) << status.log;
  EXPECT_EQ(status.phase, "ready");
  // The recovery configured the package before the installation ran again.
  const size_t configured = status.log.find("Setting up docker-ce");
  const size_t installing = status.log.find("Installing Docker Engine from the official Ubuntu repository.");
  EXPECT_NE(configured, std::string::npos) << status.log;
  EXPECT_LT(configured, installing) << status.log;
  EXPECT_EQ(root.Run("dpkg-query -W -f='${Status}\\n' docker-ce docker-ce-cli containerd.io"),
            "install ok installed\ninstall ok installed\ninstall ok installed\n");
  EXPECT_EQ(root.Run("test -e /var/lib/wintrope-launcher/docker-installing && echo present || echo absent"),
            "absent\n");
  EXPECT_EQ(root.Run("curl -fsS -o /dev/null -w '%{http_code}' http://127.0.0.1:8787/"), "200");
}

}  // namespace
}  // namespace wl::remotedeployment
