/*
 * Tests the status at three depths: the image bookkeeping of ReconcileImages on its own, the log
 * lines written as a status check fails and recovers, and whole snapshots from GetStatus. The
 * bookkeeping test passes its own listing and channel rule as lambdas, so it needs neither Docker
 * nor an open deployment. The whole-snapshot tests open a deployment on a temporary directory and
 * either make Docker's discovery fail or script the reply to each command. Scripted tests store
 * the installed image and set the replies before they ask for the status, since the snapshot is
 * worked out from both.
 */
#include "launcher/deployment/status.h"

#include <gtest/gtest.h>

#include "launcher/deployment/testutil.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

using namespace testutil;

// ReconcileImages compares IDs as plain text for equality, so letters such as 'p' and 'o' serve
// although they are not hex digits. The result has the full length of a SHA-256 ID, 7 + 64 = 71
// characters.
std::string Id(char c) { return "sha256:" + std::string(64, c); }

// With release false the image is known only by its ID: it can be neither applied nor reverted to,
// whatever its channel, and is forgotten once Docker loses it.
PreparedImage Image(char c, std::string channel = "latest", bool release = true) {
  PreparedImage p{.channel = std::move(channel), .image_id = Id(c), .prepared_at = "2026-12-14T12:47:38Z"};
  if (release) p.release = headlessreleases::Release{"1.2.0", "amd64", "127.0.0.1:5000/wintrope/headless@sha256:1"};
  return p;
}

TEST(ImageReconciliation, KeepsWhatDockerHasAndTellsWhatMayBeDone) {
  const base::Error down = base::New("Cannot connect to the Docker daemon");
  struct Case {
    const char* what;
    std::optional<std::string> container;
    bool installed;  // the installation mark before
    // The images kept before the call, in the order installed, prepared, previous; {} means none.
    std::optional<PreparedImage> inst, prep, prev;
    // Docker's images, or none for a failed listing.
    std::optional<std::vector<std::string>> listed;
    // Expected after.
    bool asked;
    // The cases fill these by position and they are all bool, so swapping two of them still
    // compiles but changes what each case expects.
    bool installed_after, recoverable, has_inst, has_prep, has_prev, can_apply, can_revert;
    // Empty for the cases with a container, because ReconcileImages writes a message only when
    // there is none.
    std::string message;
    // The same failed listing sets failed without a container and warned with one, never both.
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
  // The last two cases show why the order inside ReconcileImages matters. In both, Docker lists
  // only 'o' and the installed 'c' is gone. With a release, 'c' stays installed and recoverable,
  // so reverting to 'o' is allowed. Without one, the installed mark is cleared before can_revert
  // is worked out, so reverting is refused although 'o' is still there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status s;
    s.installed = c.inst;
    s.prepared = c.prep;
    s.previous = c.prev;
    StatusMarks marks{.installed = c.installed};
    bool asked = false;
    // Only "latest" counts as offered, which is what rejects the "beta" image although it has a
    // release.
    base::Error err = ReconcileImages(
        s, marks, c.container,
        [&]() -> base::Result<std::vector<std::string>> {
          // Records that Docker was asked. With a container and no prepared or previous image it
          // must not be, so the second case keeps 'c' installed although its list is empty.
          asked = true;
          if (!c.listed) return base::Fail(down);
          return *c.listed;
        },
        [](std::string_view channel) { return channel == "latest"; });
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(marks.installed, c.installed_after);
    EXPECT_EQ(marks.recoverable, c.recoverable);
    EXPECT_EQ(s.installed.has_value(), c.has_inst);
    EXPECT_EQ(s.prepared.has_value(), c.has_prep);
    EXPECT_EQ(s.previous.has_value(), c.has_prev);
    EXPECT_EQ(s.can_apply, c.can_apply);
    EXPECT_EQ(s.can_revert, c.can_revert);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(bool(err), c.failed);
    if (c.failed) {
      EXPECT_TRUE(err == down);
    }
    if (c.warned) {
      // Must be an ASSERT: the lines below index the first warning.
      ASSERT_EQ(s.warnings.size(), 1u);
      EXPECT_EQ(s.warnings[0].message,
                "Launcher couldn’t check which Wintrope versions are downloaded, so updates and reverting wait "
                "until it can.");
      EXPECT_EQ(s.warnings[0].details, down.Text());
    } else {
      EXPECT_TRUE(s.warnings.empty());
    }
  }
}

