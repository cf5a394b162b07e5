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
#include <ctime>
#include <thread>

#include "base/fd.h"
#include "system/process/process.h"
#include "base/text.h"
#include "launcher/docker/client.h"
#include "launcher/docker/diagnostics.h"
#include "launcher/docker/discover.h"
#include "launcher/docker/testing.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace wl::docker {
namespace {

using test::TempDir;

// The names are fixed, so two tests using them at once would remove each other's containers;
// RealContainer takes a lock for that reason.
const std::string kName = "wintrope-launcher-headless";
const std::string kVolume = "wintrope-launcher-headless-home";
const std::string kDecoy = "wintrope-launcher-headless-old";
const std::string kDefaultSocket = "unix:///var/run/docker.sock";

base::Context Bg() { return base::Context::Background(); }

// Gives each test a client with an empty settings folder, so the default context is in use until
// UseContext selects another. Tests reach the engine through cmd_, either raw with Docker() or
// through Connect.
class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_unique<TempDir>();
    env_.environment.emplace();
    // The process's own DOCKER_CONFIG has to go before the new one is added. With two entries, a
    // lookup that takes the first, as Getenv does, would still find the user's settings, and the
    // tests would make their contexts there.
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
    // atoi stops at the first dot, so "27.3.1" gives 27. A text that does not start with a number
    // gives 0, which the next check refuses.
    int major = std::atoi(std::string(base::TrimSpace(*version)).c_str());
    ASSERT_GE(major, 23) << "the docker client first on PATH is " << *version;
  }

  // Runs the client as it is, without Connect's checks, under whichever context is selected at
  // that moment.
  base::Result<std::string> Docker(const std::vector<std::string>& args) { return cmd_(Bg(), nullptr, args); }

  // Makes a context of the test's own and selects it.
  void UseContext(const std::string& name, const std::string& host) {
    // Neither command needs an engine to answer, so host may name a dead socket. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    base::Result<std::string> made = Docker({"context", "create", name, "--docker", "host=" + host});
    ASSERT_TRUE(made) << made.error().Text();
    base::Result<std::string> used = Docker({"context", "use", name});
    ASSERT_TRUE(used) << used.error().Text();
  }

  Client Connected() {
    // The minimum is lowered to 20 so that the other tests also run on an engine older than the
    // default minimum of 28.
    base::Result<Client> c = Connect(Bg(), cmd_, {.minimum_engine_major = 20});
    EXPECT_TRUE(c) << c.error().Text();
    // ASSERT cannot be used in a function that returns a value, so a failed connection is recorded
    // and an empty Client comes back. A test that goes on to use the engine should first check
    // that Endpoint() is not empty.
    return c ? *c : Client();
  }

  // Holds the client's settings, its contexts among them, so it has to live as long as cmd_ is in
  // use.
  std::unique_ptr<TempDir> config_;
  Environ env_;
  Command cmd_;
};

TEST_F(RealEngine, TheDefaultMinimumRefusesAnOlderEngine) {
  base::Result<std::string> server = Docker({"version", "--format", "{{.Server.Version}}"});
  ASSERT_TRUE(server) << server.error().Text();
  int major = std::atoi(std::string(base::TrimSpace(*server)).c_str());
  base::Result<Client> c = Connect(Bg(), cmd_);
  // The test bed's engine decides which half runs: 28 or later must be accepted, and 27 must be
  // refused with the message below.
  if (major >= 28) {
    EXPECT_TRUE(c) << "engine " << *server << ": " << c.error().Text();
    return;
  }
  ASSERT_FALSE(c) << "engine " << *server << " was accepted";
  EXPECT_EQ(test::FormMessage(c.error()), "Wintrope needs Docker Engine 28 or newer. Update Docker, then check again.");
}

