#include "launcher/deployment/status.h"

#include <gtest/gtest.h>

#include "launcher/deployment/testutil.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

using namespace testutil;

std::string Id(char c) { return "sha256:" + std::string(64, c); }

PreparedImage Image(char c, std::string channel = "latest", bool release = true) {
  PreparedImage p{.Channel = std::move(channel), .ImageID = Id(c), .PreparedAt = "2026-12-14T12:47:38Z"};
  if (release) p.Release = headlessreleases::Release{"1.2.0", "amd64", "127.0.0.1:5000/wintrope/headless@sha256:1"};
  return p;
}

TEST(ImageReconciliation, KeepsWhatDockerHasAndTellsWhatMayBeDone) {
  const base::Error down = base::New("Cannot connect to the Docker daemon");
  struct Case {
    const char* what;
    std::optional<std::string> container;
    bool installed;  // the installation mark before
    std::optional<PreparedImage> inst, prep, prev;
    // Docker's images, or none for a failed listing.
    std::optional<std::vector<std::string>> listed;
    // Expected after.
    bool asked;
    bool installed_after, recoverable, has_inst, has_prep, has_prev, can_apply, can_revert;
    std::string message;
    bool failed;
    bool warned;
  } cases[] = {
      {"nothing to check", std::nullopt, false, {}, {}, {}, std::vector<std::string>{}, false, false, false, false,
       false, false, false, false, "Ready to create the container.", false, false},
      {"container, nothing kept", Id('c'), true, Image('c'), {}, {}, std::vector<std::string>{}, false, true, false,
       true, false, false, false, false, "", false, false},
      {"a verified download and a previous one", Id('c'), true, Image('c'), Image('p'), Image('o'),
       std::vector<std::string>{Id('c'), Id('p'), Id('o')}, true, true, false, true, true, true, true, true, "",
       false, false},
      {"both gone from Docker", Id('c'), true, Image('c'), Image('p'), Image('o'),
       std::vector<std::string>{Id('c'), Id('p') + "0"}, true, true, false, true, false, false, false, false, "",
       false, false},
      {"unverified: no release, or a channel not offered", Id('c'), true, Image('c'), Image('p', "latest", false),
       Image('o', "beta"), std::vector<std::string>{Id('c'), Id('p'), Id('o')}, true, true, false, true, true, true,
       false, false, "", false, false},
      {"the previous image is the container's", Id('o'), true, Image('o'), {}, Image('o'),
       std::vector<std::string>{Id('o')}, true, true, false, true, false, true, false, false, "", false, false},
      {"listing fails beside a container", Id('c'), true, Image('c'), Image('p'), Image('o'), std::nullopt, true,
       true, false, true, true, true, false, false, "", false, true},
      {"listing fails without a container", std::nullopt, true, Image('c'), Image('p'), {}, std::nullopt, true, true,
       false, true, true, false, false, false, down.Text(), true, false},
      {"installed image still there, container gone", std::nullopt, true, Image('c'), {}, Image('o'),
       std::vector<std::string>{Id('c'), Id('o')}, true, true, false, true, false, true, false, true,
       "Ready to create the container.", false, false},
      {"installed image lost, from a release", std::nullopt, true, Image('c'), {}, Image('o'),
       std::vector<std::string>{Id('o')}, true, true, true, true, false, true, false, true,
       "Ready to create the container.", false, false},
      {"installed image lost, known only by ID", std::nullopt, true, Image('c', "", false), {}, Image('o'),
       std::vector<std::string>{Id('o')}, true, false, false, false, false, true, false, false,
       "Ready to create the container.", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status s;
    s.Installed = c.inst;
    s.Prepared = c.prep;
    s.Previous = c.prev;
    statusMarks marks{.installed = c.installed};
    bool asked = false;
    base::Error err = reconcileImages(
        s, marks, c.container,
        [&]() -> base::Result<std::vector<std::string>> {
          asked = true;
          if (!c.listed) return base::Fail(down);
          return *c.listed;
        },
        [](std::string_view channel) { return channel == "latest"; });
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(marks.installed, c.installed_after);
    EXPECT_EQ(marks.recoverable, c.recoverable);
    EXPECT_EQ(s.Installed.has_value(), c.has_inst);
    EXPECT_EQ(s.Prepared.has_value(), c.has_prep);
    EXPECT_EQ(s.Previous.has_value(), c.has_prev);
    EXPECT_EQ(s.CanApply, c.can_apply);
    EXPECT_EQ(s.CanRevert, c.can_revert);
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(bool(err), c.failed);
    if (c.failed) {
      EXPECT_TRUE(err == down);
    }
    if (c.warned) {
      ASSERT_EQ(s.Warnings.size(), 1u);
      EXPECT_EQ(s.Warnings[0].Message,
                "Launcher couldn’t check which Wintrope versions are downloaded, so updates and reverting wait "
                "until it can.");
      EXPECT_EQ(s.Warnings[0].Details, down.Text());
    } else {
      EXPECT_TRUE(s.Warnings.empty());
    }
  }
}

TEST(StatusLog, OneLinePerChange) {
  TempDir dir;
  std::unique_ptr<Deployment> d = MustOpen(TestOptions(dir));
  ASSERT_TRUE(d);
  LogCatcher log;
  for (const char* text : {"", "", "docker gone", "docker gone", "two\nlines", "", "", "docker gone"}) {
    d->logStatusFailure(text);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "launcher: status check failed: docker gone",
                             "launcher: status check failed: two\\nlines",
                             "launcher: status check succeeded again",
                             "launcher: status check failed: docker gone",
                         }));
}

