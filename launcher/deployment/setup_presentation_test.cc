/*
 * Checks the choice of the setup's screen twice: as a table of inputs against ChooseSetupView, and
 * through Deployment::GetStatus with a mocked Windows host and canned Docker answers. The expected
 * screens are written out as constants and small functions instead of being taken from the code
 * under test, so a changed text or action fails here. How often Windows is asked is part of what
 * is tested: the table counts the calls, and the fixture's strict mock fails on a call that a test
 * did not expect. In the fixture, expectations and Docker answers are set up before the first
 * GetStatus.
 */
#include "launcher/deployment/setup_presentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/deployment/setup_testutil.h"
#include "launcher/deployment/testutil.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

using namespace testutil;
using ::testing::Return;
using ::testing::StrictMock;
using windowssetup::Inspection;
using windowssetup::WindowsSetupInfo;

// The setup's screens, written out as the interface receives them.
const View kWelcome{
    .title = "Let’s set up Wintrope",
    .description = "Wintrope needs Docker, a helper app that gives your AI agents a separate workspace on your computer. "
                   "They can install tools and run software there without changing your computer’s own setup.\n\nWe’ll "
                   "install Docker, then download and start Wintrope for you. Windows may ask for permission or a "
                   "restart, and Docker will ask you to accept its terms.",
    .primary_action = "setup",
    .primary_label = "Set up Wintrope"};
// Differs from kWelcome in the description alone: with Docker ready its installation is no longer
// announced, while the button still starts "setup".
const View kWelcomeReady{
    .title = "Let’s set up Wintrope",
    .description = "Docker is already ready on this computer. We’ll download Wintrope and start it for you.",
    .primary_action = "setup",
    .primary_label = "Set up Wintrope"};
const View kRequirements{.title = "Windows needs an update",
                         .description = "This version of Windows cannot run the software Wintrope needs. We’ll open "
                                        "the system requirements so you can see what needs updating.",
                         .primary_action = "requirements_help",
                         .primary_label = "See requirements"};
const View kVirtualization{.title = "A computer setting needs to be turned on",
                           .description = "Wintrope needs a feature called virtualization. We’ll open instructions to "
                                          "help you turn it on, then you can come back here to continue.",
                           .primary_action = "virtualization_help",
                           .primary_label = "Show me how"};
const View kRestart{.title = "Restart to continue setup",
                    .description = "Save your work first. We’ll restart your computer and continue setting up "
                                   "Wintrope after you sign back in.",
                    .primary_action = "restart_setup",
                    .primary_label = "Restart and continue"};
// The one expected screen with waiting_for_docker set; the others rely on its default and so also
// check that the flag is not set for them.
const View kDockerStep{.title = "Finish setup in Docker",
                       .description = "We’ll open Docker so you can finish its setup and accept its terms. Wintrope "
                                      "setup will continue automatically when Docker is ready.",
                       .primary_action = "open_docker_setup",
                       .primary_label = "Open Docker",
                       .waiting_for_docker = true};
const View kContinuing{
    .title = "Continuing setup…",
    .description = "We’ll finish setting up Wintrope. You can leave this window open while we work.",
    .primary_action = "continue_setup",
    .primary_label = "Continue setup"};

View CheckFailed(const std::string& details) {
  return {.title = "We couldn’t check this computer",
          .description = "Launcher couldn’t check whether this computer is ready for Wintrope. Try again.",
          .details = details,
          .primary_action = "refresh",
          .primary_label = "Check again"};
}

View FailedSetup(const std::string& details) {
  return {.title = "Setup couldn’t finish",
          .description = "Setup couldn’t finish. Try again: we’ll check what’s already installed and continue from "
                         "there.",
          .details = details,
          .primary_action = "continue_setup",
          .primary_label = "Try again"};
}

// start_on_login is false here, the opposite of what ChooseSetupView assumes without a record.
// That is why the table's expected flags leave it out for rows with a record and set it for rows
// without one.
SetupRecord Phase(std::string phase, std::string boot = "", std::string failure = "") {
  return {.phase = std::move(phase),
          .restart_boot_id = std::move(boot),
          .start_on_login = false,
          .failure = std::move(failure),
          .warnings = {}};
}