TEST_F(RealEngine, ConnectsToTheEngineOfTheDefaultContext) {
  Client c = Connected();
  EXPECT_EQ(c.Endpoint(), kDefaultSocket);
  // A new settings folder selects no context, and the client then answers "default".
  EXPECT_EQ(c.context, "default");
  EXPECT_FALSE(c.desktop);
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  std::string machine = u.machine;
  // uname and Docker name the same processor differently: x86_64 is amd64 and aarch64 is arm64.
  // Other names are compared as they are. This holds because the engine runs on this machine.
  EXPECT_EQ(c.architecture, machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine);
}

// Removes the test's containers and volume before and after it.
class RealContainer : public RealEngine {
 protected:
  void SetUp() override {
    // The lock comes before all else, because Clean removes containers by name and would take them
    // from another test still using them.
    lock_ = std::make_unique<testing::EngineLock>();
    RealEngine::SetUp();
    // An ASSERT that fails in the base SetUp returns only from there, and cmd_ may then be empty,
    // so Clean must not run.
    if (HasFatalFailure()) return;
    Clean();
  }
  void TearDown() override {
    // TearDown runs even after a failed SetUp, when there may be no command to clean with. The
    // lock is given up only once the names are free again.
    if (cmd_) Clean();
    lock_.reset();
  }
  // Containers go first, since Docker does not remove a volume that a container still uses, even
  // with --force. Results are dropped because finding nothing to remove is normal before a test.
  void Clean() {
    (void)Docker({"container", "rm", "--force", kName, kDecoy});
    (void)Docker({"volume", "rm", "--force", kVolume});
  }
  std::unique_ptr<testing::EngineLock> lock_;
};

