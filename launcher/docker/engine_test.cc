// Against the real Docker engine and client of the test bed: the engine on
// the default socket, the registry on 127.0.0.1:5000 and the stand-in image in
// it (scripts/testbed; CTest starts them first). Contexts are made in a
// DOCKER_CONFIG of each test's own, so the user's client settings stay as
// they are.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "system/process/process.h"
#include "base/text.h"
#include "launcher/docker/client.h"
#include "launcher/docker/diagnostics.h"
#include "launcher/docker/discover.h"
#include "launcher/docker/testing.h"
#include "common/formerrors/formerrors.h"

extern char** environ;

namespace wl::docker {
namespace {

using testing::TempDir;

const std::string kName = "wintrope-launcher-headless";
const std::string kVolume = "wintrope-launcher-headless-home";
const std::string kDecoy = "wintrope-launcher-headless-old";
const std::string kDefaultSocket = "unix:///var/run/docker.sock";

base::Context Bg() { return base::Context::Background(); }

std::string Problem(const base::Error& err) {
  const auto* list = base::As<formerrors::List>(err);
  return list && list->Errors.size() == 1 ? list->Errors[0].Message : "";
}

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_unique<TempDir>();
    env_.environment.emplace();
    for (char** e = ::environ; *e; ++e) {
      if (!base::HasPrefix(*e, "DOCKER_CONFIG=")) env_.environment->emplace_back(*e);
    }
    env_.environment->push_back("DOCKER_CONFIG=" + config_->path());
    base::Result<Command> cmd = Discover(env_);
    ASSERT_TRUE(cmd) << cmd.error().Text();
    cmd_ = *cmd;
    // The Parts' commands need client 23 or later ("context show"); a PATH
    // that puts an older client first must fail here, not somewhere later.
    base::Result<std::string> version = Docker({"version", "--format", "{{.Client.Version}}"});
    ASSERT_TRUE(version) << version.error().Text();
    int major = std::atoi(std::string(base::TrimSpace(*version)).c_str());
    ASSERT_GE(major, 23) << "the docker client first on PATH is " << *version;
  }

  base::Result<std::string> Docker(const std::vector<std::string>& args) { return cmd_(Bg(), nullptr, args); }

  // Makes a context of the test's own and selects it.
  void UseContext(const std::string& name, const std::string& host) {
    base::Result<std::string> made = Docker({"context", "create", name, "--docker", "host=" + host});
    ASSERT_TRUE(made) << made.error().Text();
    base::Result<std::string> used = Docker({"context", "use", name});
    ASSERT_TRUE(used) << used.error().Text();
  }

  Client Connected() {
    base::Result<Client> c = Connect(Bg(), cmd_, {.MinimumEngineMajor = 20});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : Client();
  }

  std::unique_ptr<TempDir> config_;
  Environ env_;
  Command cmd_;
};

TEST_F(RealEngine, TheDefaultMinimumRefusesAnOlderEngine) {
  base::Result<std::string> server = Docker({"version", "--format", "{{.Server.Version}}"});
  ASSERT_TRUE(server) << server.error().Text();
  int major = std::atoi(std::string(base::TrimSpace(*server)).c_str());
  base::Result<Client> c = Connect(Bg(), cmd_);
  if (major >= 28) {
    EXPECT_TRUE(c) << "engine " << *server << ": " << c.error().Text();
    return;
  }
  ASSERT_FALSE(c) << "engine " << *server << " was accepted";
  EXPECT_EQ(Problem(c.error()), "Wintrope needs Docker Engine 28 or newer. Update Docker, then check again.");
}

TEST_F(RealEngine, ConnectsToTheEngineOfTheDefaultContext) {
  Client c = Connected();
  EXPECT_EQ(c.Endpoint(), kDefaultSocket);
  EXPECT_EQ(c.Context, "default");
  EXPECT_FALSE(c.Desktop);
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  std::string machine = u.machine;
  EXPECT_EQ(c.Architecture, machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine);
}

