/*
 * Checks the parts of the deployment manager that work without changing a container: its options
 * and opening, the machine identity file, channels, engine selection, progress text, disk use and
 * opening the data folder. Tests that need Docker script its answers by exact argument text, so a
 * changed command line breaks them even when the logic is right. State and data live in a
 * temporary folder per test, which lets the tests read the resulting files back. The default
 * options and the second half of the identity test use the real computer instead, and need
 * systemd's identity tool on it.
 */
#include "launcher/deployment/deployment.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "system/process/process.h"
#include "launcher/buildconfig/buildconfig.h"
#include "launcher/deployment/testutil.h"
#include "testing/support/env.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

using namespace testutil;

// Compared with the form-wide text of the refusal, both when the other engine answers and when it
// is stopped, so the two cases must keep the same wording.
const std::string kDifferent =
    "Docker is using a different local engine. Switch back to the engine this Launcher uses, then check again.";
const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 bytes

// All three release settings together, which is what makes Open create a release client. The
// channel test uses them to turn availability on; the refusal test spoils the url alone.
headlessreleases::Config Releases() {
  return {.url = "https://127.0.0.1:9/api/headless/v1/updates",
          .repository = std::string(headlessreleases::RegistryHost()) + "/wintrope/headless",
          .public_key = kKey};
}

TEST(DeploymentBuildConfiguration, DecodesTheFourKeys) {
  Options o;
  // The raw string is closed and reopened around kKey so that the document carries the very key
  // compared below.
  ASSERT_FALSE(ApplyBuildConfiguration(R"({
  "version": "0.3.0-beta.2",
  "imageRepository": "registry.example/wintrope/headless",
  "headlessReleaseURL": "https://releases.example/api/headless/v1/updates",
  "headlessReleasePublicKey": ")" + kKey + R"("
}
)",
                                       o));
  EXPECT_EQ(o.launcher_version, "0.3.0-beta.2");
  EXPECT_EQ(o.headless_releases.repository, "registry.example/wintrope/headless");
  EXPECT_EQ(o.headless_releases.url, "https://releases.example/api/headless/v1/updates");
  EXPECT_EQ(o.headless_releases.public_key, kKey);

  // One document for each way to fail: empty, cut short, not an object, and a wrong value type for
  // two different keys. All must give the same prefix, and the preset version shows that a failed
  // call leaves the options as they were.
  for (const char* bad : {"", "{", "[1]", R"({"version": 3})", R"({"headlessReleaseURL": ["x"]})"}) {
    Options keep;
    keep.launcher_version = "kept";
    base::Error err = ApplyBuildConfiguration(bad, keep);
    EXPECT_TRUE(base::HasPrefix(err.Text(), "read bundled launcher release configuration: "))
        << bad << ": " << err.Text();
    EXPECT_EQ(keep.launcher_version, "kept");
  }
}

// This machine's identity as another program than the launcher reads it.
std::string SystemdMachineId() {
  // Failure has two layers: the result itself, when there is no run to look at, and the error
  // inside a run that did take place. Both are reported here, and the empty return then makes the
  // caller's comparison fail instead of ending the test run.
  base::Result<system::ProcessResult> run =
      system::RunProcess(Bg(), {.program = "/usr/bin/systemd-id128", .args = {"machine-id"}});
  EXPECT_TRUE(run && !run->error) << (run ? run->stderr_bytes : run.error().Text());
  return run && !run->error ? std::string(base::TrimSpace(run->stdout_bytes)) : "";
}

TEST(DeploymentDefaultOptions, FromTheUsersFoldersAndTheEmbeddedConfiguration) {
  TempDir dir;
  // Declared outside the block, and as a failure until assigned, so that the changed variable
  // surrounds only the DefaultOptions call while the result outlives it.
  base::Result<Options> o = base::Fail("not read");
  {
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    o = DefaultOptions();
  }
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->state_path, dir.Join("wintrope-launcher/deployment.json"));
  EXPECT_EQ(o->launcher_version, buildconfig::kVersion);
  EXPECT_EQ(o->host_user.platform, "linux");
  EXPECT_EQ(o->minimum_engine_major, buildconfig::kMinimumEngineMajor);
  // The host is this computer: its identity as systemd reports it.
  ASSERT_TRUE(o->host);
  base::Result<HostIdentity> identity = o->host->ReadIdentity(Bg());
  ASSERT_TRUE(identity) << identity.error().Text();
  // Two independent readers of the same identity must agree; comparing with the host's own reading
  // would prove nothing.
  EXPECT_EQ(identity->identifier, SystemdMachineId());
}

