// The container checks over inspection data. The same checks against real
// containers of the engine are in engine_test.cc.
#include "launcher/deployment/checks.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/testutil.h"

namespace wl::deployment {

// The fixtures below are named like the type they test.
using Checks = ContainerChecks;

namespace {

using namespace testutil;

// The container the definition creates, as Docker reports it.
docker::Container Reported(const ContainerConfig& c) {
  // Stands for a container in perfect order, from which each test spoils one detail. Everything
  // that CheckMounts and CheckRuntime read has to be filled in here, or the unchanged container
  // would fail too.
  docker::Container k;
  k.id = "3b2a0fd789f5";
  k.config.labels = {{"com.wintrope.launcher", "headless-v1"}, {"other", "x"}};
  k.config.user = "0:0";
  // The "other home" case below overwrites entry 2 of this list, so the order of the entries
  // matters there.
  k.config.env = c.CreateEnvironment();
  // A variable the definition does not set, as an image would add; the runtime check has to ignore
  // it.
  k.config.env.push_back("PATH=/bin");
  k.host_config.network_mode = "bridge";
  // Written out rather than taken from the definition, so it must equal the port that the test
  // options configure.
  k.host_config.port_bindings = {{"8080/tcp", {{"127.0.0.1", "8787"}}}};
  // The fields are type, volume name, source, destination and writable. Tests address the mounts
  // by index: 0 is the home volume, 1 the data folder, 2 the identity file.
  k.mounts = {
      {"volume", c.volume, "/var/lib/docker/volumes/" + c.volume + "/_data", c.home, true},
      {"bind", "", c.data, c.home + "/.wintrope", true},
      {"bind", "", c.identity_file, "/run/wintrope/host-identity.json", false},
  };
  return k;
}

// Opens a deployment for its definition and its checks, and keeps one matching container in good_.
// Tests change copies of good_, so several variants can start from the same state.
class ContainerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = MustOpen(TestOptions(dir_));
    ASSERT_TRUE(d_);
    good_ = Reported(d_->container());
  }
  // Gives the error as text, so an empty string means that the check passed.
  std::string Mounts(const docker::Container& k) { return d_->checks().CheckMounts(k).Text(); }
  std::string Runtime(const docker::Container& k) { return d_->checks().CheckRuntime(k).Text(); }

  TempDir dir_;
  std::unique_ptr<Deployment> d_;
  docker::Container good_;
  // The messages are repeated here word for word; changing one in the checks means changing it
  // here as well.
  const std::string kPorts =
      "the managed container has an unexpected port mapping; inspect it in Docker before continuing";
  const std::string kIsolation =
      "the managed container has unexpected runtime isolation settings; inspect it in Docker before continuing";
  const std::string kEnv = "the managed container has a different runtime user, home, or listener configuration";
};

TEST_F(ContainerChecks, TheDefinitionPasses) {
  EXPECT_EQ(Mounts(good_), "");
  EXPECT_EQ(Runtime(good_), "");
  // Docker's order of the mounts is its own.
  std::swap(good_.mounts[0], good_.mounts[2]);
  EXPECT_EQ(Mounts(good_), "");
}