TEST(DeploymentStatus, WithoutDocker) {
  TempDir dir;
  Options o = TestOptions(dir);
  const base::Error missing =
      base::WithText(docker::ErrNotFound(), "Docker was not found. Install Docker Desktop, then check again");
  o.Discover = [missing]() -> base::Result<docker::Command> { return base::Fail(missing); };
  std::unique_ptr<Deployment> d = MustOpen(o);
  ASSERT_TRUE(d);
  d->setBusy("Checking Docker…");
  LogCatcher log;
  for (int poll = 0; poll < 2; ++poll) {
    Status s = d->Status(Bg());
    EXPECT_FALSE(s.DockerReady);
    EXPECT_EQ(s.ContainerState, "absent");
    EXPECT_EQ(s.Message, missing.Text());
    EXPECT_EQ(s.View.Title, "Install Docker to get started");
    EXPECT_TRUE(s.View.WaitingForDocker);
    EXPECT_EQ(s.Busy, "Checking Docker…");
    EXPECT_EQ(s.URL, "http://127.0.0.1:8787");
    EXPECT_EQ(s.UpdateChannel, "latest");
    EXPECT_EQ(base::Dump(base::OrderedJson(s)),
              R"({"view":{"startFailed":false,"title":"Install Docker to get started","description":"Docker runs )"
              R"(Wintrope in the background on this computer. Download Docker Desktop from its official website, )"
              R"(install it, then open it.","primaryAction":"install_docker","primaryLabel":"Download Docker",)"
              R"("canRepair":false,"canOpenTerminal":false,"canMaintain":false,"canStart":false,"canStop":false,)"
              R"("waitingForDocker":true},"dockerReady":false,"dockerContext":"","containerState":"absent",)"
              R"("browserReady":false,"busy":"Checking Docker…","message":"Docker was not found. Install Docker )"
              R"(Desktop, then check again","imageID":"","previousImageID":"","channels":[{"name":"latest",)"
              R"("label":"Latest","description":"The latest public version of Wintrope.","available":false,)"
              R"("build":false}],"defaultChannel":"latest","updateChannel":"latest","installed":null,)"
              R"("prepared":null,"previous":null,"canApply":false,"canRevert":false,"launcherVersion":"0.3.0",)"
              R"("url":"http://127.0.0.1:8787","canBuild":false,"canReset":false,"buildOutput":""})");
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"launcher: status check failed: " + missing.Text()});
}

class ScriptedStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine(s);
    s.On(kListing, "\n");
    d = MustOpen(TestOptions(dir, s.command()));
    ASSERT_TRUE(d);
  }
  void Install(PreparedImage installed) {
    record r = d->currentRecord();
    r.ImageID = installed.ImageID;
    r.Installed = std::move(installed);
    ASSERT_FALSE(d->retain(r));
  }
  Scripted s;
  TempDir dir;
  std::unique_ptr<Deployment> d;
  const std::string kListing =
      "--host " + kSock + " container ls --all --filter name=^/wintrope-launcher-headless$ --format {{.ID}}";
  const std::string kImages = "--host " + kSock + " image ls --all --quiet --no-trunc";
};

TEST_F(ScriptedStatus, LostImageFromAReleaseOffersRepair) {
  Install(Image('c'));
  s.On(kImages, Id('d') + "\n");
  Status st = d->Status(Bg());
  EXPECT_TRUE(st.DockerReady);
  EXPECT_EQ(st.DockerContext, "default");
  EXPECT_EQ(st.Message, "Ready to create the container.");
  ASSERT_TRUE(st.Installed);
  EXPECT_EQ(st.Installed->ImageID, Id('c'));
  EXPECT_EQ(st.View.Title, "Wintrope needs repair");
  EXPECT_EQ(st.View.PrimaryAction, "repair");
  EXPECT_TRUE(st.View.CanRepair);
  EXPECT_TRUE(st.View.CanMaintain);
  EXPECT_FALSE(st.View.CanStart);
}

TEST_F(ScriptedStatus, LostImageWithoutReleaseIsForgotten) {
  Install(Image('c', "latest", false));
  s.On(kImages, Id('d') + "\n");
  Status st = d->Status(Bg());
  EXPECT_FALSE(st.Installed);
  EXPECT_EQ(st.View.Title, "Install Wintrope");
  EXPECT_EQ(st.View.PrimaryAction, "install");
}

TEST_F(ScriptedStatus, AFailedListingWithoutContainerEndsTheStatus) {
  Install(Image('c'));
  s.Fail(kImages, base::New("exit status 1"));
  LogCatcher log;
  Status st = d->Status(Bg());
  EXPECT_TRUE(st.DockerReady);
  EXPECT_FALSE(st.CanApply);
  EXPECT_FALSE(st.CanRevert);
  EXPECT_EQ(st.View.Title, "Setup needs attention");
  EXPECT_EQ(st.View.Description, "Launcher couldn’t check Docker for Wintrope. Try again.");
  EXPECT_EQ(st.View.Details, st.Message);
  EXPECT_FALSE(st.Message.empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "launcher: status check failed: " + base::EscapeLineBreaks(st.Message));
}

}  // namespace
}  // namespace wl::deployment