TEST(DeploymentOpen, RefusesIncompleteOrInvalidSettings) {
  TempDir dir;
  // Each set of options starts from ones that open and has a single setting spoiled, so a refusal
  // can come only from that setting.
  Options no_path = TestOptions(dir);
  no_path.state_path.clear();
  Options no_host = TestOptions(dir);
  no_host.host = nullptr;
  Options root = TestOptions(dir);
  root.host_user.uid = 0;
  Options bad_release = TestOptions(dir);
  bad_release.headless_releases = Releases();
  // The same address as in Releases() but over plain http. Only the failure is required here, not
  // its wording.
  bad_release.headless_releases.url = "http://127.0.0.1:9/api/headless/v1/updates";
  const std::pair<Options*, std::string> cases[] = {
      {&no_path, "launcher state path and Docker discovery are required"},
      {&no_host, "launcher state path and Docker discovery are required"},
      {&root, "a non-root host UID/GID is required"},
  };
  for (const auto& [o, want] : cases) {
    base::Result<std::unique_ptr<Deployment>> d = Open(*o);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), want);
  }
  EXPECT_FALSE(Open(bad_release));
  // Opening touches nothing on disk.
  EXPECT_TRUE(base::IsNotExist(base::ReadFile(TestOptions(dir).state_path).error()));
}

// The identity file holds what the deployment's host reads, and this
// machine's own with the real host.
TEST(DeploymentIdentity, TheFileHoldsTheHostsIdentity) {
  // A fixed identifier makes the whole file predictable, so its exact bytes, closing newline
  // included, can be compared. The second half repeats this with the real host and the identifier
  // that systemd reports.
  TempDir dir;
  Options o = TestOptions(dir);
  auto host = std::make_shared<TestHost>();
  host->identity.identifier = "0123456789abcdef0123456789abcdef";
  o.host = host;
  auto d = MustOpen(o);
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->PrepareIdentity(Bg(), false));
  EXPECT_EQ(base::ReadFile(d->container().identity_file).value_or(""),
            R"({"version":1,"platform":"linux","identifier":"0123456789abcdef0123456789abcdef"})"
            "\n");

  TempDir real_dir;
  auto real = MustOpen(TestOptions(real_dir, std::make_shared<SystemHost>()));
  ASSERT_TRUE(real);
  ASSERT_FALSE(real->PrepareIdentity(Bg(), false));
  EXPECT_EQ(base::ReadFile(real->container().identity_file).value_or(""),
            R"({"version":1,"platform":"linux","identifier":")" + SystemdMachineId() + "\"}\n");
}

// The first pre-release identifier decides, compared whole. "0.3.0-beta.1+build.7" gives "beta",
// since build metadata and later identifiers do not count and a leading "v" is accepted;
// "0.3.0-alphabet" only begins like "alpha" and so gets "latest" alone, as does "rc".
TEST(DeploymentChannels, FollowTheLauncherVersionAndTheReleaseClient) {
  struct Case {
    std::string version;
    std::vector<std::string> names;
    std::string preferred;
  } cases[] = {
      {"0.3.0-beta.1", {"latest", "alpha", "beta"}, "beta"},
      {"v1.2.3-alpha", {"latest", "alpha", "beta"}, "alpha"},
      {"0.3.0-beta.1+build.7", {"latest", "alpha", "beta"}, "beta"},
      {"0.3.0", {"latest"}, "latest"},
      {"0.3.0-rc.1", {"latest"}, "latest"},
      {"0.3.0-alphabet", {"latest"}, "latest"},
      {"", {"latest"}, "latest"},
  };
  // Both passes expect the same names and default: a release client changes whether channels are
  // available, not which are listed.
  for (bool with_releases : {false, true}) {
    for (const Case& c : cases) {
      TempDir dir;
      Options o = TestOptions(dir);
      o.launcher_version = c.version;
      if (with_releases) o.headless_releases = Releases();
      auto d = MustOpen(o);
      ASSERT_TRUE(d);
      std::vector<std::string> names;
      for (const Channel& ch : d->ReleaseChannels()) {
        names.push_back(ch.name);
        EXPECT_EQ(ch.available, with_releases);
        EXPECT_FALSE(ch.build);
      }
      EXPECT_EQ(names, c.names) << c.version;
      EXPECT_EQ(d->DefaultChannel(), c.preferred) << c.version;
      // Three names means that the pre-release channels are listed, so the size stands in for
      // "beta is allowed".
      EXPECT_EQ(d->AllowsChannel("beta"), c.names.size() == 3) << c.version;
      EXPECT_FALSE(d->AllowsChannel("stable"));
    }
  }
  TempDir dir;
  Options o = TestOptions(dir);
  o.launcher_version = "0.3.0-beta.1";
  auto d = MustOpen(o);
  ASSERT_TRUE(d);
  // Fixes the JSON keys and their order as the Record specialisation lists them, along with the
  // user's wording.
  EXPECT_EQ(
      base::Dump(base::OrderedJson(d->ReleaseChannels())),
      R"([{"name":"latest","label":"Latest","description":"The latest public version of Wintrope.","available":false,"build":false},)"
      R"({"name":"alpha","label":"Alpha","description":"An early version for internal testing.","available":false,"build":false},)"
      R"({"name":"beta","label":"Beta","description":"A preview version for internal testing.","available":false,"build":false}])");
}

