// The container checks over inspection data. The same checks against real
// containers of the engine are in engine_test.cc.
#include <gtest/gtest.h>

#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/testutil.h"

namespace wl::deployment {
namespace {

using namespace testutil;

// The container the definition creates, as Docker reports it.
docker::Container Reported(const containerConfig& c) {
  docker::Container k;
  k.ID = "3b2a0fd789f5";
  k.Config.Labels = {{"com.wintrope.launcher", "headless-v1"}, {"other", "x"}};
  k.Config.User = "0:0";
  k.Config.Env = c.createEnvironment();
  k.Config.Env.push_back("PATH=/bin");
  k.HostConfig.NetworkMode = "bridge";
  k.HostConfig.PortBindings = {{"8080/tcp", {{"127.0.0.1", "8787"}}}};
  k.Mounts = {
      {"volume", c.volume, "/var/lib/docker/volumes/" + c.volume + "/_data", c.home, true},
      {"bind", "", c.data, c.home + "/.wintrope", true},
      {"bind", "", c.identityFile, "/run/wintrope/host-identity.json", false},
  };
  return k;
}

class ContainerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    d = MustOpen(TestOptions(dir));
    ASSERT_TRUE(d);
    good = Reported(d->container());
  }
  std::string Mounts(const docker::Container& k) { return d->checkMounts(k).Text(); }
  std::string Runtime(const docker::Container& k) { return d->checkRuntime(k).Text(); }

  TempDir dir;
  std::unique_ptr<Deployment> d;
  docker::Container good;
  const std::string kPorts =
      "the managed container has an unexpected port mapping; inspect it in Docker before continuing";
  const std::string kIsolation =
      "the managed container has unexpected runtime isolation settings; inspect it in Docker before continuing";
  const std::string kEnv = "the managed container has a different runtime user, home, or listener configuration";
};

TEST_F(ContainerChecks, TheDefinitionPasses) {
  EXPECT_EQ(Mounts(good), "");
  EXPECT_EQ(Runtime(good), "");
  // Docker's order of the mounts is its own.
  std::swap(good.Mounts[0], good.Mounts[2]);
  EXPECT_EQ(Mounts(good), "");
}

TEST_F(ContainerChecks, MountTexts) {
  const std::string name = "\"wintrope-launcher-headless\"";
  const containerConfig& c = d->container();

  docker::Container two = good;
  two.Mounts.pop_back();
  EXPECT_EQ(Mounts(two), "container " + name + ": expected 3 data mounts, found 2");
  docker::Container four = good;
  four.Mounts.push_back({"bind", "", "/x", "/x", true});
  EXPECT_EQ(Mounts(four), "container " + name + ": expected 3 data mounts, found 4");

  docker::Container dup = good;
  dup.Mounts[2] = dup.Mounts[1];
  EXPECT_EQ(Mounts(dup), "container " + name + ": duplicate mount destination \"/home/wintrope/.wintrope\"");

  docker::Container readonly_home = good;
  readonly_home.Mounts[0].RW = false;
  EXPECT_EQ(
      Mounts(readonly_home),
      "container " + name +
          ": mount at \"/home/wintrope\" does not match this Launcher's configuration.\n"
          "Expected: type=volume volume=\"wintrope-launcher-headless-home\" writable=true\n"
          "Docker reported: type=\"volume\" source=\"/var/lib/docker/volumes/wintrope-launcher-headless-home/_data\" "
          "volume=\"wintrope-launcher-headless-home\" writable=false");

  docker::Container other_folder = good;
  other_folder.Mounts[1].Source = "/home/eve/.wintrope";
  EXPECT_EQ(Mounts(other_folder),
            "container " + name +
                ": mount at \"/home/wintrope/.wintrope\" does not match this Launcher's configuration.\n"
                "Expected: type=bind source=" +
                base::Quote(c.data) +
                " writable=true\n"
                "Docker reported: type=\"bind\" source=\"/home/eve/.wintrope\" volume=\"\" writable=true");

  docker::Container writable_identity = good;
  writable_identity.Mounts[2].RW = true;
  EXPECT_TRUE(base::HasSuffix(Mounts(writable_identity), "writable=true")) << Mounts(writable_identity);
  EXPECT_NE(
      Mounts(writable_identity).find("Expected: type=bind source=" + base::Quote(c.identityFile) + " writable=false"),
      std::string::npos);

  docker::Container volume_as_bind = good;
  volume_as_bind.Mounts[0].Type = "bind";
  EXPECT_NE(Mounts(volume_as_bind).find("does not match"), std::string::npos);

  docker::Container ca = good;
  ca.Mounts[2].Destination = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_EQ(Mounts(ca), "container " + name + ": unexpected CA bundle mount");

  docker::Container elsewhere = good;
  elsewhere.Mounts[2].Destination = "/etc/passwd";
  EXPECT_EQ(Mounts(elsewhere), "container " + name +
                                   ": unexpected mount destination \"/etc/passwd\"; expected destinations "
                                   "\"/home/wintrope\", \"/home/wintrope/.wintrope\", and "
                                   "\"/run/wintrope/host-identity.json\"");
}