// Removes the test's containers and volume before and after it.
class RealContainer : public RealEngine {
 protected:
  void SetUp() override {
    lock_ = std::make_unique<testing::EngineLock>();
    RealEngine::SetUp();
    if (HasFatalFailure()) return;
    Clean();
  }
  void TearDown() override {
    if (cmd_) Clean();
    lock_.reset();
  }
  void Clean() {
    (void)Docker({"container", "rm", "--force", kName, kDecoy});
    (void)Docker({"volume", "rm", "--force", kVolume});
  }
  std::unique_ptr<testing::EngineLock> lock_;
};

TEST_F(RealContainer, QueriesReadARealContainerImageVolumeAndDiskUse) {
  std::map<std::string, std::string> standin = testing::Standin();
  const std::string ref = standin["WL_STANDIN_REF"];
  ASSERT_FALSE(ref.empty());
  Client c = Connected();
  ASSERT_FALSE(c.Endpoint().empty());

  // Pulled by digest, as a verified release is; a copy left by an earlier
  // run goes first, so the pull is a real one.
  (void)c.Run(Bg(), {"image", "rm", "--force", standin["WL_STANDIN_ID"]});
  base::Result<std::string> pulled = c.Run(Bg(), {"image", "pull", "--platform", "linux/amd64", ref});
  ASSERT_TRUE(pulled) << pulled.error().Text();
  base::Result<std::string> id = c.ReleaseImage(Bg(), ref, c.Architecture);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, standin["WL_STANDIN_ID"]);
  base::Result<std::string> other = c.ReleaseImage(Bg(), ref, c.Architecture == "arm64" ? "amd64" : "arm64");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "downloaded image does not match the verified Wintrope release or Docker platform");
  EXPECT_EQ(c.Image(Bg(), ref).value_or(""), *id);
  base::Result<std::vector<std::string>> ids = c.ImageIDs(Bg());
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_NE(std::find(ids->begin(), ids->end(), *id), ids->end());

  // A longer name that holds the managed one is another container.
  ASSERT_TRUE(c.Run(Bg(), {"container", "create", "--name", kDecoy, *id}));
  base::Result<std::optional<Container>> none = c.Inspect(Bg(), kName);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  TempDir data;
  ASSERT_TRUE(c.Run(Bg(), {"volume", "create", "--label", "com.wintrope.launcher=headless-v1", kVolume}));
  base::Result<std::string> created = c.Run(Bg(), {"container",
                                                   "create",
                                                   "--name",
                                                   kName,
                                                   "--label",
                                                   "com.wintrope.launcher=headless-v1",
                                                   "--restart",
                                                   "unless-stopped",
                                                   "--stop-timeout",
                                                   "45",
                                                   "--user",
                                                   "0:0",
                                                   "--network",
                                                   "bridge",
                                                   "--publish",
                                                   "127.0.0.1:8787:8080",
                                                   "--mount",
                                                   "type=volume,src=" + kVolume + ",dst=/home/wintrope,volume-nocopy",
                                                   "--mount",
                                                   "type=bind,src=" + data.path() + ",dst=/home/wintrope/.wintrope",
                                                   "--env",
                                                   "WINTROPE_CONTAINER_HOME=/home/wintrope",
                                                   *id});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(c.Run(Bg(), {"container", "start", kName}));

  // The stand-in's health check runs every second.
  std::optional<Container> k;
  for (int i = 0; i < 120; ++i) {
    base::Result<std::optional<Container>> got = c.Inspect(Bg(), kName);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    k = *got;
    if (k->State.Health && k->State.Health->Status == "healthy") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(k->State.Health.has_value());
  EXPECT_EQ(k->State.Health->Status, "healthy");
  EXPECT_TRUE(base::HasPrefix(k->ID, std::string(base::TrimSpace(*created)).substr(0, 12)));
  EXPECT_EQ(k->Image, *id);
  EXPECT_TRUE(k->State.Running);
  EXPECT_EQ(k->State.Status, "running");
  EXPECT_EQ(k->Config.Labels["com.wintrope.launcher"], "headless-v1");
  EXPECT_EQ(k->Config.User, "0:0");
  EXPECT_NE(std::find(k->Config.Env.begin(), k->Config.Env.end(), "WINTROPE_CONTAINER_HOME=/home/wintrope"),
            k->Config.Env.end());
  EXPECT_EQ(k->HostConfig.NetworkMode, "bridge");
  EXPECT_FALSE(k->HostConfig.Privileged);
  EXPECT_FALSE(k->HostConfig.PublishAllPorts);
  ASSERT_EQ(k->HostConfig.PortBindings["8080/tcp"].size(), 1u);
  EXPECT_EQ(k->HostConfig.PortBindings["8080/tcp"][0].HostIP, "127.0.0.1");
  EXPECT_EQ(k->HostConfig.PortBindings["8080/tcp"][0].HostPort, "8787");
  EXPECT_FALSE(k->NetworkSettings.Ports["8080/tcp"].empty());
  ASSERT_EQ(k->Mounts.size(), 2u);
  for (const Container::Mount& m : k->Mounts) {
    if (m.Type == "volume") {
      EXPECT_EQ(m.Name, kVolume);
      EXPECT_EQ(m.Destination, "/home/wintrope");
    } else {
      EXPECT_EQ(m.Type, "bind");
      EXPECT_EQ(m.Source, data.path());
      EXPECT_EQ(m.Destination, "/home/wintrope/.wintrope");
    }
    EXPECT_TRUE(m.RW);
  }

  LogText logs = c.ContainerLogs(Bg(), k->ID, k->State.StartedAt);
  EXPECT_FALSE(logs.Err) << logs.Err.Text();
  EXPECT_NE(logs.Text.find("wintrope stand-in: serving on 0.0.0.0:8080"), std::string::npos) << logs.Text;

  base::Result<DiskUse> use = c.DiskUsage(Bg());
  ASSERT_TRUE(use) << use.error().Text();
  ASSERT_TRUE(use->Volumes.contains(kVolume));
  EXPECT_GE(use->Volumes[kVolume], 0);
  bool listed = false;
  for (const ImageUsage& i : use->Images) {
    if (*id == i.ID || base::HasPrefix(*id, i.ID)) {
      listed = true;
      EXPECT_GT(i.Size, 1000000) << "a busybox image of about 2 MB";
    }
  }
  EXPECT_TRUE(listed);

  std::vector<Diagnostic> d = Diagnostics(Bg(), cmd_, kName);
  ASSERT_EQ(d.size(), 6u);
  for (const Diagnostic& x : d) EXPECT_FALSE(x.Err) << x.Name << ": " << x.Err.Text();
  EXPECT_EQ(d[1].Output, "\"" + kDefaultSocket + "\"\n");
  EXPECT_TRUE(base::HasPrefix(d[2].Output, "{\"Client\":\"")) << d[2].Output;
  EXPECT_NE(d[3].Output.find("\"OSType\":\"linux\""), std::string::npos) << d[3].Output;
  EXPECT_NE(d[4].Output.find("\"Privileged\":false"), std::string::npos) << d[4].Output;
  EXPECT_EQ(d[4].Output.find("WINTROPE_CONTAINER_HOME"), std::string::npos) << "the environment stays out";
  EXPECT_NE(d[5].Output.find("Z wintrope stand-in: serving"), std::string::npos) << d[5].Output;
}