// By default a computer that meets both requirements and whose inspection did not fail. With
// either requirement off, wsl becomes empty; ChooseSetupView reads neither wsl nor
// docker_installed, so they do not affect the rows.
Inspection Ok(std::string boot = "boot-1", bool supported = true, bool virtualization = true) {
  return {.info = {.boot_id = std::move(boot),
                   .supported = supported,
                   .virtualization = virtualization,
                   .docker_installed = false,
                   .wsl = supported && virtualization ? "install" : ""},
          .error = base::Error()};
}

TEST(SetupView, ChoosesTheScreen) {
  // Carries its own text but must still match docker::ErrNotFound() through base::Is, or the row
  // with a recorded image would keep the ordinary view.
  const base::Error not_found = base::WithText(docker::ErrNotFound(), "Docker was not found. Install Docker");
  // The same context and pipe as refused below, with a different cause: "connection refused"
  // leaves the engine eligible for the setup, "Access is denied." does not.
  const base::Error desktop_stopped = docker::EngineUnavailable(
      "desktop-linux", "npipe:////./pipe/dockerDesktopLinuxEngine", base::New("connection refused"));
  const base::Error refused = docker::EngineUnavailable("desktop-linux", "npipe:////./pipe/dockerDesktopLinuxEngine",
                                                        base::New("Access is denied."));
  const base::Error other_engine = base::New("Docker is on another computer");
  const base::Error probe_failed = base::New("wsl --status failed (1): oops");
  const base::Error script_failed = base::New("check Windows requirements: exit status 1");

  // Rows that end early leave message and returned at their defaults, so they expect an empty
  // message and no error. Flags left out of a row compare as SetupStatus's defaults. An empty
  // error, written {}, stands for a connected engine.
  struct Case {
    const char* what;
    std::optional<SetupRecord> setup;
    base::Error error;
    bool docker_ready, busy, installed;
    // The inspection's answer, or none when it must not be asked.
    std::optional<Inspection> inspection;
    // Expected: none keeps the ordinary view.
    std::optional<View> view;
    SetupStatus flags;
    std::string message;
    base::Error returned;
  } cases[] = {
      {"Docker ready, nothing installed, no setup", std::nullopt, {}, true, false, false, std::nullopt, kWelcomeReady,
       {.active = false, .automatic = false, .can_configure = true, .start_on_login = true}},
      {"Docker ready and something installed", std::nullopt, {}, true, false, true, std::nullopt, std::nullopt,
       {.start_on_login = true}},
      {"a stopped Desktop with something installed", std::nullopt, desktop_stopped, false, false, true, std::nullopt,
       std::nullopt, {.start_on_login = true}},
      {"Docker not found, an image still recorded", std::nullopt, not_found, false, false, true, Ok(), kWelcome,
       {.can_configure = true, .start_on_login = true}},
      {"a stopped Desktop, nothing installed", std::nullopt, desktop_stopped, false, false, false, Ok(), kWelcome,
       {.can_configure = true, .start_on_login = true}},
      {"access refused: not the setup's", std::nullopt, refused, false, false, false, std::nullopt, std::nullopt,
       {.start_on_login = true}},
      {"another engine: not the setup's", std::nullopt, other_engine, false, false, false, std::nullopt, std::nullopt,
       {.start_on_login = true}},
      {"busy before a setup: the welcome, no inspection", std::nullopt, not_found, false, true, false, std::nullopt,
       kWelcome, {.can_configure = true, .start_on_login = true}},
      {"busy during a setup: the welcome, not automatic", Phase("working"), not_found, false, true, false,
       std::nullopt, kWelcome, {.active = true}},
      {"the inspection fails", std::nullopt, not_found, false, false, false,
       Inspection{.info = {}, .error = script_failed}, CheckFailed(script_failed.Text()), {.start_on_login = true},
       script_failed.Text(), script_failed},
      {"both requirements unmet: Windows first", std::nullopt, not_found, false, false, false, Ok("b", false, false),
       kRequirements, {.start_on_login = true}},
      {"virtualization off", std::nullopt, not_found, false, false, false, Ok("b", true, false), kVirtualization,
       {.start_on_login = true}},
      {"unsupported Windows during a setup", Phase("working"), not_found, false, false, false, Ok("b", false, true),
       kRequirements, {.active = true}},
      {"restart pending in the same session", Phase("restart", "boot-1"), not_found, false, false, false, Ok("boot-1"),
       kRestart, {.active = true}},
      {"restart pending, the probe failed after the boot was read", Phase("restart", "boot-1"), not_found, false,
       false, false, Inspection{.info = {.boot_id = "boot-1"}, .error = probe_failed}, kRestart, {.active = true}},
      {"restarted: continues by itself", Phase("restart", "boot-1"), not_found, false, false, false, Ok("boot-2"),
       kContinuing, {.active = true, .automatic = true}},
      {"restarted, but the check fails", Phase("restart", "boot-1"), not_found, false, false, false,
       Inspection{.info = {.boot_id = "boot-2"}, .error = probe_failed}, CheckFailed(probe_failed.Text()),
       {.active = true}, probe_failed.Text(), probe_failed},
      {"a recorded restart is checked even with Docker ready", Phase("working", "boot-1"), {}, true, false, false,
       Ok("boot-1"), kRestart, {.active = true}},
      {"a restart recorded by a finished setup is not", Phase("complete", "boot-1"), {}, true, false, false,
       std::nullopt, kWelcomeReady, {.can_configure = true}},
      {"the Docker step while Docker starts", Phase("docker"), desktop_stopped, false, false, false, Ok(),
       kDockerStep, {.active = true}},
      {"the Docker step once Docker answers", Phase("docker"), {}, true, false, false, std::nullopt, kContinuing,
       {.active = true, .automatic = true}},
      {"a failed setup shows its failure", Phase("failed", "", "install Docker: exit status 1"), not_found, false,
       false, false, Ok(), FailedSetup("install Docker: exit status 1"), {.active = true},
       "install Docker: exit status 1"},
      {"a failed setup with Docker ready", Phase("failed", "", "download: 404"), {}, true, false, true, std::nullopt,
       FailedSetup("download: 404"), {.active = true}, "download: 404"},
      {"an unfinished step continues by itself", Phase("working"), not_found, false, false, true, Ok(), kContinuing,
       {.active = true, .automatic = true}},
      {"a finished setup with Wintrope installed", Phase("complete"), {}, true, false, true, std::nullopt,
       std::nullopt, {}},
      {"a finished setup whose Wintrope is gone", Phase("complete"), not_found, false, false, false, Ok(), kWelcome,
       {.can_configure = true}},
  };
  // In the row of a restarted computer, the record holds "boot-1" and the inspection answers
  // "boot-2": the restart is no longer pending, the requirements are met, and the phase is neither
  // failed nor docker, so the last branch sets automatic. With "boot-1" answered, the same record
  // gives the restart screen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    SetupScreen got = ChooseSetupView({.setup = c.setup,
                                       .error = c.error,
                                       .docker_ready = c.docker_ready,
                                       .busy = c.busy,
                                       .something_installed = c.installed},
                                      [&] {
                                        ++asked;
                                        // A row that expects no inspection still gets an answer,
                                        // so an unwanted call shows up as a wrong count below
                                        // rather than stopping the table.
                                        return c.inspection.value_or(Inspection{});
                                      });
    EXPECT_EQ(asked, c.inspection ? 1 : 0);
    EXPECT_EQ(got.view, c.view);
    EXPECT_EQ(got.setup, c.flags);
    EXPECT_EQ(got.message, c.message);
    EXPECT_TRUE(got.error == c.returned) << got.error.Text();
  }
}