// An empty text stands for a successful check. The eight calls give four lines: the leading
// successes and the repeats are silent, a different text is a change, one line marks the recovery,
// and the same failure after a recovery is logged again.
TEST(StatusLog, OneLinePerChange) {
  TempDir dir;
  std::unique_ptr<Deployment> d = MustOpen(TestOptions(dir));
  ASSERT_TRUE(d);
  LogCapture log;
  for (const char* text : {"", "", "docker gone", "docker gone", "two\nlines", "", "", "docker gone"}) {
    d->LogStatusFailure(text);
  }
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "launcher: status check failed: docker gone",
                             "launcher: status check failed: two\\nlines",
                             "launcher: status check succeeded again",
                             "launcher: status check failed: docker gone",
                         }));
  // A failure of any length from outside is cut, as every value of a line.
  log.Clear();
  // Clear empties only the capture; the last failure is still "docker gone", so this text differs
  // and is logged.
  d->LogStatusFailure(std::string(200000, 'e'));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"launcher: status check failed: " +
                                                   std::string(base::kMaxQuotedBytes, 'e') +
                                                   "\xe2\x80\xa6 (cut: 200,000 bytes in all)"}));
}

TEST(DeploymentStatus, WithoutDocker) {
  TempDir dir;
  auto host = std::make_shared<TestHost>();
  // The wording is set here, so finding it in the message and in the log shows that it is passed
  // on unchanged.
  const base::Error missing =
      base::WithText(docker::ErrNotFound(), "Docker was not found. Install Docker Desktop, then check again");
  host->discover = [missing]() -> base::Result<docker::Command> { return base::Fail(missing); };
  std::unique_ptr<Deployment> d = MustOpen(TestOptions(dir, host));
  ASSERT_TRUE(d);
  d->SetBusy("Checking Docker…");
  LogCapture log;
  // The second poll must give the same snapshot without adding a log line.
  for (int poll = 0; poll < 2; ++poll) {
    Status s = d->GetStatus(Bg());
    EXPECT_FALSE(s.docker_ready);
    // Without Docker the state keeps its default; "unavailable" is for a container query that
    // failed.
    EXPECT_EQ(s.container_state, "absent");
    EXPECT_EQ(s.message, missing.Text());
    EXPECT_EQ(s.view.title, "Install Docker to get started");
    EXPECT_TRUE(s.view.waiting_for_docker);
    EXPECT_EQ(s.busy, "Checking Docker…");
    EXPECT_EQ(s.url, "http://127.0.0.1:8787");
    EXPECT_EQ(s.update_channel, "latest");
    // Pins the exact keys and their order. Missing images are sent as null, while lastFailure,
    // warnings and setup are left out when empty. The canStop and canRepair seen here belong to
    // the view, not to the status.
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
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"launcher: status check failed: " + missing.Text()});
}

// A deployment whose Docker commands get scripted replies. By default the container listing is a
// bare newline, meaning no container exists.
class ScriptedStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine(s_);
    s_.On(kListing, "\n");
    d_ = MustOpen(TestOptions(dir_, s_.command()));
    ASSERT_TRUE(d_);
  }
  // Writes the record directly, without running an installation. A failed ASSERT here returns only
  // from this helper, not from the calling test.
  void Install(PreparedImage installed) {
    Record r = d_->records().CurrentRecord();
    // The ID is copied before the move below, which may leave the source empty.
    r.image_id = installed.image_id;
    r.installed = std::move(installed);
    ASSERT_FALSE(d_->records().Retain(r));
  }
  // Members are destroyed in reverse order, so the deployment goes before the directory and the
  // script it was opened with.
  Scripted s_;
  TempDir dir_;
  std::unique_ptr<Deployment> d_;
  // Docker treats the name filter as a pattern, so ^ and $ keep out containers whose names merely
  // contain this one.
  const std::string kListing =
      "--host " + kSock + " container ls --all --filter name=^/wintrope-launcher-headless$ --format {{.ID}}";
  // The full IDs of --no-trunc are needed, because a shortened one would never equal a stored ID.
  const std::string kImages = "--host " + kSock + " image ls --all --quiet --no-trunc";
};