// One long run, since each step needs the one before: pull the image, create and start a container
// from it, wait until it is healthy, then compare what the queries say with what was asked for.
TEST_F(RealContainer, QueriesReadARealContainerImageVolumeAndDiskUse) {
  std::map<std::string, std::string> standin = testing::Standin();
  // Looking up a missing name in the map gives an empty text, which the next check catches before
  // it reaches a command.
  const std::string ref = standin["WL_STANDIN_REF"];
  ASSERT_FALSE(ref.empty());
  Client c = Connected();
  ASSERT_FALSE(c.Endpoint().empty());

  // Pulled by digest, as a verified release is; a copy left by an earlier
  // run goes first, so the pull is a real one.
  (void)c.Run(Bg(), {"image", "rm", "--force", standin["WL_STANDIN_ID"]});
  base::Result<std::string> pulled = c.Run(Bg(), {"image", "pull", "--platform", "linux/amd64", ref});
  ASSERT_TRUE(pulled) << pulled.error().Text();
  base::Result<std::string> id = c.ReleaseImage(Bg(), ref, c.architecture);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, standin["WL_STANDIN_ID"]);
  // The same image is asked for under the architecture this engine does not have, for example
  // arm64 on an amd64 machine, so only the platform can be the reason for the refusal.
  base::Result<std::string> other = c.ReleaseImage(Bg(), ref, c.architecture == "arm64" ? "amd64" : "arm64");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "downloaded image does not match the verified Wintrope release or Docker platform");
  EXPECT_EQ(c.Image(Bg(), ref).value_or(""), *id);
  base::Result<std::vector<std::string>> ids = c.ImageIDs(Bg());
  ASSERT_TRUE(ids) << ids.error().Text();
  // Whole ids are compared, so ImageIDs has to give them in the same form as ReleaseImage.
  EXPECT_NE(std::find(ids->begin(), ids->end(), *id), ids->end());

  // A longer name that holds the managed one is another container.
  ASSERT_TRUE(c.Run(Bg(), {"container", "create", "--name", kDecoy, *id}));
  // A missing container is a success with an empty optional, so the error and the value are
  // checked apart.
  base::Result<std::optional<Container>> none = c.Inspect(Bg(), kName);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // The folder has to exist before the container is created: with --mount, Docker refuses a
  // missing bind source instead of making it.
  TempDir data;
  // Made ahead of the container, because a volume that "container create" makes by itself would
  // not carry this label.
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
  // Whole seconds are enough, since dropping the fraction only moves the time earlier: 12:00:05.9
  // becomes 12:00:05, still before the start. It is taken in UTC because the text ends in Z.
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char before_start[32];
  std::strftime(before_start, sizeof before_start, "%Y-%m-%dT%H:%M:%SZ", &utc);
  ASSERT_TRUE(c.Run(Bg(), {"container", "start", kName}));

  // The stand-in's health check runs every second.
  std::optional<Container> k;
  // Waits up to 120 times 250 ms, about 30 seconds plus the time of the queries. Running out is no
  // failure here; the checks after the loop report the last state seen.
  for (int i = 0; i < 120; ++i) {
    base::Result<std::optional<Container>> got = c.Inspect(Bg(), kName);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    // The last answer is kept, so the checks below all look at one and the same snapshot.
    k = *got;
    if (k->state.health && k->state.health->status == "healthy") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(k->state.health.has_value());
  EXPECT_EQ(k->state.health->status, "healthy");
  // The create command prints the new container's id and a line end; comparing its first 12
  // characters works for a short id as well as a full one.
  EXPECT_TRUE(base::HasPrefix(k->id, std::string(base::TrimSpace(*created)).substr(0, 12)));
  EXPECT_EQ(k->image, *id);
  EXPECT_TRUE(k->state.running);
  EXPECT_EQ(k->state.status, "running");
  EXPECT_EQ(k->config.labels["com.wintrope.launcher"], "headless-v1");
  EXPECT_EQ(k->config.user, "0:0");
  EXPECT_NE(std::find(k->config.env.begin(), k->config.env.end(), "WINTROPE_CONTAINER_HOME=/home/wintrope"),
            k->config.env.end());
  EXPECT_EQ(k->host_config.network_mode, "bridge");
  EXPECT_FALSE(k->host_config.privileged);
  EXPECT_FALSE(k->host_config.publish_all_ports);
  // The count is asserted before the first binding is read, because the lookup gives an empty list
  // when the port is missing.
  ASSERT_EQ(k->host_config.port_bindings["8080/tcp"].size(), 1u);
  EXPECT_EQ(k->host_config.port_bindings["8080/tcp"][0].host_ip, "127.0.0.1");
  EXPECT_EQ(k->host_config.port_bindings["8080/tcp"][0].host_port, "8787");
  EXPECT_FALSE(k->network_settings.ports["8080/tcp"].empty());
  ASSERT_EQ(k->mounts.size(), 2u);
  // The checks go by type and not by position, so they do not depend on the order in which the
  // mounts are listed.
  for (const Container::Mount& m : k->mounts) {
    if (m.type == "volume") {
      EXPECT_EQ(m.name, kVolume);
      EXPECT_EQ(m.destination, "/home/wintrope");
    } else {
      EXPECT_EQ(m.type, "bind");
      EXPECT_EQ(m.source, data.path());
      EXPECT_EQ(m.destination, "/home/wintrope/.wintrope");
    }
    EXPECT_TRUE(m.rw);
  }

  // Docker sets the start time after the process runs, so its first lines
  // can come before it; a time taken before the start holds them all.
  LogText logs = c.ContainerLogs(Bg(), k->id, before_start);
  EXPECT_FALSE(logs.err) << logs.err.Text();
  EXPECT_NE(logs.text.find("wintrope stand-in: serving on 0.0.0.0:8080"), std::string::npos) << logs.text;
  // With an empty time, the container's first lines must be there too.
  LogText whole = c.ContainerLogs(Bg(), k->id, "");
  EXPECT_FALSE(whole.err) << whole.err.Text();
  EXPECT_NE(whole.text.find("wintrope stand-in: serving on 0.0.0.0:8080"), std::string::npos) << whole.text;

  base::Result<DiskUse> use = c.DiskUsage(Bg());
  ASSERT_TRUE(use) << use.error().Text();
  // Checked before the lookup below, which would add a missing volume with size 0 and so pass. A
  // new volume may really hold 0 bytes.
  ASSERT_TRUE(use->volumes.contains(kVolume));
  EXPECT_GE(use->volumes[kVolume], 0);
  bool listed = false;
  for (const ImageUsage& i : use->images) {
    // Disk use may list an image under a shortened id, so a beginning of the full id counts as a
    // match.
    if (*id == i.id || base::HasPrefix(*id, i.id)) {
      listed = true;
      EXPECT_GT(i.size, 1000000) << "a busybox image of about 2 MB";
    }
  }
  EXPECT_TRUE(listed);

  std::vector<Diagnostic> d = Diagnostics(Bg(), cmd_, kName);
  // Sections are told apart by position, so their number is asserted first. Going by the checks, 1
  // is the endpoint as quoted JSON, 2 the versions, 3 the engine's facts, 4 the container and 5
  // its log.
  ASSERT_EQ(d.size(), 6u);
  for (const Diagnostic& x : d) EXPECT_FALSE(x.err) << x.name << ": " << x.err.Text();
  EXPECT_EQ(d[1].output, "\"" + kDefaultSocket + "\"\n");
  EXPECT_TRUE(base::HasPrefix(d[2].output, "{\"Client\":\"")) << d[2].output;
  EXPECT_NE(d[3].output.find("\"OSType\":\"linux\""), std::string::npos) << d[3].output;
  EXPECT_NE(d[4].output.find("\"Privileged\":false"), std::string::npos) << d[4].output;
  EXPECT_EQ(d[4].output.find("WINTROPE_CONTAINER_HOME"), std::string::npos) << "the environment stays out";
  // The Z before the text is the end of a UTC time, so this also shows that log lines carry their
  // times.
  EXPECT_NE(d[5].output.find("Z wintrope stand-in: serving"), std::string::npos) << d[5].output;
}