// The presentation inside the status: a scripted Windows host and canned
// Docker answers.
class SetupStatusTest : public ::testing::Test {
 protected:
  // Made before OpenWindows so that a test can set its expectations first. Being strict, it fails
  // on an Inspect without an expectation, which is how the tests without EXPECT_CALL show that
  // Windows is not asked.
  void SetUp() override { host_ = std::make_shared<StrictMock<MockSetupHost>>(); }

  // A Windows host user with the scripted setup host; Docker answers
  // through s_ unless missing.
  void OpenWindows(bool missing = false, std::optional<SetupRecord> setup = std::nullopt) {
    auto test_host = std::make_shared<TestHost>(s_.command());
    if (missing) {
      // Discovery itself fails, so no Docker command is handed out. The lambda reads not_found_
      // when it runs, so the fixture must outlive the deployment.
      test_host->discover = [this]() -> base::Result<docker::Command> { return base::Fail(not_found_); };
    }
    Options o = TestOptions(dir_, test_host);
    o.host_user.platform = "windows";
    o.windows_setup = host_;
    d_ = MustOpen(std::move(o));
    ASSERT_TRUE(d_);
    if (setup) {
      // SaveSetup returns an error that is empty on success, hence ASSERT_FALSE. The record is
      // stored in the deployment, so GetStatus finds it as it would find that of a real setup.
      ASSERT_FALSE(d_->SaveSetup(*setup));
    }
  }
  // A reachable Docker Desktop engine without the launcher's container: the listing answers with a
  // bare newline and no container ID.
  void Desktop() {
    Engine(s_, kDesktopPipe, "desktop-linux");
    s_.On("--host " + kDesktopPipe + " container ls --all --filter name=^/wintrope-launcher-headless$ --format {{.ID}}",
          "\n");
  }
  // Starts from the working engine and then makes info fail. A missing pipe is not a refused
  // access, so the setup still applies.
  void DesktopStopped() {
    Desktop();
    s_.Fail("--host " + kDesktopPipe + " info --format {{json .}}",
            base::New("error during connect: open //./pipe/dockerDesktopLinuxEngine: The system cannot find the file "
                      "specified."));
  }
  // Needs OpenWindows first, since it works on d_. It records an image in the launcher's own
  // record without giving Docker a container or image, and changes a copy of the current record so
  // that its other fields stay.
  void Install() {
    Record r = d_->records().CurrentRecord();
    r.image_id = TestImageId('a');
    r.installed = PreparedImage{.channel = "latest", .image_id = TestImageId('a'), .prepared_at = ""};
    ASSERT_FALSE(d_->records().Retain(r));
  }