TEST_F(ScriptedStatus, LostImageFromAReleaseOffersRepair) {
  Install(Image('c'));
  s_.On(kImages, Id('d') + "\n");
  Status st = d_->GetStatus(Bg());
  EXPECT_TRUE(st.docker_ready);
  EXPECT_EQ(st.docker_context, "default");
  // The message depends only on there being no container; the need for repair shows in the view.
  EXPECT_EQ(st.message, "Ready to create the container.");
  ASSERT_TRUE(st.installed);
  EXPECT_EQ(st.installed->image_id, Id('c'));
  EXPECT_EQ(st.view.title, "Wintrope needs repair");
  EXPECT_EQ(st.view.primary_action, "repair");
  EXPECT_TRUE(st.view.can_repair);
  EXPECT_TRUE(st.view.can_maintain);
  EXPECT_FALSE(st.view.can_start);
}

// The channel is an offered one, so the missing release alone decides that the installation is
// dropped.
TEST_F(ScriptedStatus, LostImageWithoutReleaseIsForgotten) {
  Install(Image('c', "latest", false));
  s_.On(kImages, Id('d') + "\n");
  Status st = d_->GetStatus(Bg());
  EXPECT_FALSE(st.installed);
  EXPECT_EQ(st.view.title, "Install Wintrope");
  EXPECT_EQ(st.view.primary_action, "install");
}

TEST_F(ScriptedStatus, AFailedListingWithoutContainerEndsTheStatus) {
  Install(Image('c'));
  s_.Fail(kImages, base::New("exit status 1"));
  LogCapture log;
  Status st = d_->GetStatus(Bg());
  EXPECT_TRUE(st.docker_ready);
  // ReconcileImages returns before it works out either permission, so both keep their default of
  // false.
  EXPECT_FALSE(st.can_apply);
  EXPECT_FALSE(st.can_revert);
  EXPECT_EQ(st.view.title, "Setup needs attention");
  EXPECT_EQ(st.view.description, "Launcher couldn’t check Docker for Wintrope. Try again.");
  EXPECT_EQ(st.view.details, st.message);
  EXPECT_FALSE(st.message.empty());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "launcher: status check failed: " + base::EscapeForLog(st.message));
}

// A failed query about the container is no answer: the status never reads it
// as "no container" (which would offer to create a second one).
TEST_F(ScriptedStatus, AFailedContainerQueryIsUnavailableNotAbsent) {
  // The installed image is present in Docker, which leaves the container query as the only thing
  // that fails.
  Install(Image('c'));
  s_.On(kImages, Id('c') + "\n");
  const base::Error refused =
      base::New("Docker command failed: exit status 1: Error response from daemon: i/o timeout");
  const std::string kInspect = "--host " + kSock + " container inspect wintrope-launcher-headless";
  for (bool listing : {true, false}) {
    SCOPED_TRACE(listing ? "the listing fails" : "the inspection fails");
    // Set again in each pass, before the failure. In the first pass the failure then replaces this
    // reply; in the second the listing works again and names a container, so the inspection is
    // reached and fails.
    s_.On(kListing, "3b2a0fd789f5\n");
    s_.Fail(listing ? kListing : kInspect, refused);
    Status st = d_->GetStatus(Bg());
    EXPECT_TRUE(st.docker_ready);
    EXPECT_EQ(st.container_state, "unavailable");
    EXPECT_EQ(st.message, refused.Text());
    EXPECT_EQ(st.view.details, refused.Text());
    EXPECT_EQ(st.view.primary_action, "support");
    EXPECT_FALSE(st.view.can_start);
  }
}

}  // namespace
}  // namespace wl::deployment
