// The server test host (scripts/testbed/server.sh) as the setup tests meet
// it: over the launcher's own SSH client, through the relay.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/server_fixture.h"
#include "launcher/remotedeployment/ssh_connection.h"

namespace wl::remotedeployment {
namespace {

using test::Server;
using ::testing::HasSubstr;
using ::testing::Not;

// A busy machine may take longer than the product's limit for a command's
// first run; the tests of that limit set their own.
constexpr DialOptions kPatient{.probe_limit = std::chrono::seconds(60)};

base::Result<std::unique_ptr<SshConnection>> Dial(std::string_view user, const DialOptions& options = kPatient) {
  return DialSsh(base::Context::Background(), Server::RequestFor(user), Server::TrustServer(), std::nullopt,
                 options);
}

std::unique_ptr<SshConnection> MustDial(std::string_view user, const DialOptions& options = kPatient) {
  base::Result<std::unique_ptr<SshConnection>> c = Dial(user, options);
  if (!c) {
    ADD_FAILURE() << "dial " << user << ": " << c.error().Text();
    return nullptr;
  }
  return std::move(*c);
}

std::string MustRun(Connection& c, std::string_view command) {
  base::Result<std::string> r = c.Run(base::Context::Background(), command, "");
  EXPECT_TRUE(r) << command << ": " << r.error().Text();
  return r ? *r : std::string();
}

// Each test starts from the server as it came up.
class ServerHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Server::Reset(); }
};

TEST_F(ServerHost, RealSystemdAnswersForUnitsItDoesNotKnow) {
  std::unique_ptr<SshConnection> c = MustDial(test::kServerRoot);
  ASSERT_TRUE(c);
  EXPECT_EQ(MustRun(*c, "systemctl show -p ActiveState --value nosuch.service"), "inactive\n");
  EXPECT_EQ(MustRun(*c, "cat /proc/1/comm"), "systemd\n");
  EXPECT_THAT(MustRun(*c, "cat /etc/os-release"), HasSubstr("VERSION_ID=\"24.04\""));
  EXPECT_EQ(MustRun(*c, "cat /etc/machine-id"), Server::MachineId() + "\n");
  EXPECT_EQ(MustRun(*c, "cloud-init status --wait; echo $?"), "status: done\n0\n");
}

// The engine reads as 28.0.0 through the shim for root and for both sudo
// routes; a sudo that needs a password where none was given refuses.
TEST_F(ServerHost, DockerAnswersAsRootAndThroughBothSudoRoutes) {
  struct Case {
    std::string_view user;
    std::string sudo_password;
  };
  for (const Case& k : {Case{test::kServerRoot, ""}, Case{test::kServerSudoUser, Server::Password(test::kServerSudoUser)},
                        Case{test::kServerNopwUser, ""}}) {
    SCOPED_TRACE(k.user);
    std::unique_ptr<SshConnection> c = MustDial(k.user);
    ASSERT_TRUE(c);
    base::Result<RootRunner> root = RootRun(base::Context::Background(), *c, k.sudo_password);
    ASSERT_TRUE(root) << root.error().Text();
    base::Result<std::string> version = root->Run("docker info --format '{{.ServerVersion}}'");
    ASSERT_TRUE(version) << version.error().Text();
    EXPECT_EQ(*version, "28.0.0\n");
    base::Result<std::string> who = root->Run("id -u");
    ASSERT_TRUE(who) << who.error().Text();
    EXPECT_EQ(*who, "0\n");
  }
  std::unique_ptr<SshConnection> c = MustDial(test::kServerSudoUser);
  ASSERT_TRUE(c);
  base::Result<RootRunner> no_password = RootRun(base::Context::Background(), *c, "");
  ASSERT_TRUE(no_password) << no_password.error().Text();
  EXPECT_FALSE(no_password->Run("docker info"));
}

TEST_F(ServerHost, TestImagesArePulledByDigestFromTheServersRegistry) {
  std::unique_ptr<SshConnection> c = MustDial(test::kServerRoot);
  ASSERT_TRUE(c);
  for (std::string_view name : {"healthy", "next", "unhealthy", "exits"}) {
    SCOPED_TRACE(name);
    const std::string ref = Server::Image(name);
    EXPECT_THAT(ref, ::testing::StartsWith("127.0.0.1:5000/wintrope/headless@sha256:"));
    EXPECT_EQ(Server::Exec("docker image inspect " + ref).status, 1) << "the engine holds it before any pull";
    MustRun(*c, "docker pull -q " + ref);
    EXPECT_EQ(MustRun(*c, "docker image inspect --format '{{.Id}}' " + ref), Server::ImageId(name) + "\n");
  }
  EXPECT_NE(Server::ImageId("healthy"), Server::ImageId("next"));
}