class DeploymentConnect : public ::testing::Test {
 protected:
  // Opens a deployment whose record names this endpoint. An empty one stores no record at all,
  // which is the state before a first install. Deployments made in one test share the folder and
  // the scripted Docker, so each later call records its own endpoint anew.
  std::unique_ptr<Deployment> With(const std::string& recorded) {
    auto d = MustOpen(TestOptions(dir_, s_.command()));
    Record r;
    r.endpoint = recorded;
    if (d && !recorded.empty()) {
      EXPECT_FALSE(d->records().Retain(r));
    }
    return d;
  }
  TempDir dir_;
  Scripted s_;
};

TEST_F(DeploymentConnect, AnyLocalEngineUntilOneIsRecorded) {
  Engine(s_, "unix:///run/other.sock");
  auto d = With("");
  base::Result<docker::Client> c = d->Connect(Bg());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Endpoint(), "unix:///run/other.sock");
}

TEST_F(DeploymentConnect, TheRecordedEngineOnly) {
  Engine(s_, kSock);
  auto same = With(kSock);
  EXPECT_TRUE(same->Connect(Bg()));
  // Docker still answers at kSock; only the recorded endpoint differs, so the refusal must come
  // from comparing the two.
  auto other = With("unix:///run/desktop.sock");
  base::Result<docker::Client> c = other->Connect(Bg());
  ASSERT_FALSE(c);
  EXPECT_EQ(FormMessage(c.error()), kDifferent);
}

TEST_F(DeploymentConnect, AStoppedEngineElsewhereIsTheOtherEngine) {
  // Scripted by hand because the engine must fail while the context commands succeed. The endpoint
  // is therefore known although nothing answers there, and Connect can tell a stopped engine from
  // a different one.
  s_.On("context show", "default\n");
  s_.On("context inspect default", ContextJson("default", kSock));
  s_.Fail("--host " + kSock + " info --format {{json .}}",
         base::New("Docker command failed: exit status 1: Cannot connect to the Docker daemon at " + kSock +
                   ". Is the docker daemon running?"));
  // Stopped where the record points: the engine's own failure.
  base::Result<docker::Client> here = With(kSock)->Connect(Bg());
  ASSERT_FALSE(here);
  // The typed error must survive, not just its text, with the stopped flag set from Docker's
  // message.
  const auto* unavailable = base::As<docker::EngineUnavailableError>(here.error());
  ASSERT_TRUE(unavailable) << here.error().Text();
  EXPECT_TRUE(unavailable->stopped);
  // Stopped, with the context pointing elsewhere.
  base::Result<docker::Client> elsewhere = With("unix:///run/desktop.sock")->Connect(Bg());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(FormMessage(elsewhere.error()), kDifferent);
}

TEST_F(DeploymentConnect, DiscoveryRunsEveryTimeAndItsErrorComesBack) {
  auto host = std::make_shared<TestHost>();
  int looks = 0;
  base::Error missing = base::New("Docker was not found. Install Docker Desktop, then check again");
  // Counts the discoveries: two calls must give two looks, so a failure is not remembered and a
  // Docker installed meanwhile can be found. The error comes back unwrapped.
  host->discover = [&]() -> base::Result<docker::Command> {
    ++looks;
    return base::Fail(missing);
  };
  auto d = MustOpen(TestOptions(dir_, host));
  EXPECT_EQ(d->Connect(Bg()).error(), missing);
  EXPECT_EQ(d->Connect(Bg()).error(), missing);
  EXPECT_EQ(looks, 2);
}