  const std::string kDesktopPipe = "npipe:////./pipe/dockerDesktopLinuxEngine";
  const base::Error not_found_ =
      base::WithText(docker::ErrNotFound(), "Docker was not found. Install Docker Desktop, then check again");
  Scripted s_;
  TempDir dir_;
  std::shared_ptr<StrictMock<MockSetupHost>> host_;
  // Declared last and so destroyed first, while the scripted Docker, the directory and the
  // not-found error its host refers to still exist.
  std::unique_ptr<Deployment> d_;
};

// No expectation on the host: a ready Docker and no recorded restart need no inspection.
TEST_F(SetupStatusTest, DockerDesktopReadyAndNothingInstalled) {
  ASSERT_NO_FATAL_FAILURE(Desktop());
  ASSERT_NO_FATAL_FAILURE(OpenWindows());
  Status st = d_->GetStatus(Bg());
  EXPECT_TRUE(st.docker_ready);
  EXPECT_EQ(st.view, kWelcomeReady);
  // Pins the names and order of the keys as well as the values. The view's details are empty here
  // and are left out of the JSON.
  const std::string json = base::Dump(base::OrderedJson(st));
  EXPECT_THAT(json, ::testing::StartsWith(
                        R"({"setup":{"active":false,"automatic":false,"canConfigure":true,"startOnLogin":true},)"
                        R"("view":{"startFailed":false,"title":"Let’s set up Wintrope","description":"Docker is )"
                        R"(already ready on this computer. We’ll download Wintrope and start it for you.",)"
                        R"("primaryAction":"setup","primaryLabel":"Set up Wintrope","canRepair":false,)"
                        R"("canOpenTerminal":false,"canMaintain":false,"canStart":false,"canStop":false,)"
                        R"("waitingForDocker":false},"dockerReady":true,"dockerContext":"desktop-linux",)"));
}