// A socket path where no engine answers: missing, or bound with no listener.
std::string DeadSocket(const TempDir& dir, bool bound) {
  std::string path = dir.Join("dead.sock");
  if (bound) {
    // The socket is bound but never listens, and it is closed at the end of this block while its
    // file stays. A connection is then refused, whereas a missing path fails because there is no
    // such file.
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array and a longer path would be cut, so the temporary folder's
    // path has to be short enough for the socket to stand where the returned endpoint says.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  return "unix://" + path;
}

TEST_F(RealEngine, AStoppedEngineOfDockerDesktopsContext) {
  // Both kinds of dead socket have to give the same error, although the system call behind them
  // fails for different reasons.
  for (bool bound : {false, true}) {
    TempDir dir;
    std::string endpoint = DeadSocket(dir, bound);
    // Each pass needs its own name, since both make their context in the same settings folder.
    // Either name has to be taken for Docker Desktop's, which the desktop check below relies on.
    UseContext(bound ? "desktop-linux" : "desktop-windows", endpoint);
    base::Result<Client> c = Connect(Bg(), cmd_, {.minimum_engine_major = 20});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(),
              "Docker is not available: Docker command failed: exit status 1: Cannot connect to the "
              "Docker daemon at " +
                  endpoint + ". Is the docker daemon running?");
    // The pointer leads into the error that c holds, so it is good only as long as c is.
    const auto* e = base::As<EngineUnavailableError>(c.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->endpoint, endpoint);
    EXPECT_TRUE(e->desktop);
    EXPECT_TRUE(e->stopped);
    EXPECT_FALSE(e->permission_denied);
    EXPECT_TRUE(base::Is(c.error(), ErrUnavailable()));
  }
}