// A socket path where no engine answers: missing, or bound with no listener.
std::string DeadSocket(const TempDir& dir, bool bound) {
  std::string path = dir.Join("dead.sock");
  if (bound) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  return "unix://" + path;
}

TEST_F(RealEngine, AStoppedEngineOfDockerDesktopsContext) {
  for (bool bound : {false, true}) {
    TempDir dir;
    std::string endpoint = DeadSocket(dir, bound);
    UseContext(bound ? "desktop-linux" : "desktop-windows", endpoint);
    base::Result<Client> c = Connect(Bg(), cmd_, {.MinimumEngineMajor = 20});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(),
              "Docker is not available: Docker command failed: exit status 1: Cannot connect to the "
              "Docker daemon at " +
                  endpoint + ". Is the docker daemon running?");
    const auto* e = base::As<EngineUnavailableError>(c.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Endpoint, endpoint);
    EXPECT_TRUE(e->Desktop);
    EXPECT_TRUE(e->Stopped);
    EXPECT_FALSE(e->PermissionDenied);
    EXPECT_TRUE(base::Is(c.error(), ErrUnavailable()));
  }
}

TEST_F(RealEngine, DiagnosticsOfAStoppedEngineStillHaveEverySection) {
  TempDir dir;
  std::string endpoint = DeadSocket(dir, false);
  UseContext("stopped", endpoint);
  std::vector<Diagnostic> d = Diagnostics(Bg(), cmd_, kName);
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].Output, "stopped\n");
  EXPECT_EQ(d[1].Output, "\"" + endpoint + "\"\n");
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_TRUE(d[i].Err) << d[i].Name;
    EXPECT_NE(d[i].Output.find("Cannot connect to the Docker daemon"), std::string::npos) << d[i].Output;
  }
  EXPECT_TRUE(base::HasPrefix(d[2].Output, "{\"Client\":\"")) << d[2].Output;
  EXPECT_NE(d[2].Output.find("\"Server\":null}"), std::string::npos) << d[2].Output;
}