TEST_F(SetupStatusTest, DockerMissingWithAnImageStillRecorded) {
  EXPECT_CALL(*host_, Inspect).WillOnce(Return(Ok()));
  ASSERT_NO_FATAL_FAILURE(OpenWindows(true));
  // Makes something_installed true, which would keep the ordinary view for a stopped engine;
  // Docker not being found lets the welcome through.
  ASSERT_NO_FATAL_FAILURE(Install());
  Status st = d_->GetStatus(Bg());
  ASSERT_TRUE(st.installed);
  EXPECT_EQ(st.view, kWelcome);
  EXPECT_EQ(st.message, not_found_.Text());
  EXPECT_EQ(st.setup, (SetupStatus{.can_configure = true, .start_on_login = true}));
}

TEST_F(SetupStatusTest, TheDockerStepUntilDockerAnswers) {
  // One inspection for two polls: the first finds Docker stopped and asks, the second finds it
  // ready with no recorded restart and must not.
  EXPECT_CALL(*host_, Inspect).WillOnce(Return(Ok()));
  ASSERT_NO_FATAL_FAILURE(DesktopStopped());
  SetupRecord docker = Phase("docker");
  docker.start_on_login = true;
  docker.warnings = {std::string(kResumeNotSetWarning)};
  ASSERT_NO_FATAL_FAILURE(OpenWindows(false, docker));
  LogCapture log;

  Status st = d_->GetStatus(Bg());
  EXPECT_FALSE(st.docker_ready);
  EXPECT_EQ(st.view, kDockerStep);
  EXPECT_EQ(st.setup, (SetupStatus{.active = true, .start_on_login = true}));
  EXPECT_EQ(st.warnings, (std::vector<Warning>{{std::string(kResumeNotSetWarning), ""}}));
  EXPECT_THAT(base::Dump(base::OrderedJson(st)),
              ::testing::StartsWith(R"({"warnings":[{"message":"Setup won’t resume automatically after a Windows )"
                                    R"(restart. Open Wintrope Launcher yourself to continue."}],"setup":{"active":)"
                                    R"(true,"automatic":false,"canConfigure":false,"startOnLogin":true},"view":{)"));

  // Docker answers: no inspection any more, and the setup goes on by itself.
  s_.On("--host " + kDesktopPipe + " info --format {{json .}}",
        R"({"OSType":"linux","ServerVersion":"28.2.2","OperatingSystem":"Docker Desktop","Architecture":"x86_64"})");
  // The stored phase is still "docker"; Docker's answer is what changed, and that alone moves the
  // screen from the Docker step to continuing.
  st = d_->GetStatus(Bg());
  EXPECT_TRUE(st.docker_ready);
  EXPECT_EQ(st.view, kContinuing);
  EXPECT_EQ(st.setup, (SetupStatus{.active = true, .automatic = true, .start_on_login = true}));
  // The warning carries no details, so only the stopped engine was logged.
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("launcher: status check failed: Docker is not available: "));
  EXPECT_EQ(log.Lines()[1], "launcher: status check succeeded again");
}

TEST_F(SetupStatusTest, ARestartBeforeAndAfter) {
  // Docker stays missing, so both polls ask Windows. The stored "boot-1" equals the first answer
  // and a restart is pending; "boot-2" differs, so the setup continues, with the record itself
  // unchanged.
  EXPECT_CALL(*host_, Inspect).WillOnce(Return(Ok("boot-1"))).WillOnce(Return(Ok("boot-2")));
  ASSERT_NO_FATAL_FAILURE(OpenWindows(true, Phase("restart", "boot-1")));
  Status st = d_->GetStatus(Bg());
  EXPECT_EQ(st.view, kRestart);
  EXPECT_EQ(st.setup, (SetupStatus{.active = true}));
  st = d_->GetStatus(Bg());
  EXPECT_EQ(st.view, kContinuing);
  EXPECT_EQ(st.setup, (SetupStatus{.active = true, .automatic = true}));
}