TEST_F(ContainerChecks, MountTexts) {
  const std::string name = "\"wintrope-launcher-headless\"";
  const ContainerConfig& c = d_->container();

  docker::Container two = good_;
  two.mounts.pop_back();
  EXPECT_EQ(Mounts(two), "container " + name + ": expected 3 data mounts, found 2");
  docker::Container four = good_;
  // The count is tested before any destination, so the message gives the number and never mentions
  // /x.
  four.mounts.push_back({"bind", "", "/x", "/x", true});
  EXPECT_EQ(Mounts(four), "container " + name + ": expected 3 data mounts, found 4");

  docker::Container dup = good_;
  // Replaces the identity mount with a second data mount. The count stays at 3, so it is the
  // repeated destination that gets caught, before the missing identity file could be noticed.
  dup.mounts[2] = dup.mounts[1];
  EXPECT_EQ(Mounts(dup), "container " + name + ": duplicate mount destination \"/home/wintrope/.wintrope\"");

  docker::Container readonly_home = good_;
  readonly_home.mounts[0].rw = false;
  // The full text is compared once, including the line break and both descriptions, as this
  // message is what tells a user which setting differs.
  EXPECT_EQ(
      Mounts(readonly_home),
      "container " + name +
          ": mount at \"/home/wintrope\" does not match this Launcher's configuration.\n"
          "Expected: type=volume volume=\"wintrope-launcher-headless-home\" writable=true\n"
          "Docker reported: type=\"volume\" source=\"/var/lib/docker/volumes/wintrope-launcher-headless-home/_data\" "
          "volume=\"wintrope-launcher-headless-home\" writable=false");

  docker::Container other_folder = good_;
  // Type and access still match, leaving the source as the only difference.
  other_folder.mounts[1].source = "/home/eve/.wintrope";
  EXPECT_EQ(Mounts(other_folder),
            "container " + name +
                ": mount at \"/home/wintrope/.wintrope\" does not match this Launcher's configuration.\n"
                "Expected: type=bind source=" +
                base::Quote(c.data) +
                " writable=true\n"
                "Docker reported: type=\"bind\" source=\"/home/eve/.wintrope\" volume=\"\" writable=true");

  docker::Container writable_identity = good_;
  writable_identity.mounts[2].rw = true;
  // The message ends with what Docker reported, so the suffix covers the reported side and the
  // search below covers the expected side.
  EXPECT_TRUE(base::HasSuffix(Mounts(writable_identity), "writable=true")) << Mounts(writable_identity);
  EXPECT_NE(
      Mounts(writable_identity).find("Expected: type=bind source=" + base::Quote(c.identity_file) + " writable=false"),
      std::string::npos);

  docker::Container volume_as_bind = good_;
  // The volume name is still right; the type alone must be enough to refuse the mount.
  volume_as_bind.mounts[0].type = "bind";
  EXPECT_NE(Mounts(volume_as_bind).find("does not match"), std::string::npos);

  docker::Container ca = good_;
  // Source and access stay those of the identity file. The destination decides which rule applies,
  // and this one has a message of its own.
  ca.mounts[2].destination = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_EQ(Mounts(ca), "container " + name + ": unexpected CA bundle mount");

  docker::Container elsewhere = good_;
  // An unknown destination gets the general message, which lists all three that are allowed.
  elsewhere.mounts[2].destination = "/etc/passwd";
  EXPECT_EQ(Mounts(elsewhere), "container " + name +
                                   ": unexpected mount destination \"/etc/passwd\"; expected destinations "
                                   "\"/home/wintrope\", \"/home/wintrope/.wintrope\", and "
                                   "\"/run/wintrope/host-identity.json\"");
}

TEST_F(ContainerChecks, DockerDesktopSourcesOfAWindowsHost) {
  // A Windows host's definition, with Docker Desktop's forms of its folders.
  ContainerConfig c = d_->container();
  // Set on a copy of the definition, so the Windows rules apply whatever system the test runs on.
  c.launcher_platform = "windows";
  c.data = "C:\\Users\\ann\\.wintrope";
  c.identity_file = "C:\\Users\\ann\\AppData\\Roaming\\wintrope-launcher\\host-identity.json";
  docker::Container k = Reported(c);
  // The two mounts use different prefixes for drive C, /run/desktop/mnt/host/c and /host_mnt/c,
  // and both must be recognised.
  k.mounts[1].source = "/run/desktop/mnt/host/c/Users/ann/.wintrope";
  k.mounts[2].source = "/host_mnt/c/Users/ann/AppData/Roaming/wintrope-launcher/host-identity.json";
  // The fixture's checks hold the unchanged definition, so this one needs its own instance.
  const Checks windows(c);
  EXPECT_EQ(windows.CheckMounts(k).Text(), "");
  // Only the case of "users" differs. The folder part is compared with case even for a Windows
  // host.
  k.mounts[1].source = "/run/desktop/mnt/host/c/users/ann/.wintrope";
  EXPECT_NE(windows.CheckMounts(k).Text().find("does not match"), std::string::npos);
}