TEST_F(ContainerChecks, DockerDesktopSourcesOfAWindowsHost) {
  // A Windows host's definition, with Docker Desktop's forms of its folders.
  containerConfig c = d->container();
  c.launcherPlatform = "windows";
  c.data = "C:\\Users\\ann\\.wintrope";
  c.identityFile = "C:\\Users\\ann\\AppData\\Roaming\\wintrope-launcher\\host-identity.json";
  docker::Container k = Reported(c);
  k.Mounts[1].Source = "/run/desktop/mnt/host/c/Users/ann/.wintrope";
  k.Mounts[2].Source = "/host_mnt/c/Users/ann/AppData/Roaming/wintrope-launcher/host-identity.json";
  EXPECT_EQ(checkContainerMounts(c, k).Text(), "");
  k.Mounts[1].Source = "/run/desktop/mnt/host/c/users/ann/.wintrope";
  EXPECT_NE(checkContainerMounts(c, k).Text().find("does not match"), std::string::npos);
}

TEST_F(ContainerChecks, RuntimeTextsInOrder) {
  struct Case {
    const char* what;
    std::function<void(docker::Container&)> change;
    std::string want;
  } cases[] = {
      {"extra port",
       [](docker::Container& k) {
         k.HostConfig.PortBindings["9000/tcp"] = {{"127.0.0.1", "9000"}};
       },
       kPorts},
      {"second binding",
       [](docker::Container& k) {
         k.HostConfig.PortBindings["8080/tcp"].push_back({"127.0.0.1", "8788"});
       },
       kPorts},
      {"all addresses", [](docker::Container& k) { k.HostConfig.PortBindings["8080/tcp"][0].HostIP = ""; }, kPorts},
      {"other port", [](docker::Container& k) { k.HostConfig.PortBindings["8080/tcp"][0].HostPort = "8788"; }, kPorts},
      {"no ports", [](docker::Container& k) { k.HostConfig.PortBindings.clear(); }, kPorts},
      {"publish all", [](docker::Container& k) { k.HostConfig.PublishAllPorts = true; }, kPorts},
      // The live ports are not the configuration: a stopped container has none.
      {"live ports ignored",
       [](docker::Container& k) {
         k.NetworkSettings.Ports = {{"1/tcp", {{"0.0.0.0", "1"}}}};
       },
       ""},
      {"host network", [](docker::Container& k) { k.HostConfig.NetworkMode = "host"; }, kIsolation},
      {"privileged", [](docker::Container& k) { k.HostConfig.Privileged = true; }, kIsolation},
      {"host pids", [](docker::Container& k) { k.HostConfig.PidMode = "host"; }, kIsolation},
      {"other user", [](docker::Container& k) { k.Config.User = "1000:1000"; }, kIsolation},
      {"no user", [](docker::Container& k) { k.Config.User = ""; }, kIsolation},
      {"port before isolation",
       [](docker::Container& k) {
         k.HostConfig.Privileged = true;
         k.HostConfig.PublishAllPorts = true;
       },
       kPorts},
      {"uid twice", [](docker::Container& k) { k.Config.Env.push_back("WINTROPE_UID=1000"); }, kEnv},
      {"uid also other", [](docker::Container& k) { k.Config.Env.push_back("WINTROPE_UID=0"); }, kEnv},
      {"no listener",
       [](docker::Container& k) { std::erase(k.Config.Env, std::string("WINTROPE_HEADLESS_ADDR=0.0.0.0:8080")); },
       kEnv},
      {"other home", [](docker::Container& k) { k.Config.Env[2] = "WINTROPE_CONTAINER_HOME=/root"; }, kEnv},
      {"a time zone and another version",
       [](docker::Container& k) {
         k.Config.Env.push_back("TZ=Europe/Zurich");
         std::erase(k.Config.Env, std::string("WINTROPE_LAUNCHER_VERSION=0.3.0"));
         k.Config.Env.push_back("WINTROPE_LAUNCHER_VERSION=0.1.0");
       },
       ""},
  };
  for (const Case& c : cases) {
    docker::Container k = good;
    c.change(k);
    EXPECT_EQ(Runtime(k), c.want) << c.what;
  }
}