// Only the engine's version changes, in the launcher's own formats; with
// the shim off the real engine answers, older than 28.
TEST_F(ServerHost, ShimRewritesOnlyTheEngineVersion) {
  std::unique_ptr<SshConnection> c = MustDial(test::kServerRoot);
  ASSERT_TRUE(c);
  const std::string info =
      "env -u DOCKER_CONTEXT -u DOCKER_HOST -u DOCKER_TLS -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH docker --host "
      "unix:///var/run/docker.sock info --format '{{json .}}'";
  const std::string version =
      R"(docker version --format '{"Client":{{json .Client.Version}},"Server":{{if .Server}}{{json .Server.Version}}{{else}}null{{end}}}')";
  for (bool shim : {true, false}) {
    SCOPED_TRACE(shim ? "shim on" : "shim off");
    Server::Shim(shim);
    base::Result<base::Json> i = base::Parse(MustRun(*c, info));
    ASSERT_TRUE(i) << i.error().Text();
    base::Result<base::Json> v = base::Parse(MustRun(*c, version));
    ASSERT_TRUE(v) << v.error().Text();
    const std::string engine = (*i)["ServerVersion"].get<std::string>();
    EXPECT_EQ((*v)["Server"].get<std::string>(), engine);
    EXPECT_EQ((*i)["OSType"], "linux");
    EXPECT_THAT((*v)["Client"].get<std::string>(), ::testing::StartsWith("20.10."));
    if (shim) {
      EXPECT_EQ(engine, "28.0.0");
      EXPECT_THAT(MustRun(*c, "docker version"), HasSubstr("28.0.0"));
    } else {
      EXPECT_THAT(engine, ::testing::StartsWith("20.10."));
    }
  }
}