TEST_F(ContainerChecks, RuntimeTextsInOrder) {
  struct Case {
    const char* what;
    std::function<void(docker::Container&)> change;
    std::string want;
  } cases[] = {
      {"extra port",
       [](docker::Container& k) {
         // The expected port is still published correctly; the second entry alone makes the map
         // too large.
         k.host_config.port_bindings["9000/tcp"] = {{"127.0.0.1", "9000"}};
       },
       kPorts},
      {"second binding",
       [](docker::Container& k) {
         // One port in the map but two bindings for it, which the size check on the binding list
         // catches.
         k.host_config.port_bindings["8080/tcp"].push_back({"127.0.0.1", "8788"});
       },
       kPorts},
      {"all addresses", [](docker::Container& k) { k.host_config.port_bindings["8080/tcp"][0].host_ip = ""; }, kPorts},
      {"other port", [](docker::Container& k) { k.host_config.port_bindings["8080/tcp"][0].host_port = "8788"; }, kPorts},
      {"no ports", [](docker::Container& k) { k.host_config.port_bindings.clear(); }, kPorts},
      {"publish all", [](docker::Container& k) { k.host_config.publish_all_ports = true; }, kPorts},
      // The live ports are not the configuration: a stopped container has none.
      {"live ports ignored",
       [](docker::Container& k) {
         // Published on all addresses, and still no error, because the check reads the configured
         // bindings in host_config.
         k.network_settings.ports = {{"1/tcp", {{"0.0.0.0", "1"}}}};
       },
       ""},
      {"host network", [](docker::Container& k) { k.host_config.network_mode = "host"; }, kIsolation},
      {"privileged", [](docker::Container& k) { k.host_config.privileged = true; }, kIsolation},
      {"host pids", [](docker::Container& k) { k.host_config.pid_mode = "host"; }, kIsolation},
      {"other user", [](docker::Container& k) { k.config.user = "1000:1000"; }, kIsolation},
      {"no user", [](docker::Container& k) { k.config.user = ""; }, kIsolation},
      {"port before isolation",
       [](docker::Container& k) {
         // Both settings are wrong at once. The port text is the expected one since CheckRuntime
         // tests the ports first and stops there.
         k.host_config.privileged = true;
         k.host_config.publish_all_ports = true;
       },
       kPorts},
      {"uid twice", [](docker::Container& k) { k.config.env.push_back("WINTROPE_UID=1000"); }, kEnv},
      {"uid also other", [](docker::Container& k) { k.config.env.push_back("WINTROPE_UID=0"); }, kEnv},
      {"no listener",
       [](docker::Container& k) { std::erase(k.config.env, std::string("WINTROPE_HEADLESS_ADDR=0.0.0.0:8080")); },
       kEnv},
      {"other home", [](docker::Container& k) { k.config.env[2] = "WINTROPE_CONTAINER_HOME=/root"; }, kEnv},
      {"a time zone and another version",
       [](docker::Container& k) {
         // Neither the time zone nor the launcher version is held against the container, so one
         // created by another version or with a zone set remains usable.
         k.config.env.push_back("TZ=Europe/Zurich");
         std::erase(k.config.env, std::string("WINTROPE_LAUNCHER_VERSION=0.3.0"));
         k.config.env.push_back("WINTROPE_LAUNCHER_VERSION=0.1.0");
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that no change carries over into the next.
    docker::Container k = good_;
    c.change(k);
    EXPECT_EQ(Runtime(k), c.want) << c.what;
  }
}

// Adds a Docker client whose commands are answered from a script, so the Inspect methods run in
// full without an engine. A test scripts the answers first and then calls one or more levels.
class ContainerInspection : public ContainerChecks {
 protected:
  void SetUp() override {
    Engine(s_);
    auto client = docker::Connect(Bg(), s_.command());
    ASSERT_TRUE(client);
    c_ = std::move(*client);
    // The override replaces the base fixture's SetUp, so it has to be called by hand; without it
    // d_ would be null.
    ContainerChecks::SetUp();
  }
  // Scripts both commands of an inspection: the listing that finds the id and the inspect that
  // returns the JSON. `labels` is pasted in as raw JSON, so a test can pass null as well as an
  // object. The mounts are empty, so a container with the right label still fails at the next
  // level.
  void Container(const std::string& labels, const std::string& user = "0:0") {
    s_.On(kListing, "3b2a0fd789f5\n");
    s_.On(kInspect,
         R"([{"Id":"3b2a0fd789f5","Config":{"User":")" + user + R"(","Labels":)" + labels + R"(},"Mounts":[]}])");
  }
  // Declared before the client that is connected through its command, so that the client is
  // destroyed first.
  Scripted s_;
  std::optional<docker::Client> c_;
  // The scripted keys are whole command lines. The name filter is anchored at both ends because
  // Docker otherwise matches any name that contains the text.
  const std::string kListing =
      "--host " + kSock + " container ls --all --filter name=^/wintrope-launcher-headless$ --format {{.ID}}";
  const std::string kInspect = "--host " + kSock + " container inspect wintrope-launcher-headless";
  const std::string kForeign =
      "the container name \"wintrope-launcher-headless\" is already used by another application";
  // Member pointers let one loop put the same demand on all three levels.
  static constexpr decltype(&Checks::InspectManaged) kLevels[] = {&Checks::InspectManaged, &Checks::InspectOwned,
                                                                  &Checks::InspectRunnable};
};

TEST_F(ContainerInspection, NoContainerIsNoErrorAtEveryLevel) {
  // A listing with nothing but a newline means no container. The inspect command is left without a
  // script, as there is no id to look at.
  s_.On(kListing, "\n");
  for (auto level : kLevels) {
    base::Result<std::optional<docker::Container>> got = (d_->checks().*level)(Bg(), *c_);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->has_value());
  }
}

TEST_F(ContainerInspection, TheOwnershipLabel) {
  // Labels missing altogether, an empty set, another version, a trailing space and a key in
  // capitals: each must count as another application's container.
  for (const char* labels :
       {R"(null)", R"({})", R"({"com.wintrope.launcher":"headless-v2"})", R"({"com.wintrope.launcher":"headless-v1 "})",
        R"({"COM.WINTROPE.LAUNCHER":"headless-v1"})"}) {
    Container(labels);
    base::Result<std::optional<docker::Container>> got = d_->checks().InspectManaged(Bg(), *c_);
    ASSERT_FALSE(got) << labels;
    EXPECT_EQ(got.error().Text(), kForeign);
  }
  Container(R"({"com.wintrope.launcher":"headless-v1"})");
  base::Result<std::optional<docker::Container>> ours = d_->checks().InspectManaged(Bg(), *c_);
  ASSERT_TRUE(ours) << ours.error().Text();
  ASSERT_TRUE(ours->has_value());
  // The next levels add the mount check (no mounts here), then the runtime check.
  base::Result<std::optional<docker::Container>> owned = d_->checks().InspectOwned(Bg(), *c_);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().Text(), "container \"wintrope-launcher-headless\": expected 3 data mounts, found 0");
}