TEST(DeploymentBusy, LogsTheTextButNotTheEnd) {
  TempDir dir;
  auto d = MustOpen(TestOptions(dir));
  LogCapture log;
  d->SetBusy("Checking Docker…");
  EXPECT_EQ(d->busy(), "Checking Docker…");
  d->SetBusy("");
  EXPECT_EQ(d->busy(), "");
  // A single line for two SetBusy calls: the empty text clears the progress without being logged.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"launcher: Checking Docker…"});
}

class DeploymentDiskUse : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = MustOpen(TestOptions(dir_, s_.command()));
    ASSERT_TRUE(d_);
    data_ = d_->container().data;
  }
  TempDir dir_;
  Scripted s_;
  std::unique_ptr<Deployment> d_;
  std::string data_;
};

// The folder counts 600 + 400 = 1000 bytes. The link to the 100,000-byte file, the link back to
// the parent folder and the pipe add nothing; following the folder link would also lead the walk
// round in circles.
TEST_F(DeploymentDiskUse, CountsRegularFilesAndTheLaunchersImages) {
  dir_.Write("home/.wintrope/a.bin", std::string(600, 'a'));
  dir_.Write("home/.wintrope/state/b.bin", std::string(400, 'b'));
  std::string big = dir_.Write("big.bin", std::string(100000, 'x'));
  ASSERT_EQ(::symlink(big.c_str(), (data_ + "/link.bin").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), (data_ + "/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((data_ + "/fifo").c_str(), 0600), 0);

  // Names images in three different places of the record, since an image counts as the launcher's
  // own through any of them.
  Record r;
  r.image_id = "sha256:" + std::string(64, 'a');
  r.previous = PreparedImage{.image_id = "sha256:" + std::string(64, 'c')};
  r.images = {"sha256:" + std::string(64, 'd')};
  ASSERT_FALSE(d_->records().Retain(r));

  Engine(s_);
  // Docker may shorten IDs; an unknown size counts as unknown.
  s_.On("--host " + kSock + " system df --verbose --format {{json .}}",
       R"({"Images":[{"ID":"sha256:)" + std::string(64, 'a') +
           R"(","Size":"1.5MB"},)"
           R"({"ID":"cccccccccccc","Size":"2kB"},{"ID":"sha256:)" +
           std::string(64, 'e') +
           R"(","Size":"9GB"},)"
           R"({"ID":"","Size":"1B"}],)"
           R"("Volumes":[{"Name":"wintrope-launcher-headless-home","Size":"20MB"},{"Name":"other","Size":"1GB"}]})");
  auto [use, err] = d_->DiskUsage(Bg());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(use, (deployment::DiskUsage{20'000'000, 1000, 1'502'000, 2}));

  // One unknown size makes the total unknown (-1) rather than too low, yet both images are still
  // counted. A home volume that Docker does not list is -1 too, not 0.
  s_.On("--host " + kSock + " system df --verbose --format {{json .}}",
       R"({"Images":[{"ID":"sha256:)" + std::string(64, 'd') +
           R"(","Size":"N/A"},)"
           R"({"ID":"sha256:)" +
           std::string(64, 'a') + R"(","Size":"1MB"}],"Volumes":[]})");
  DiskUsageReport again = d_->DiskUsage(Bg());
  use = again.usage;
  err = again.error;
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(use, (deployment::DiskUsage{-1, 1000, -1, 2}));
  EXPECT_EQ(base::Dump(base::OrderedJson(use)), R"({"homeVolume":-1,"dataFolder":1000,"images":-1,"imageCount":2})");
}

TEST_F(DeploymentDiskUse, WithoutDockerTheFolderStillCounts) {
  // No data folder yet: 0.
  Engine(s_);
  // Here the connection succeeds and only the measurement fails, so Docker's own error comes back.
  // Below, the engine cannot be reached at all and the error is the unavailable one.
  s_.Fail("--host " + kSock + " system df --verbose --format {{json .}}", base::New("Docker command failed: boom"));
  auto [use, err] = d_->DiskUsage(Bg());
  EXPECT_EQ(err.Text(), "Docker command failed: boom");
  EXPECT_EQ(use, (deployment::DiskUsage{-1, 0, -1, 0}));

  dir_.Write("home/.wintrope/a.bin", std::string(1000, 'a'));
  Scripted none;
  // Opening before the answers are scripted works because Open runs no Docker command.
  auto stopped = MustOpen(TestOptions(dir_, none.command()));
  none.On("context show", "default\n");
  none.On("context inspect default", ContextJson("default", kSock));
  none.Fail("--host " + kSock + " info --format {{json .}}", base::New("connection refused"));
  DiskUsageReport again = stopped->DiskUsage(Bg());
  use = again.usage;
  err = again.error;
  EXPECT_TRUE(base::Is(err, docker::ErrUnavailable())) << err.Text();
  EXPECT_EQ(use, (deployment::DiskUsage{-1, 1000, -1, 0}));
}