TEST_F(RealEngine, ATcpContextIsRefusedWithoutAskingIt) {
  UseContext("remote-tcp", "tcp://127.0.0.1:2375");
  std::vector<std::string> calls;
  Command spy = [&](const base::Context& ctx, base::Writer* w, const std::vector<std::string>& args) {
    calls.push_back(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    return cmd_(ctx, w, args);
  };
  base::Result<Client> c = Connect(Bg(), spy, {.MinimumEngineMajor = 20});
  ASSERT_FALSE(c);
  EXPECT_EQ(Problem(c.error()),
            "Docker context \"remote-tcp\" doesn’t use this computer’s Docker. Select a local Docker context, then "
            "check again.");
  EXPECT_EQ(calls, (std::vector<std::string>{"context show", "context inspect"}));

  std::vector<Diagnostic> d = Diagnostics(Bg(), cmd_, kName);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2].Output, "Skipped: selected context is not a local Docker endpoint.");
}

// Another socket of this computer is another engine for the launcher, even
// when it leads to the same daemon: the endpoint is what it records.
TEST_F(RealEngine, AnotherLocalContextReportsItsOwnEndpoint) {
  Client first = Connected();
  ASSERT_EQ(first.Endpoint(), kDefaultSocket);
  TempDir dir;
  std::string other = dir.Join("docker.sock");
  ASSERT_EQ(::symlink("/var/run/docker.sock", other.c_str()), 0);
  UseContext("other-engine", "unix://" + other);
  Client second = Connected();
  EXPECT_EQ(second.Context, "other-engine");
  EXPECT_EQ(second.Endpoint(), "unix://" + other);
  EXPECT_NE(second.Endpoint(), first.Endpoint());
}

TEST_F(RealEngine, ARefusedAccessIsNoStoppedEngine) {
  // The client run as nobody, who may not open the root-owned socket.
  ASSERT_EQ(::chmod(config_->path().c_str(), 0755), 0);
  base::Result<std::string> client = Executable(env_);
  ASSERT_TRUE(client);
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string as_nobody = dir.Script(
      "docker", "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " + *client + " \"$@\"");
  base::Result<Client> c = Connect(Bg(), ClientCommand(as_nobody, env_), {.MinimumEngineMajor = 20});
  ASSERT_FALSE(c);
  const auto* e = base::As<EngineUnavailableError>(c.error());
  ASSERT_NE(e, nullptr) << c.error().Text();
  EXPECT_TRUE(e->PermissionDenied) << c.error().Text();
  EXPECT_FALSE(e->Stopped);
  EXPECT_FALSE(e->Desktop);
  EXPECT_EQ(e->Endpoint, kDefaultSocket);
  EXPECT_TRUE(base::HasPrefix(c.error().Text(),
                              "Docker is not available: Docker command failed: exit status 1: "
                              "permission denied while trying to connect to the Docker daemon "
                              "socket at " +
                                  kDefaultSocket))
      << c.error().Text();
}

}  // namespace
}  // namespace wl::docker