TEST_F(ContainerInspection, DockerFailuresComeBackUnchanged) {
  base::Error boom = base::New("Docker command failed: exit status 1: boom");
  // Fails the first command and asks the highest level, so the error has to travel through all
  // three methods to get here.
  s_.Fail(kListing, boom);
  EXPECT_EQ(d_->checks().InspectRunnable(Bg(), *c_).error(), boom);
}

// The engine answering with an error is no answer about the container: read
// as "none", a status would offer to create a second one.
TEST_F(ContainerInspection, AFailedQueryIsNeverNoContainer) {
  const base::Error refused =
      base::New("Docker command failed: exit status 1: Error response from daemon: i/o timeout");
  // An inspection can fail at either of two commands. In the second case the listing has already
  // found an id, so an empty result would contradict what Docker just said.
  for (bool listing : {true, false}) {
    SCOPED_TRACE(listing ? "the listing fails" : "the inspection of a listed container fails");
    Container(R"({"com.wintrope.launcher":"headless-v1"})");
    // Comes after Container so that the failure takes the place of the good answer scripted for
    // that command.
    s_.Fail(listing ? kListing : kInspect, refused);
    for (auto level : kLevels) {
      base::Result<std::optional<docker::Container>> got = (d_->checks().*level)(Bg(), *c_);
      // The message looks into the result only when the assertion fails, which is when it holds a
      // value, and then tells a found container from an empty answer.
      ASSERT_FALSE(got) << (got->has_value() ? "a container" : "no container");
      EXPECT_EQ(got.error(), refused);
    }
  }
}

}  // namespace
}  // namespace wl::deployment