TEST_F(DeploymentDiskUse, ATreeDeeperThanTheWalkCountsWhatLiesAboveIt) {
  // Folders nested deeper than a path may be long are walked by descriptor;
  // what lies deeper than the walk goes counts nothing, the rest is measured.
  ASSERT_FALSE(base::MakeDirs(data_));
  base::Result<base::Fd> fd = base::OpenFile(data_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd) << fd.error().Text();
  // Writes into whatever folder fd holds at the time, so the loop below reuses it at each depth. A
  // fatal assertion leaves only the lambda, hence the ASSERT_NO_FATAL_FAILURE around each call.
  auto write = [&](const char* name, size_t size) {
    base::Fd f(::openat(fd->Get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(f.IsOpen());
    ASSERT_EQ(::write(f.Get(), std::string(size, 'x').data(), size), static_cast<ssize_t>(size));
  };
  ASSERT_NO_FATAL_FAILURE(write("top.bin", 1000));
  const std::string name(200, 'n');
  // 130 names of 200 bytes make a path of over 26,000 bytes, far beyond Linux's limit of 4,096, so
  // each folder is made and opened relative to its parent.
  for (int i = 1; i <= 130; ++i) {
    ASSERT_EQ(::mkdirat(fd->Get(), name.c_str(), 0700), 0);
    base::Fd next(::openat(fd->Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next.IsOpen());
    *fd = std::move(next);
    if (i == 100) {
      ASSERT_NO_FATAL_FAILURE(write("deep.bin", 20));
    }
    if (i == 130) {
      ASSERT_NO_FATAL_FAILURE(write("too-deep.bin", 5000));
    }
  }
  Engine(s_);
  s_.On("--host " + kSock + " system df --verbose --format {{json .}}", R"({"Images":[],"Volumes":[]})");
  LogCapture log;
  auto [use, err] = d_->DiskUsage(Bg());
  EXPECT_FALSE(err);
  // 1000 at the top + 20 at depth 100; the 5000 bytes at depth 130 are left out. The walk's limit
  // thus lies between those depths, and reaching it is neither an error nor logged.
  EXPECT_EQ(use.data_folder, 1020);
  EXPECT_EQ(use.image_count, 0);
  EXPECT_EQ(use.images, 0);
  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  // Clean-up of a tree too deep for ordinary paths.
  ASSERT_EQ(std::system(("rm -rf " + data_).c_str()), 0);
}

// The opener gets the data folder only once it exists with mode 0700. Its error is returned
// unchanged, while the log escapes the line break so that one failure stays one line.
TEST(DeploymentOpenFiles, MakesTheFolderAndCallsTheOpener) {
  TempDir dir;
  auto d = MustOpen(TestOptions(dir));
  std::vector<std::string> opened;
  LogCapture log;
  EXPECT_FALSE(d->OpenFiles([&](const std::string& folder) {
    opened.push_back(folder);
    return base::Error();
  }));
  EXPECT_EQ(opened, std::vector<std::string>{d->container().data});
  struct stat st;
  ASSERT_EQ(::stat(d->container().data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  base::Error refused = base::New("no file manager\nhere");
  EXPECT_EQ(d->OpenFiles([&](const std::string&) { return refused; }), refused);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"launcher: open files started", "launcher: open files completed",
                                                   "launcher: open files started",
                                                   "launcher: open files failed: no file manager\\nhere"}));
}

// A regular file in place of the parent folder makes creation fail; the opener must then not run,
// as there is no folder to show.
TEST(DeploymentOpenFiles, AFolderThatCannotBeMade) {
  TempDir dir;
  dir.Write("home", "a file where the home folder should be");
  auto d = MustOpen(TestOptions(dir));
  bool called = false;
  base::Error err = d->OpenFiles([&](const std::string&) {
    called = true;
    return base::Error();
  });
  EXPECT_TRUE(base::HasPrefix(err.Text(), "prepare Wintrope folder: ")) << err.Text();
  EXPECT_FALSE(called);
}

TEST(DeploymentInstance, InstanceID) { EXPECT_EQ(Deployment::InstanceID(), "com.wintrope.launcher"); }

}  // namespace
}  // namespace wl::deployment