// What the server publishes on its own 127.0.0.1:8787 is reached through
// SSH, and never on this machine's loopback.
TEST_F(ServerHost, PublishedPortStaysInsideTheServer) {
  std::unique_ptr<SshConnection> c = MustDial(test::kServerRoot);
  ASSERT_TRUE(c);
  const std::string token = "wts-token-" + Server::MachineId();
  MustRun(*c, "docker run -d --name wts-probe -p 127.0.0.1:8787:8080 " + Server::Image("healthy") +
                  " sh -c 'mkdir /tmp/w && echo " + token + " >/tmp/w/index.html && exec httpd -f -p 8080 -h /tmp/w'");
  // Until the container serves, within a bound.
  Server::MustExec("for i in $(seq 200); do curl -fs -o /dev/null http://127.0.0.1:8787/ && exit 0; sleep 0.05; done; "
                   "exit 1");

  base::Result<std::unique_ptr<Stream>> s = c->DialContext(base::Context::Background(), "tcp", "127.0.0.1:8787");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_FALSE((*s)->Write(base::Context::Background(), "GET / HTTP/1.0\r\n\r\n"));
  std::string page;
  std::array<char, 4096> buf;
  for (;;) {
    base::Result<size_t> n = (*s)->Read(base::Context::Background(), buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    page.append(buf.data(), *n);
  }
  EXPECT_THAT(page, HasSubstr(token));

  // On this machine the port is free, or some other program's (a test of
  // the local container may hold it): never the server's page.
  base::Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(8787), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  if (connect(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(sock.Get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string local;
    for (ssize_t n; (n = read(sock.Get(), buf.data(), buf.size())) > 0;) local.append(buf.data(), n);
    EXPECT_THAT(local, Not(HasSubstr(token)));
  } else {
    EXPECT_EQ(errno, ECONNREFUSED);
  }
}

TEST_F(ServerHost, PausedServerTimesCommandsOutAndResumeMendsIt) {
  std::unique_ptr<SshConnection> c = MustDial(test::kServerRoot);
  ASSERT_TRUE(c);
  EXPECT_EQ(MustRun(*c, "echo before"), "before\n");
  Server::Pause();
  // A limit of its own: the paused server never answers.
  base::ScopedContext limited = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  base::Result<std::string> hung = c->Run(limited.ctx(), "echo during", "");
  Server::Resume();
  ASSERT_FALSE(hung) << *hung;
  EXPECT_TRUE(base::Is(hung.error(), base::DeadlineExceeded())) << hung.error().Text();
  // The client gives up a connection whose command outlived its limit; the
  // server serves the next one.
  std::unique_ptr<SshConnection> again = MustDial(test::kServerRoot);
  ASSERT_TRUE(again);
  EXPECT_EQ(MustRun(*again, "echo after"), "after\n");
}

// The server runs on an overlay of this machine's root, whose tests make the
// launcher's folders here too: the server sees none of them, before it makes
// its own and after it removes them. Nothing of this machine's uses the data
// folder, so the test makes that one.
TEST_F(ServerHost, SeesNoneOfThisMachinesLauncherFolders) {
  const std::filesystem::path here = "/var/lib/wintrope";
  std::error_code error;
  const bool made = std::filesystem::create_directory(here, error);
  ASSERT_FALSE(error) << error.message();
  const std::filesystem::path planted = here / "planted-by-the-server-host-test";
  { std::ofstream(planted) << "this machine's\n"; }
  ASSERT_TRUE(std::filesystem::exists(planted));

  const std::string probe = "test -e /var/lib/wintrope && echo present || echo absent";
  EXPECT_EQ(Server::MustExec(probe), "absent\n");
  EXPECT_EQ(Server::MustExec("mkdir -m 0700 /var/lib/wintrope && stat -c %a /var/lib/wintrope && ls -A /var/lib/wintrope"),
            "700\n");
  EXPECT_EQ(Server::MustExec("rm -rf /var/lib/wintrope && " + probe), "absent\n");
  EXPECT_EQ(Server::MustExec("test -e /var/lib/wintrope-launcher && echo present || echo absent"), "absent\n");

  std::filesystem::remove(planted, error);
  if (made) std::filesystem::remove(here, error);
}

TEST_F(ServerHost, RelayCountsRefusesAndCuts) {
  const int accepted = Server::Accepted();
  std::unique_ptr<SshConnection> c = MustDial(test::kServerNopwUser);
  ASSERT_TRUE(c);
  EXPECT_EQ(Server::Accepted(), accepted + 1);
  Server::Cut();
  EXPECT_FALSE(c->Run(base::Context::Background(), "true", ""));

  Server::StopRelay();
  EXPECT_FALSE(Dial(test::kServerNopwUser));
  EXPECT_EQ(Server::Accepted(), accepted + 1);
  Server::StartRelay();
  std::unique_ptr<SshConnection> again = MustDial(test::kServerNopwUser);
  ASSERT_TRUE(again);
  EXPECT_EQ(MustRun(*again, "id -un"), "wts-nopw\n");
  EXPECT_EQ(Server::Accepted(), accepted + 2);
  EXPECT_THAT(Server::SshdLog(), HasSubstr("Accepted publickey for wts-nopw"));
}

// Docker missing, then installed by real apt from the server's own HTTPS
// repository for Docker's download host, signed by a throw-away key: a
// source signed by another key is refused.
TEST_F(ServerHost, DockerInstallsFromTheLocalRepository) {
  Server::Control({"apt-repo"});
  std::unique_ptr<SshConnection> c = MustDial(test::kServerRoot);
  ASSERT_TRUE(c);
  base::ScopedContext limited = base::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
  auto run = [&](std::string_view command) {
    base::Result<std::string> r = c->RunLasting(limited.ctx(), command, "");
    EXPECT_TRUE(r) << command << ": " << r.error().Text();
    return r ? *r : std::string();
  };
  EXPECT_EQ(run("command -v docker; echo $?"), "1\n");

  const std::string sources =
      "printf 'Types: deb\\nURIs: https://download.docker.com/linux/ubuntu\\nSuites: noble\\nComponents: stable\\n"
      "Signed-By: /etc/apt/keyrings/wintrope-docker.asc\\n' >/etc/apt/sources.list.d/wintrope-docker.sources";
  run("mkdir -p /etc/apt/keyrings && " + sources);
  // Another signer's key: Debian's own, which this machine's root (the
  // server's overlay) holds.
  run("GNUPGHOME=$(mktemp -d) gpg --batch -q --no-default-keyring --keyring "
      "/usr/share/keyrings/debian-archive-keyring.gpg --armor --export >/etc/apt/keyrings/wintrope-docker.asc");
  EXPECT_THAT(run("apt-get update 2>&1; true"), HasSubstr("NO_PUBKEY"));
  EXPECT_THAT(run("apt-get install -s docker-ce 2>&1; echo \"exit $?\""), HasSubstr("exit 100"));

  run("curl -fsSL --proto '=https' https://download.docker.com/linux/ubuntu/gpg -o /etc/apt/keyrings/wintrope-docker.asc");
  const std::string update = run("apt-get update 2>&1");
  EXPECT_THAT(update, HasSubstr("https://download.docker.com/linux/ubuntu noble InRelease"));
  EXPECT_THAT(update, Not(HasSubstr("debian.org")));
  run("DEBIAN_FRONTEND=noninteractive apt-get install -y -q docker-ce docker-ce-cli containerd.io");
  run("systemctl enable --now docker");
  EXPECT_EQ(run("dpkg-query -W -f '${Version}' docker-ce"), "5:28.0.0-1~ubuntu.24.04~noble");
  EXPECT_EQ(run("docker info --format '{{.ServerVersion}}'"), "28.0.0\n");
}

}  // namespace
}  // namespace wl::remotedeployment