class ContainerInspection : public ContainerChecks {
 protected:
  void SetUp() override {
    Engine(s);
    auto client = docker::Connect(Bg(), s.command());
    ASSERT_TRUE(client);
    c = std::move(*client);
    ContainerChecks::SetUp();
  }
  void Container(const std::string& labels, const std::string& user = "0:0") {
    s.On(kListing, "3b2a0fd789f5\n");
    s.On(kInspect,
         R"([{"Id":"3b2a0fd789f5","Config":{"User":")" + user + R"(","Labels":)" + labels + R"(},"Mounts":[]}])");
  }
  Scripted s;
  std::optional<docker::Client> c;
  const std::string kListing =
      "--host " + kSock + " container ls --all --filter name=^/wintrope-launcher-headless$ --format {{.ID}}";
  const std::string kInspect = "--host " + kSock + " container inspect wintrope-launcher-headless";
  const std::string kForeign =
      "the container name \"wintrope-launcher-headless\" is already used by another application";
};

TEST_F(ContainerInspection, NoContainerIsNoErrorAtEveryLevel) {
  s.On(kListing, "\n");
  for (auto level : {&Deployment::inspectManaged, &Deployment::inspectOwned, &Deployment::inspectRunnable}) {
    base::Result<std::optional<docker::Container>> got = ((*d).*level)(Bg(), *c);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->has_value());
  }
}

TEST_F(ContainerInspection, TheOwnershipLabel) {
  for (const char* labels :
       {R"(null)", R"({})", R"({"com.wintrope.launcher":"headless-v2"})", R"({"com.wintrope.launcher":"headless-v1 "})",
        R"({"COM.WINTROPE.LAUNCHER":"headless-v1"})"}) {
    Container(labels);
    base::Result<std::optional<docker::Container>> got = d->inspectManaged(Bg(), *c);
    ASSERT_FALSE(got) << labels;
    EXPECT_EQ(got.error().Text(), kForeign);
  }
  Container(R"({"com.wintrope.launcher":"headless-v1"})");
  base::Result<std::optional<docker::Container>> ours = d->inspectManaged(Bg(), *c);
  ASSERT_TRUE(ours) << ours.error().Text();
  ASSERT_TRUE(ours->has_value());
  // The next levels add the mount check (no mounts here), then the runtime check.
  base::Result<std::optional<docker::Container>> owned = d->inspectOwned(Bg(), *c);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().Text(), "container \"wintrope-launcher-headless\": expected 3 data mounts, found 0");
}

TEST_F(ContainerInspection, DockerFailuresComeBackUnchanged) {
  base::Error boom = base::New("Docker command failed: exit status 1: boom");
  s.Fail(kListing, boom);
  EXPECT_EQ(d->inspectRunnable(Bg(), *c).error(), boom);
}

}  // namespace
}  // namespace wl::deployment