TEST_F(SetupStatusTest, BusyShowsTheWelcomeWithoutAskingWindows) {
  // Missing Docker with an unfinished setup would normally need an inspection; the strict host has
  // no expectation, so asking would fail the test.
  ASSERT_NO_FATAL_FAILURE(OpenWindows(true, Phase("working")));
  d_->SetBusy("Installing Windows support…");
  Status st = d_->GetStatus(Bg());
  EXPECT_EQ(st.busy, "Installing Windows support…");
  EXPECT_EQ(st.view, kWelcome);
  EXPECT_EQ(st.setup, (SetupStatus{.active = true}));
}

TEST_F(SetupStatusTest, BothRequirementsUnmet) {
  EXPECT_CALL(*host_, Inspect).WillOnce(Return(Ok("boot-1", false, false)));
  ASSERT_NO_FATAL_FAILURE(OpenWindows(true));
  Status st = d_->GetStatus(Bg());
  EXPECT_EQ(st.view, kRequirements);
  EXPECT_EQ(st.setup, (SetupStatus{.start_on_login = true}));
}

TEST_F(SetupStatusTest, AFailedInspectionIsShownAndLogged) {
  const base::Error failed = base::New("check Windows requirements: exit status 1: Get-CimInstance: access denied");
  EXPECT_CALL(*host_, Inspect).WillRepeatedly(Return(Inspection{.info = {}, .error = failed}));
  ASSERT_NO_FATAL_FAILURE(OpenWindows(true));
  LogCapture log;
  // The second poll repeats the same failure. Screen, message and flags are worked out again, but
  // the log below still holds a single line.
  for (int poll = 0; poll < 2; ++poll) {
    Status st = d_->GetStatus(Bg());
    EXPECT_EQ(st.message, failed.Text());
    EXPECT_EQ(st.view, CheckFailed(failed.Text()));
    EXPECT_EQ(st.setup, (SetupStatus{.start_on_login = true}));
  }
  // The connection failure and the inspection's failure are joined with "; " into one line; a
  // second line would mean the repeat was logged again.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"launcher: status check failed: " + not_found_.Text() + "; " + failed.Text()});
}

// Each pass lacks one of the two conditions: first Linux with a setup host, then Windows without
// one. Neither may show the setup, even with an unfinished record stored.
TEST_F(SetupStatusTest, NoSetupElsewhere) {
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "Windows without a setup host" : "Linux with a setup host");
    // A new directory for each pass keeps the record stored in one from being read in the other.
    TempDir dir;
    auto test_host = std::make_shared<TestHost>();
    test_host->discover = [this]() -> base::Result<docker::Command> { return base::Fail(not_found_); };
    Options o = TestOptions(dir, test_host);
    o.host_user.platform = windows ? "windows" : "linux";
    if (!windows) o.windows_setup = host_;
    std::unique_ptr<Deployment> d = MustOpen(std::move(o));
    ASSERT_TRUE(d);
    SetupRecord working = Phase("working");
    // Gives the record a warning that could leak: PresentSetup returns before it copies warnings,
    // so none may reach the status.
    working.warnings = {std::string(kStartOnLoginWarning)};
    ASSERT_FALSE(d->SaveSetup(working));
    Status st = d->GetStatus(Bg());
    // The setup part stays unset rather than all false, which also keeps its key out of the JSON
    // checked below.
    EXPECT_FALSE(st.setup);
    EXPECT_EQ(st.view.title, "Install Docker to get started");
    EXPECT_TRUE(st.warnings.empty());
    EXPECT_EQ(base::Dump(base::OrderedJson(st)).find("\"setup\""), std::string::npos);
  }
}

}  // namespace
}  // namespace wl::deployment