TEST_F(RealEngine, DiagnosticsOfAStoppedEngineStillHaveEverySection) {
  TempDir dir;
  std::string endpoint = DeadSocket(dir, false);
  UseContext("stopped", endpoint);
  std::vector<Diagnostic> d = Diagnostics(Bg(), cmd_, kName);
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].output, "stopped\n");
  EXPECT_EQ(d[1].output, "\"" + endpoint + "\"\n");
  // The first two sections come from the client's own settings and need no engine. The other four
  // do, and each must keep the client's message as output beside its error.
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_TRUE(d[i].err) << d[i].name;
    EXPECT_NE(d[i].output.find("Cannot connect to the Docker daemon"), std::string::npos) << d[i].output;
  }
  // The version command fails as a whole but still prints the client's half, which must not be
  // lost.
  EXPECT_TRUE(base::HasPrefix(d[2].output, "{\"Client\":\"")) << d[2].output;
  EXPECT_NE(d[2].output.find("\"Server\":null}"), std::string::npos) << d[2].output;
}

TEST_F(RealEngine, ATcpContextIsRefusedWithoutAskingIt) {
  UseContext("remote-tcp", "tcp://127.0.0.1:2375");
  std::vector<std::string> calls;
  // Notes the first two words of each command, such as "context inspect", and passes the call on
  // to the real client, so Connect sees true answers.
  Command spy = [&](const base::Context& ctx, base::Writer* w, const std::vector<std::string>& args) {
    calls.push_back(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    return cmd_(ctx, w, args);
  };
  base::Result<Client> c = Connect(Bg(), spy, {.minimum_engine_major = 20});
  ASSERT_FALSE(c);
  EXPECT_EQ(test::FormMessage(c.error()),
            "Docker context \"remote-tcp\" doesn’t use this computer’s Docker. Select a local Docker context, then "
            "check again.");
  // The exact list shows that Connect stopped after reading the context: a "version" or "info"
  // call would have gone to the remote address.
  EXPECT_EQ(calls, (std::vector<std::string>{"context show", "context inspect"}));

  std::vector<Diagnostic> d = Diagnostics(Bg(), cmd_, kName);
  // The context, its endpoint and a note take the place of the sections that would need the
  // engine.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2].output, "Skipped: selected context is not a local Docker endpoint.");
}

// Another socket of this computer is another engine for the launcher, even
// when it leads to the same daemon: the endpoint is what it records.
TEST_F(RealEngine, AnotherLocalContextReportsItsOwnEndpoint) {
  Client first = Connected();
  ASSERT_EQ(first.Endpoint(), kDefaultSocket);
  TempDir dir;
  std::string other = dir.Join("docker.sock");
  // The link gives the same daemon a second path, so the endpoint's text is all that differs.
  ASSERT_EQ(::symlink("/var/run/docker.sock", other.c_str()), 0);
  UseContext("other-engine", "unix://" + other);
  // The command is the same as before, so this also shows that the context is read at each Connect
  // and not fixed by Discover.
  Client second = Connected();
  EXPECT_EQ(second.context, "other-engine");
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
  // Changing the user needs root. Clearing the groups matters as much, since a group kept from the
  // caller could still open the socket. exec lets the client's exit status come through, and "$@"
  // hands on its arguments unchanged.
  std::string as_nobody = dir.Script(
      "docker", "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " + *client + " \"$@\"");
  // The wrapper stands in for the client program with the same environment, so only the user
  // differs from the other tests.
  base::Result<Client> c = Connect(Bg(), ClientCommand(as_nobody, env_), {.minimum_engine_major = 20});
  ASSERT_FALSE(c);
  const auto* e = base::As<EngineUnavailableError>(c.error());
  ASSERT_NE(e, nullptr) << c.error().Text();
  EXPECT_TRUE(e->permission_denied) << c.error().Text();
  // The engine is running, so a refusal must not be reported as a stopped one.
  EXPECT_FALSE(e->stopped);
  EXPECT_FALSE(e->desktop);
  EXPECT_EQ(e->endpoint, kDefaultSocket);
  // Only the beginning is compared, because the client adds details of the failed request after
  // it.
  EXPECT_TRUE(base::HasPrefix(c.error().Text(),
                              "Docker is not available: Docker command failed: exit status 1: "
                              "permission denied while trying to connect to the Docker daemon "
                              "socket at " +
                                  kDefaultSocket))
      << c.error().Text();
}

}  // namespace
}  // namespace wl::docker
