// The guided setup's state machine over a scripted Windows (strict, in
// order: a call the step should not make fails) and a scripted Docker. Each
// case starts from a settings record written before the deployment opens, as
// after a restart of the computer or of the launcher, and checks the record
// on disk, the answer and what is kept as the last failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/setup_testutil.h"
#include "launcher/deployment/testutil.h"
#include "launcher/deployment/words.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {

// A failed comparison shows the record as the file holds it.
void PrintTo(const SetupRecord& setup, std::ostream* os) { *os << EncodeRecord(Record{.setup = setup}); }

namespace {

using namespace testutil;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;

// The two stand for one Windows session and the next. A record holding kBootA while the inspection
// reports kBootA means the computer has not restarted; an inspection reporting kBootB means it
// has.
const std::string kBootA = "2026-12-14T08:01:22.5000000Z";
const std::string kBootB = "2026-12-15T07:12:03.2500000Z";
const std::string kUnavailable = "Guided Windows setup isn’t available on this computer.";
// The endpoint that the desktop-linux context resolves to. It differs from kSock, so the stopped
// Docker Desktop is scripted under its own command lines.
const std::string kDesktopSock = "unix:///home/u/.docker/desktop/docker.sock";
// The state given for the managed container in the kRunning world. It is both running and healthy.
const std::string kHealthy =
    R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z","Health":{"Status":"healthy"}})";
// The scripted Docker is keyed by the whole command line, so this must match what the launcher
// runs, character for character. Open answers it with nothing, meaning no container; the case
// about the browser address later makes the same command fail in the middle of a step.
const std::string kListing =
    "--host " + kSock + " container ls --all --filter name=^/wintrope-launcher-headless$ --format {{.ID}}";

// What Docker looks like to the step.
enum class Docker {
  kNotFound,        // no client program
  kDesktopStopped,  // Docker Desktop's context, its engine not answering
  kDenied,          // the engine refuses access
  kOld,             // an engine older than the launcher's minimum
  kReady,           // an engine without the managed container
  kRunning,         // an engine with the managed container running and answering
};

// An inspection that succeeded on a computer able to run Wintrope. Cases about unfit computers
// start from this and switch single fields off, and an empty wsl stands for an answer that names
// no known need.
windowssetup::Inspection Computer(const std::string& boot, std::string_view wsl, bool docker_installed = false) {
  return {{.boot_id = boot, .supported = true, .virtualization = true, .docker_installed = docker_installed,
           .wsl = std::string(wsl)},
          base::Error()};
}

// A record without failure text or warnings. An empty boot identity means that no restart is being
// waited for, so a case that expects one must name it.
SetupRecord Phase(std::string_view phase, std::string boot = "", bool start_on_login = true) {
  return {.phase = std::string(phase), .restart_boot_id = std::move(boot), .start_on_login = start_on_login};
}

// The boot identity is a parameter because failures differ in whether they keep it. A failure
// after Windows support was installed keeps it, while a failed installation drops it.
SetupRecord Failed(std::string failure, std::string boot = "", bool start_on_login = true) {
  SetupRecord r = Phase(kSetupFailed, std::move(boot), start_on_login);
  r.failure = std::move(failure);
  return r;
}

// Warnings are appended in the order given, which is the order the expected record then holds them
// in.
SetupRecord Warned(SetupRecord r, std::vector<std::string_view> warnings) {
  for (std::string_view w : warnings) r.warnings.emplace_back(w);
  return r;
}

// Wraps the bool in the result type InstallWSL returns and gives it a name in the scripts: true
// means Windows asks for a restart.
base::Result<bool> Restarts(bool needed) { return needed; }

// The temporary folder lasts for the whole test while Open rebuilds everything else, so one test
// can run many cases, each overwriting the same state file. Open must succeed before a test uses
// the host, the script or the deployment.
class GuidedSetup : public ::testing::Test {
 protected:
  // Writes stored (and the record's other parts from record) to the state
  // file, then opens a Windows deployment with a fresh scripted host.
  void Open(Docker docker, const std::optional<SetupRecord>& stored, Record record = {}) {
    // The old deployment goes first because it shares the host and uses the old script's command.
    // Once it is gone, the next line drops the last reference the fixture holds to the mock, so no
    // expectation of one case reaches the next.
    d_.reset();
    host_.reset();
    scripted_ = std::make_unique<Scripted>();
    Scripted& s = *scripted_;
    auto test_host = std::make_shared<TestHost>(s.command());
    test_host->identity = {1, "windows", "4c4c4544-0039-5710-8052-b4c04f384e32"};
    // Any address answers at once, so a start that checks whether Wintrope responds needs no
    // network and does not wait.
    test_host->probe = [](const base::Context&, const std::string&) -> base::Result<std::string> { return "200 OK"; };
    // The branches script the same path to different depths: find the client, show the context,
    // inspect it for its endpoint, then ask that endpoint for its info. The stopped, denied and
    // old engines end at info, so a later Docker command in those worlds would have no scripted
    // answer.
    switch (docker) {
      case Docker::kNotFound:
        // No client at all is one of the two states that lead the setup on to Windows instead of
        // ending it, the other being Docker Desktop's stopped engine below.
        test_host->discover = []() -> base::Result<docker::Command> { return base::Fail(docker::ErrNotFound()); };
        break;
      case Docker::kDesktopStopped:
        // The context's name matters here: this engine does not answer, yet the setup treats that
        // as Docker Desktop still to be opened and not as a failure. Compare kDenied, whose info
        // call also fails but ends the step.
        s.On("context show", "desktop-linux\n");
        s.On("context inspect desktop-linux", ContextJson("desktop-linux", kDesktopSock));
        s.Fail("--host " + kDesktopSock + " info --format {{json .}}",
               base::New("Cannot connect to the Docker daemon at " + kDesktopSock + ". Is the docker daemon running?"));
        break;
      case Docker::kDenied:
        s.On("context show", "default\n");
        s.On("context inspect default", ContextJson("default", kSock));
        s.Fail("--host " + kSock + " info --format {{json .}}",
               base::New("permission denied while trying to connect to the Docker daemon socket"));
        break;
      case Docker::kOld:
        s.On("context show", "default\n");
        s.On("context inspect default", ContextJson("default", kSock));
        // Major version 20 is below the 28 that the refusal names, so the engine answers properly
        // and is still turned down.
        s.On("--host " + kSock + " info --format {{json .}}",
             R"({"OSType":"linux","ServerVersion":"20.10.24","OperatingSystem":"Debian","Architecture":"x86_64"})");
        break;
      case Docker::kReady:
      case Docker::kRunning:
        // kRunning starts out like kReady. Its container can be described only after the
        // deployment is open, because the description comes from the deployment itself.
        Engine(s);
        s.On(kListing, "");
        break;
    }
    // The stored setup replaces whatever setup the passed record holds, so a case's record only
    // contributes the other parts, such as the endpoint or the images.
    record.setup = stored;
    const std::string path = dir_.Join("config/wintrope-launcher/deployment.json");
    // These calls return an error, which is false when there is none, so ASSERT_FALSE means
    // success here and throughout the file.
    ASSERT_FALSE(base::MakeDirs(base::DirName(path), 0700));
    ASSERT_FALSE(base::WriteFileAtomic(path, EncodeRecord(record)));

    // Strict, so a call to Windows that the case did not list fails the test. That is how a case
    // without a script proves that Windows was not asked.
    host_ = std::make_shared<StrictMock<MockSetupHost>>();
    Options o = TestOptions(dir_, test_host);
    // Both the platform and a host are needed before guided setup is available, whatever system
    // the tests run on. RefusalsBeforeTheLock leaves out one at a time.
    o.host_user.platform = "windows";
    o.windows_setup = host_;
    d_ = MustOpen(o);
    ASSERT_TRUE(d_);
    // This has to follow the opening, since the reported container is derived from the deployment.
    // With the identity prepared as well, a start can find the container already as it should be.
    if (docker == Docker::kRunning) {
      ReportsContainer(s, d_->container(), kHealthy);
      // The identity the running container was started with.
      ASSERT_FALSE(d_->PrepareIdentity(Bg(), false));
    }
  }

  // Reads the file anew instead of asking the deployment, so callbacks can see what a crash at
  // that moment would leave behind. An unreadable file also returns no value, just like a record
  // without setup, so the expectation inside is what tells the two apart.
  std::optional<SetupRecord> OnDisk() {
    base::Result<Record> r = ReadRecord(d_->records().path());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->setup : std::nullopt;
  }

  // Members are destroyed in reverse order, so the deployment goes before the host, the script and
  // the folder it uses. Keep the deployment last.
  TempDir dir_;
  std::unique_ptr<Scripted> scripted_;
  std::shared_ptr<StrictMock<MockSetupHost>> host_;
  std::unique_ptr<Deployment> d_;
};

// Runs one setup step per row. A full pass asks Windows in this order: Inspect, SetResume(true),
// InstallWSL and a second Inspect if support is missing, InstallDocker if it is not installed,
// then OpenDocker. Rows differ in where the step enters that path and where it stops.
TEST_F(GuidedSetup, EachStepFromEachPhase) {
  using Host = StrictMock<MockSetupHost>;
  const base::Error declined = base::New(
      "Windows support installation failed (exit 1223).: Windows PowerShell: The operation was canceled by the user.");
  const base::Error unverified = base::New("the Docker download could not be verified; download it again");
  const base::Error open_failed = base::New("Docker could not be found; continue setup to install it");
  const base::Error no_run_once = base::New("write the run-once entry: access denied");
  // The launcher's own opening words followed by the engine's error exactly as Open scripts it for
  // kDenied. Changing either text means changing both places.
  const std::string denied =
      "Docker is not available: permission denied while trying to connect to the Docker daemon socket";
  const std::string not_ready = "Docker isn’t ready to open yet. Continue setup.";
  const std::string no_restart = "A restart is no longer needed. Continue setup.";
  // Only the sentence shown on the form. The whole error adds a colon and Docker's cause, so the
  // row checks the two forms separately.
  const std::string kNoAddress =
      "Wintrope is set up, but Launcher couldn’t find its browser address. Try opening Wintrope again.";
  const std::string kOtherEngine =
      "Docker is using a different local engine. Switch back to the engine this Launcher uses, then check again.";
  // Rows are filled by position, so a new field has to go at the end with a default, as record
  // does, or every row must change.
  struct Case {
    const char* what;
    Docker docker;
    std::optional<SetupRecord> stored;
    SetupRequest request;
    // Null means that the step must reach its answer without asking Windows anything.
    std::function<void(Host&)> script;  // the host's calls, in order
    std::string error;                  // the whole text; "" for success
    // Left empty when the error is no field-error list; the form text is then not checked at all.
    std::string form;                   // the refusal's sentence, when it is a field-error list
    // Compared with both the file and the deployment's memory. For a refusal that stores nothing
    // it equals stored.
    std::optional<SetupRecord> after;   // the stored setup record afterwards
    // The last failure's action afterwards: "setup"; "" when the step cleared
    // it by succeeding; "download" when the refusal was not recorded (the
    // earlier failure stays).
    std::string recorded;
    Record record = {};
  } cases[] = {
      // The first run, through the Windows support.
      {"begin without Docker: WSL installed, a restart needed", Docker::kNotFound, std::nullopt,
       {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         // Traced: WSL is missing, so the run-once entry is written, the record becomes working
         // with kBootA, Windows installs, and its answer of true turns the phase into restart with
         // the same identity. The identity must be the one from before the restart, or a later
         // step could not tell that the restart took place.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslInstall)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         // The second argument tells an update from a first installation: false for kWslInstall
         // here, true for kWslUpdate in the next case.
         EXPECT_CALL(h, InstallWSL(_, false)).WillOnce([this](const base::Context&, bool) {
           // The boot identity is on disk before Windows is asked.
           EXPECT_EQ(OnDisk(), Phase(kSetupWorking, kBootA));
           EXPECT_EQ(d_->busy(), "Installing Windows support…");
           return Restarts(true);
         });
       },
       "", "", Phase(kSetupRestart, kBootA), ""},
      {"WSL updated and ready on a second look: Docker installed and opened", Docker::kNotFound, std::nullopt,
       {.action = "begin", .start_on_login = false},
       [&](Host& h) {
         // Windows asks for no restart here, so the same step looks again, finds WSL ready and
         // goes straight on to Docker. The person presses nothing in between.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslUpdate)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, InstallWSL(_, true)).WillOnce(Return(Restarts(false)));
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady)));
         EXPECT_CALL(h, InstallDocker(_, _))
             .WillOnce([this](const base::Context&, const windowssetup::Progress& progress) {
               EXPECT_EQ(d_->busy(), "Downloading Docker…");
               // The installer reports its progress through this callback, and the text becomes
               // the deployment's busy text at once, replacing the one set before the call.
               progress("Installing Docker…");
               EXPECT_EQ(d_->busy(), "Installing Docker…");
               EXPECT_EQ(OnDisk(), Phase(kSetupWorking, "", false)) << "the identity is cleared";
               // The step holds the operation lock throughout.
               const std::string busy = "Another Launcher action is still running. Try again when it finishes.";
               EXPECT_EQ(FormMessage(d_->Execute(Bg(), {.action = "stop"})), busy);
               base::Result<std::string> second = d_->Setup(Bg(), {.action = "continue"});
               EXPECT_EQ(second ? "" : FormMessage(second.error()), busy);
               return base::Error();
             });
         // The Docker phase is saved before Docker is opened, so if the launcher is closed while
         // Docker starts, the next one resumes at this step and does not install again.
         EXPECT_CALL(h, OpenDocker(_)).WillOnce([this](const base::Context&) {
           EXPECT_EQ(OnDisk(), Phase(kSetupDocker, "", false));
           return base::Error();
         });
       },
       "", "", Phase(kSetupDocker, "", false), ""},
      {"WSL installed without a restart asked but still not ready", Docker::kNotFound, std::nullopt,
       {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         // WSL still asks to be installed after an installation that wanted no restart. The step
         // takes that as a restart being needed and keeps kBootA, instead of installing a second
         // time in the same session.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslInstall)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, InstallWSL(_, false)).WillOnce(Return(Restarts(false)));
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslInstall)));
       },
       "", "", Phase(kSetupRestart, kBootA), ""},
      {"the second look fails", Docker::kNotFound, std::nullopt, {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         // The installation itself succeeded before the second look failed, so the failed record
         // keeps kBootA. The next case, where the installation fails, expects an empty identity
         // instead.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslInstall)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, InstallWSL(_, false)).WillOnce(Return(Restarts(false)));
         EXPECT_CALL(h, Inspect(_))
             .WillOnce(Return(windowssetup::Inspection{{}, base::New("check Windows requirements: timed out")}));
       },
       "check Windows requirements: timed out", "", Failed("check Windows requirements: timed out", kBootA), "setup"},
      {"a declined elevation", Docker::kNotFound, std::nullopt, {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslInstall)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         // The error of the installation becomes both the answer and the stored failure, word for
         // word, and the identity saved just before the call is taken out again.
         EXPECT_CALL(h, InstallWSL(_, false)).WillOnce(Return(base::Result<bool>(base::Fail(declined))));
       },
       declined.Text(), "", Failed(declined.Text()), "setup"},
      {"no boot identity", Docker::kNotFound, std::nullopt, {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         // Without a boot identity a later step could not tell whether the computer had restarted,
         // so the step stops before InstallWSL. The strict host would fail the test if it were
         // called.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer("", windowssetup::kWslInstall)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
       },
       "could not identify this Windows session", "", Failed("could not identify this Windows session"), "setup"},
      {"an answer about WSL that means nothing", Docker::kNotFound, std::nullopt,
       {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         // The inspection reports no error, yet its answer is neither install, update nor ready.
         // The step fails instead of taking the empty answer for ready and going on to Docker.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, "")));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
       },
       "could not determine what Windows support needs", "",
       Failed("could not determine what Windows support needs"), "setup"},
      {"Docker's installer cannot be verified", Docker::kNotFound, std::nullopt,
       {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         // OpenDocker is not expected: a failed installation ends the step, and the failed record
         // takes the place of the working one.
         EXPECT_CALL(h, InstallDocker(_, _)).WillOnce(Return(unverified));
       },
       unverified.Text(), "", Failed(unverified.Text()), "setup"},
      {"Docker already installed: only opened", Docker::kNotFound, std::nullopt,
       {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         // Docker's client is not found, but Windows reports Docker as installed. The installed
         // flag decides, so nothing is downloaded.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady, true)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(base::Error()));
       },
       "", "", Phase(kSetupDocker), ""},
      {"Docker does not open", Docker::kNotFound, std::nullopt, {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady, true)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         // By now the record is already in the Docker phase, and a failed opening still turns it
         // into failed. Trying again therefore starts with a new inspection.
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(open_failed));
       },
       open_failed.Text(), "", Failed(open_failed.Text()), "setup"},
      {"the run-once entry cannot be written: the setup goes on, warned", Docker::kNotFound, std::nullopt,
       {.action = "begin", .start_on_login = true},
       [&](Host& h) {
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady, true)));
         // The entry only brings the launcher back after a restart, so failing to write it costs
         // convenience and not the setup. It leaves a warning in the record, and the step still
         // succeeds.
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(no_run_once));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(base::Error()));
       },
       "", "", Warned(Phase(kSetupDocker), {kResumeNotSetWarning}), ""},
      {"written later: the warning goes, the others stay", Docker::kNotFound,
       Warned(Phase(kSetupDocker), {kResumeNotSetWarning, kStartOnLoginWarning}),
       {.action = "continue"},
       [&](Host& h) {
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady, true)));
         // Writing the entry removes only the warning about that entry. The one about starting on
         // login stays, because that setting is not touched until the setup completes.
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(base::Error()));
       },
       "", "", Warned(Phase(kSetupDocker), {kStartOnLoginWarning}), ""},
      {"failing again: the warning is not repeated", Docker::kNotFound,
       Warned(Phase(kSetupDocker), {kResumeNotSetWarning}), {.action = "continue"},
       [&](Host& h) {
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady, true)));
         // The same warning is already stored, so the record must come out with one entry and not
         // two.
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(no_run_once));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(base::Error()));
       },
       "", "", Warned(Phase(kSetupDocker), {kResumeNotSetWarning}), ""},

      // Restarts.
      {"a restart that did not happen: continue does nothing", Docker::kNotFound, Phase(kSetupRestart, kBootA),
       {.action = "continue"},
       [&](Host& h) {
         // While the restart is pending a failed look is no failure.
         windowssetup::Inspection partial = Computer(kBootA, "");
         // The inspection carries an error and a boot identity together. The identity alone
         // settles this step: it equals the stored kBootA, so the restart is still to come and the
         // rest of the answer does not matter.
         partial.error = base::New("wsl --version failed (1): something");
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(partial));
       },
       "", "", Phase(kSetupRestart, kBootA), ""},
      {"a restart that did not happen: begin and open_docker do nothing either", Docker::kNotFound,
       Phase(kSetupRestart, kBootA), {.action = "open_docker"},
       [&](Host& h) { EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslInstall))); },
       "", "", Phase(kSetupRestart, kBootA), ""},
      {"a restart that did not happen: restart restarts", Docker::kNotFound, Phase(kSetupRestart, kBootA),
       {.action = "restart"},
       [&](Host& h) {
         // The phase stays at restart even after Windows accepts, since only a different boot
         // identity proves that the restart happened. The run-once entry is written again just
         // before it.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslInstall)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, Restart(_)).WillOnce(Return(base::Error()));
       },
       "", "", Phase(kSetupRestart, kBootA), ""},
      {"restart without the run-once entry: warned before Windows restarts", Docker::kNotFound,
       Phase(kSetupRestart, kBootA), {.action = "restart"},
       [&](Host& h) {
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslInstall)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(no_run_once));
         // Windows may end the launcher as soon as this call is made, so the warning has to be on
         // disk by then. Saving it after the call could lose it.
         EXPECT_CALL(h, Restart(_)).WillOnce([this](const base::Context&) {
           EXPECT_EQ(OnDisk(), Warned(Phase(kSetupRestart, kBootA), {kResumeNotSetWarning}));
           return base::Error();
         });
       },
       "", "", Warned(Phase(kSetupRestart, kBootA), {kResumeNotSetWarning}), ""},
      {"Windows refuses to restart", Docker::kNotFound, Phase(kSetupRestart, kBootA), {.action = "restart"},
       [&](Host& h) {
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslInstall)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         // The failure keeps kBootA because the restart is still owed. Dropping it would lose the
         // only trace of the session in which Windows support was installed.
         EXPECT_CALL(h, Restart(_)).WillOnce(Return(base::New("restart Windows: exit status 1: denied")));
       },
       "restart Windows: exit status 1: denied", "", Failed("restart Windows: exit status 1: denied", kBootA),
       "setup"},
      {"a restart asked for after it happened", Docker::kNotFound, Phase(kSetupRestart, kBootA),
       {.action = "restart"},
       [&](Host& h) { EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootB, windowssetup::kWslReady))); },
       no_restart, no_restart, Failed(no_restart, kBootA), "setup"},
      {"after the restart: continue goes on with Docker", Docker::kNotFound, Phase(kSetupRestart, kBootA, false),
       {.action = "continue", .start_on_login = true},
       [&](Host& h) {
         // kBootB differs from the stored kBootA, so the restart is done and the identity is
         // cleared. The request says true for starting on login but the stored false wins: the
         // choice is made at begin, and continue does not change it.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootB, windowssetup::kWslReady)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, InstallDocker(_, _)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(base::Error()));
       },
       "", "", Phase(kSetupDocker, "", false), ""},
      {"after the restart WSL still wants installing: a new identity", Docker::kNotFound,
       Phase(kSetupRestart, kBootA), {.action = "continue"},
       [&](Host& h) {
         // The stored identity must move from kBootA to kBootB. If kBootA stayed, the next
         // continue, still in session kBootB, would take this second restart for done before it
         // happened.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootB, windowssetup::kWslInstall)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, InstallWSL(_, false)).WillOnce(Return(Restarts(true)));
       },
       "", "", Phase(kSetupRestart, kBootB), ""},

      // Resumption from the other phases.
      {"cut off while working", Docker::kNotFound, Phase(kSetupWorking, "", false), {.action = "continue"},
       [&](Host& h) {
         // A working record does not tell how far the step got, so the step inspects the computer
         // again and does what is still missing. The stored choice of false survives.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, InstallDocker(_, _)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(base::Error()));
       },
       "", "", Phase(kSetupDocker, "", false), ""},
      {"try again after a failure", Docker::kNotFound, Failed("earlier"), {.action = "continue"},
       [&](Host& h) {
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady, true)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce([this](const base::Context&) {
           EXPECT_EQ(OnDisk(), Phase(kSetupDocker)) << "the failure is gone";
           return base::Error();
         });
       },
       "", "", Phase(kSetupDocker), ""},
      {"Docker Desktop still starting: opened again", Docker::kDesktopStopped, Phase(kSetupDocker),
       {.action = "continue"},
       [&](Host& h) {
         // Docker is found but its engine does not answer, and the step goes the same way as
         // without a client. Opening Docker again is harmless to the record, which stays in the
         // Docker phase.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady, true)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(base::Error()));
       },
       "", "", Phase(kSetupDocker), ""},
      {"open Docker in the Docker step", Docker::kDesktopStopped, Phase(kSetupDocker), {.action = "open_docker"},
       [&](Host& h) {
         // Unlike continue, this action writes no run-once entry: it inspects and opens, nothing
         // more. It is accepted in the Docker phase, while the next case asks for it during the
         // working phase and is refused.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady, true)));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(base::Error()));
       },
       "", "", Phase(kSetupDocker), ""},
      {"open Docker too early", Docker::kNotFound, Phase(kSetupWorking), {.action = "open_docker"},
       [&](Host& h) { EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady))); },
       not_ready, not_ready, Failed(not_ready), "setup"},
      {"a phase this launcher does not know is unfinished: continue mends it", Docker::kNotFound,
       Phase("paused"), {.action = "continue"},
       [&](Host& h) {
         // The phase is kept as text, so an unknown word survives reading and counts as
         // unfinished. Taking it for complete would leave Wintrope without a container and the
         // person without a way on.
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady, true)));
         EXPECT_CALL(h, SetResume(true)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, OpenDocker(_)).WillOnce(Return(base::Error()));
       },
       "", "", Phase(kSetupDocker), ""},

      // With Docker answering.
      {"a completed setup whose Wintrope runs: nothing to do", Docker::kRunning,
       Warned(Phase(kSetupComplete), {kStartOnLoginWarning}), {.action = "begin", .start_on_login = false}, nullptr,
       "", "", Warned(Phase(kSetupComplete), {kStartOnLoginWarning}), ""},
      {"Wintrope's container exists: started, the setup completes with its warnings", Docker::kRunning,
       Warned(Phase(kSetupDocker), {kResumeNotSetWarning}), {.action = "continue"},
       [&](Host& h) {
         // Both entries fail here and the setup still completes. The old warning that the run-once
         // entry was not set goes, and the record ends with one warning for each failed call, in
         // the order of the calls.
         EXPECT_CALL(h, SetStartOnLogin(true)).WillOnce([this](bool) {
           EXPECT_EQ(d_->busy(), "Checking setup…") << "the start's end is not the step's";
           return base::New("Docker could not be found for automatic startup");
         });
         EXPECT_CALL(h, SetResume(false)).WillOnce(Return(base::New("delete the run-once entry: access denied")));
       },
       "", "", Warned(Phase(kSetupComplete), {kStartOnLoginWarning, kResumeNotClearedWarning}), ""},
      {"a completion that configures both entries clears every warning", Docker::kRunning,
       Warned(Phase(kSetupDocker, "", false), {kResumeNotSetWarning, kResumeNotClearedWarning, kStartOnLoginWarning}),
       {.action = "continue", .start_on_login = true},
       [&](Host& h) {
         // False comes from the record, although the request says true. The call is made even for
         // false, and its success is what clears the login warning.
         EXPECT_CALL(h, SetStartOnLogin(false)).WillOnce(Return(base::Error()));
         EXPECT_CALL(h, SetResume(false)).WillOnce(Return(base::Error()));
       },
       "", "", Phase(kSetupComplete, "", false), ""},
      {"completed, but the browser address cannot be found", Docker::kRunning, Phase(kSetupDocker),
       {.action = "continue"},
       [&](Host& h) {
         // The listing must work while the container is started and fail only afterwards, so the
         // script is changed from inside this callback, between the start and the address lookup.
         // The record is complete by then, so the failure is kept under the action open and the
         // setup is not marked as failed.
         EXPECT_CALL(h, SetStartOnLogin(true)).WillOnce([this](bool) {
           scripted_->Fail(kListing, base::New("Error response from daemon: i/o timeout"));
           return base::Error();
         });
         EXPECT_CALL(h, SetResume(false)).WillOnce(Return(base::Error()));
       },
       kNoAddress + ": Error response from daemon: i/o timeout", kNoAddress, Phase(kSetupComplete), "open"},
      {"finishing fails", Docker::kReady, Phase(kSetupDocker), {.action = "continue"}, nullptr,
       "verified Wintrope downloads are not available for this channel yet", "",
       Failed("verified Wintrope downloads are not available for this channel yet"), "setup"},

      // Refusals before anything is stored.
      {"nothing to continue", Docker::kNotFound, std::nullopt, {.action = "continue"}, nullptr,
       "Choose Set up Wintrope first.", "Choose Set up Wintrope first.", std::nullopt, "setup"},
      {"nothing to continue after a completed setup", Docker::kNotFound, Phase(kSetupComplete),
       {.action = "restart"}, nullptr, "Choose Set up Wintrope first.", "Choose Set up Wintrope first.",
       Phase(kSetupComplete), "setup"},
      {"an unknown action with nothing begun", Docker::kNotFound, std::nullopt, {.action = "resume"}, nullptr,
       "Choose Set up Wintrope first.", "Choose Set up Wintrope first.", std::nullopt, "setup"},
      {"an unknown action", Docker::kNotFound, Phase(kSetupRestart, kBootA), {.action = "resume"}, nullptr,
       "unknown setup action", "", Phase(kSetupRestart, kBootA), "setup"},
      {"an engine that refuses access is not the setup's", Docker::kDenied, std::nullopt,
       {.action = "begin", .start_on_login = true}, nullptr, denied, "", std::nullopt, "setup"},
      {"an old engine is not the setup's", Docker::kOld, std::nullopt, {.action = "begin"}, nullptr,
       "Wintrope needs Docker Engine 28 or newer. Update Docker, then check again.",
       "Wintrope needs Docker Engine 28 or newer. Update Docker, then check again.", std::nullopt, "setup"},
      {"another engine than the recorded one is not the setup's", Docker::kReady, std::nullopt,
       {.action = "begin"}, nullptr, kOtherEngine, kOtherEngine, std::nullopt, "setup",
       Record{.endpoint = "unix:///other/docker.sock"}},
      {"Windows too old", Docker::kNotFound, std::nullopt, {.action = "begin"},
       [&](Host& h) {
         // Both requirements are unmet, and the answer names the Windows version: that check comes
         // before the one for virtualization.
         windowssetup::Inspection old = Computer(kBootA, "");
         old.info.supported = false;
         old.info.virtualization = false;
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(old));
       },
       "This version of Windows isn’t supported. Update Windows, then set up Wintrope.",
       "This version of Windows isn’t supported. Update Windows, then set up Wintrope.", std::nullopt, "setup"},
      {"virtualization off", Docker::kNotFound, Phase(kSetupFailed), {.action = "continue"},
       [&](Host& h) {
         // The refusal is kept as the last failure, but the stored record stays as it was, without
         // failure text. Nothing on the computer was changed, so there is no step to mark as
         // failed.
         windowssetup::Inspection off = Computer(kBootA, "");
         off.info.virtualization = false;
         EXPECT_CALL(h, Inspect(_)).WillOnce(Return(off));
       },
       "A computer setting needs to be turned on before Wintrope can run. Follow the setup instructions.",
       "A computer setting needs to be turned on before Wintrope can run. Follow the setup instructions.",
       Phase(kSetupFailed), "setup"},
      {"the computer cannot be checked", Docker::kNotFound, std::nullopt, {.action = "begin"},
       [&](Host& h) {
         // The first look fails before anything has begun, so no record is written. Compare the
         // case where the second look fails, which leaves a failed record.
         EXPECT_CALL(h, Inspect(_))
             .WillOnce(Return(windowssetup::Inspection{{}, base::New("Windows did not report when it started")}));
       },
       "Windows did not report when it started", "", std::nullopt, "setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fatal failure inside Open only leaves Open. This stops the loop as well, before the case
    // uses a deployment that was not opened.
    ASSERT_NO_FATAL_FAILURE(Open(c.docker, c.stored, c.record));
    {
      // Expectations made while this object lives must be met in the order they were written; the
      // calls themselves come later. The order also lets one script list Inspect twice: without it
      // gmock would try the newest expectation first and give the second look's answer to the
      // first.
      InSequence order;
      if (c.script) c.script(*host_);
    }
    // An earlier failure under another action makes three outcomes visible: no failure left means
    // the step succeeded and cleared it, setup or open means a new one was recorded, and download
    // means it was not touched.
    d_->failures().RecordActionResult("download", std::chrono::system_clock::now(), base::New("earlier"));
    // Started after Open, so what opening the deployment logs is not taken for the step's own
    // lines.
    LogCapture log;
    // The host is verified right after the step, so a missing call is reported under this case's
    // name.
    base::Result<std::string> got = d_->Setup(Bg(), c.request);
    ::testing::Mock::VerifyAndClearExpectations(host_.get());

    EXPECT_EQ(got ? "" : got.error().Text(), c.error);
    if (!got && !c.form.empty()) {
      EXPECT_EQ(FormMessage(got.error()), c.form);
    }
    if (got) {
      // The address is returned only by the step that completes the setup. The row that starts
      // complete and ends complete gets an empty answer, because stored equals after.
      const bool completed = c.after && c.after->phase == kSetupComplete && c.stored != c.after;
      EXPECT_EQ(*got, completed ? "http://127.0.0.1:8787" : "") << "the address once completed, else none";
    }
    // The file and the memory are compared separately: a step that changed one without the other
    // would look right until the launcher is opened again.
    EXPECT_EQ(OnDisk(), c.after);
    EXPECT_EQ(d_->CurrentSetup(), c.after);
    std::shared_ptr<const ActionFailure> last = d_->failures().LastFailure();
    EXPECT_EQ(last ? last->action : "", c.recorded);
    if (c.recorded == "setup" || c.recorded == "open") {
      EXPECT_EQ(last->message, c.error);
      EXPECT_EQ(last->summary, c.recorded == "setup" ? "Wintrope setup couldn’t finish" : "Wintrope couldn’t be opened");
    }
    // Checked for failures too: a busy text left behind would show an action that no longer runs.
    EXPECT_EQ(d_->busy(), "");
    const std::vector<std::string> lines = log.Lines();
    // The log line belongs to the change into the failed phase, not to every error. The
    // virtualization row starts failed and ends the same, so an error is returned but no such line
    // is expected.
    const bool marked = c.after && c.after->phase == kSetupFailed && c.stored != c.after;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "launcher: setup failed: " + c.error) != lines.end(), marked);
    // The address failure has a line of its own that carries the raw error, and it must be absent
    // from every row where nothing is recorded under open.
    EXPECT_EQ(std::find(lines.begin(), lines.end(),
                        "launcher: setup completed; browser address lookup failed: " + (got ? "" : RawError(got.error()))) !=
                  lines.end(),
              c.recorded == "open");
  }
}

// The refusals that are no step of the setup: nothing is recorded, stored
// or asked of Windows.
TEST_F(GuidedSetup, RefusalsBeforeTheLock) {
  // The stored phase is one where continue would inspect the computer. The strict host has no
  // expectations in this test, so a refusal that came too late would fail it.
  ASSERT_NO_FATAL_FAILURE(Open(Docker::kNotFound, Phase(kSetupRestart, kBootA)));
  d_->failures().RecordActionResult("download", std::chrono::system_clock::now(), base::New("earlier"));
  {
    // Stands for another action in progress. The block ends the hold, so the later refusals are
    // not merely the busy one again.
    std::unique_lock<std::mutex> held = d_->TryOperation();
    ASSERT_TRUE(held.owns_lock());
    base::Result<std::string> busy = d_->Setup(Bg(), {.action = "continue"});
    ASSERT_FALSE(busy);
    EXPECT_EQ(FormMessage(busy.error()), "Another Launcher action is still running. Try again when it finishes.");
  }

  // Each row meets one of the two conditions for guided setup and lacks the other, so neither
  // alone may be enough.
  struct Gate {
    const char* what;
    std::string platform;
    bool with_host;
  } gates[] = {{"a Linux computer with a host", "linux", true}, {"Windows without a host", "windows", false}};
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.what);
    Options o = TestOptions(dir_);
    o.host_user.platform = g.platform;
    if (g.with_host) o.windows_setup = host_;
    // Opened on the same folder as the fixture's deployment, so it reads the same restart record.
    // The record remains readable through CurrentSetup even where the setup cannot run.
    std::unique_ptr<Deployment> d = MustOpen(o);
    ASSERT_TRUE(d);
    d->failures().RecordActionResult("download", std::chrono::system_clock::now(), base::New("earlier"));
    EXPECT_FALSE(d->SetupAvailable());
    base::Result<std::string> got = d->Setup(Bg(), {.action = "begin", .start_on_login = true});
    ASSERT_FALSE(got);
    EXPECT_EQ(FormMessage(got.error()), kUnavailable);
    // Being unavailable is no failed attempt, so the earlier download failure must still be the
    // last one.
    EXPECT_EQ(d->failures().LastFailure()->action, "download");
    EXPECT_EQ(d->CurrentSetup(), Phase(kSetupRestart, kBootA));
  }
  EXPECT_EQ(d_->failures().LastFailure()->action, "download");
  EXPECT_EQ(OnDisk(), Phase(kSetupRestart, kBootA));
  // Actions wait for the setup to finish.
  EXPECT_EQ(FormMessage(d_->Execute(Bg(), {.action = "start"})), "Finish setting up Wintrope first.");
}

// A setup record this launcher cannot read stops the deployment from opening,
// as any damaged part of the record does; it is never taken for "no setup".
TEST_F(GuidedSetup, ADamagedSetupRecord) {
  const std::string path = dir_.Join("config/wintrope-launcher/deployment.json");
  ASSERT_FALSE(base::MakeDirs(base::DirName(path), 0700));
  // Three kinds of damage: a phase of the wrong type, a list that is a plain string, and a setup
  // that is no object at all. An unknown phase written as text is not among them, since that can
  // be read and continued.
  for (const char* setup : {R"({"phase":7})", R"({"phase":"restart","warnings":"one"})", R"("restart")"}) {
    SCOPED_TRACE(setup);
    // Written by hand because EncodeRecord only produces well-formed records. The other keys are
    // present and empty, which leaves the setup part as the thing to trip over.
    ASSERT_FALSE(base::WriteFileAtomic(
        path, std::string(R"({"setup":)") + setup + R"(,"endpoint":"","imageID":"","previousImageID":""})"));
    Options o = TestOptions(dir_);
    o.host_user.platform = "windows";
    o.windows_setup = std::make_shared<StrictMock<MockSetupHost>>();
    // The namespace is spelled out because the fixture has a member called Open, which would
    // otherwise hide this function.
    base::Result<std::unique_ptr<Deployment>> d = deployment::Open(o);
    ASSERT_FALSE(d);
    // Only the start is compared: it has to name the file to repair, while the rest depends on the
    // kind of damage.
    EXPECT_TRUE(base::HasPrefix(d.error().Text(), "read launcher settings at " + path + ": ")) << d.error().Text();
  }
}

// What the setup logs of its warnings and its failed saves.
TEST_F(GuidedSetup, WarningsAndFailedSavesAreLogged) {
  ASSERT_NO_FATAL_FAILURE(Open(Docker::kNotFound, Phase(kSetupWorking)));
  {
    InSequence order;
    EXPECT_CALL(*host_, Inspect(_)).WillOnce(Return(Computer(kBootA, windowssetup::kWslReady)));
    // The line break in this error is deliberate. The log is expected to show it as a backslash
    // and an n, so that one warning stays one line.
    EXPECT_CALL(*host_, SetResume(true)).WillOnce(Return(base::New("write the run-once entry:\naccess denied")));
    // Saving breaks inside this call because the working record has been written by then. The next
    // save, into the Docker phase, is the first to fail, and so OpenDocker is not expected.
    EXPECT_CALL(*host_, InstallDocker(_, _)).WillOnce([this](const base::Context& ctx, const windowssetup::Progress&) {
      // The step's own limit covers what it asks of Windows.
      const std::optional<base::Clock::time_point> deadline = ctx.Deadline();
      // The window is one minute wide: with a limit of 40 minutes, the deadline seen here lies
      // between 39 and 40 minutes ahead as long as the steps before it took less than a minute.
      EXPECT_TRUE(deadline && *deadline <= base::Clock::now() + std::chrono::minutes(40) &&
                  *deadline > base::Clock::now() + std::chrono::minutes(39));
      // A folder in the record's place: every later save fails.
      EXPECT_EQ(::unlink(d_->records().path().c_str()), 0);
      // Creating the inner folder also creates one at the record's own path, and a file cannot be
      // put in a folder's place. The unlink above has to come first, as the path is a file until
      // then.
      EXPECT_FALSE(base::MakeDirs(d_->records().path() + "/held"));
      return base::Error();
    });
  }
  LogCapture log;
  base::Result<std::string> got = d_->Setup(Bg(), {.action = "continue"});
  ASSERT_FALSE(got);
  const std::vector<std::string> lines = log.Lines();
  // Compares beginnings only, because some lines end in text from the system that the test does
  // not fix.
  auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return base::HasPrefix(l, prefix); });
  };
  EXPECT_TRUE(has(std::string("launcher: ") + std::string(kResumeNotSetWarning) +
                  ": write the run-once entry:\\naccess denied"));
  EXPECT_TRUE(has("launcher: Checking setup…"));
  EXPECT_TRUE(has("launcher: Downloading Docker…"));
  // The answer is the error of the failed save, and the log must carry that same text. The attempt
  // to store this failure then fails as well, which is the line checked next.
  EXPECT_TRUE(has("launcher: setup failed: " + got.error().Text()));
  EXPECT_TRUE(has("launcher: retain failed setup: ")) << "the failure could not be kept either";
  // Memory follows only a written record.
  EXPECT_EQ(d_->CurrentSetup(), Phase(kSetupWorking));
  EXPECT_EQ(d_->busy(), "");
}

// Which action puts Wintrope in place, by what Docker and the record hold.
TEST_F(GuidedSetup, FinishSetupChoosesTheAction) {
  // The trailing space lets an image identity be appended to form the full command. The same text
  // also serves as the prefix that picks image lookups out of the recorded calls.
  const std::string kImage = "--host " + kSock + " image inspect --format {{.Id}} ";
  const std::string kVolumes =
      "--host " + kSock + " volume ls --filter name=^wintrope-launcher-headless-home$ --format {{.Name}}";
  const std::string kNoDownloads = "verified Wintrope downloads are not available for this channel yet";
  // What makes a download usable without fetching it again: its release is known, its channel is
  // offered and Docker still holds its image. The last three rows each break one of these.
  const PreparedImage verified{.release = TestRelease("0.3.0", "amd64", 'c'), .channel = "latest",
                               .image_id = TestImageId('b')};
  struct Case {
    const char* what;
    Record record;
    std::vector<char> in_docker;  // the images Docker holds
    // Filled in when the action gets as far as replacing the container. Empty rows must end at the
    // download, which fails in this setting with kNoDownloads.
    std::string looked_up;        // the image the action ran, "" for the download
  } cases[] = {
      {"the installed image, still in Docker: start",
       Record{.installed = PreparedImage{.channel = "latest", .image_id = TestImageId('e')}, .prepared = verified,
              .image_id = TestImageId('e')},
       {'e', 'b'}, TestImageId('e')},
      {"the installed image gone, a verified download: apply",
       Record{.installed = PreparedImage{.channel = "latest", .image_id = TestImageId('e')}, .prepared = verified,
              .image_id = TestImageId('e')},
       {'b'}, TestImageId('b')},
      {"a download without its release: downloaded again",
       Record{.prepared = PreparedImage{.channel = "latest", .image_id = TestImageId('b')}}, {'b'}, ""},
      {"a download of a channel not offered: downloaded again",
       Record{.prepared = PreparedImage{.release = verified.release, .channel = "beta", .image_id = TestImageId('b')}},
       {'b'}, ""},
      {"a download Docker lost: downloaded again", Record{.prepared = verified}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Open(Docker::kReady, std::nullopt, c.record));
    // Both images are scripted in each case, as held or as missing. Choosing the wrong one then
    // shows up as a wrong result and not as a command without an answer.
    for (char id : {'e', 'b'}) {
      if (std::find(c.in_docker.begin(), c.in_docker.end(), id) != c.in_docker.end()) {
        scripted_->On(kImage + TestImageId(id), TestImageId(id) + "\n");
      } else {
        scripted_->Fail(kImage + TestImageId(id), base::New("Error: No such image: " + TestImageId(id)));
      }
    }
    // The replacement stops at the data volume: far enough to tell the image.
    scripted_->Fail(kVolumes, base::New("stop here"));
    // Connecting comes before taking the operation lock, and FinishSetup is then handed both: the
    // client to work with and the lock as proof that no other action runs.
    base::Result<docker::Client> client = d_->Connect(Bg());
    ASSERT_TRUE(client);
    std::unique_lock<std::mutex> operation = d_->TryOperation();
    base::Error err = d_->FinishSetup(operation, Bg(), *client);
    // The error tells which way was taken: "stop here" comes from the volume listing, which only a
    // replacement reaches, and kNoDownloads means a fresh download was chosen.
    EXPECT_EQ(err.Text(), c.looked_up.empty() ? kNoDownloads : "stop here");
    // The last lookup is the one that counts, since choosing may look at other images first. With
    // the installed image e gone and b downloaded, for example, b must be the last one asked
    // about.
    std::string last_lookup;
    for (const std::string& call : scripted_->calls()) {
      if (base::HasPrefix(call, kImage)) last_lookup = call.substr(kImage.size());
    }
    // For a fresh download no image is run, so whatever was looked up while choosing is left
    // unchecked.
    if (!c.looked_up.empty()) {
      EXPECT_EQ(last_lookup, c.looked_up);
    }
  }
  // Without the lock nothing runs.
  ASSERT_NO_FATAL_FAILURE(Open(Docker::kReady, std::nullopt));
  base::Result<docker::Client> client = d_->Connect(Bg());
  ASSERT_TRUE(client);
  // A lock made this way holds no mutex. FinishSetup must notice that and answer with an error,
  // even though the client it is given works.
  std::unique_lock<std::mutex> none;
  EXPECT_EQ(d_->FinishSetup(none, Bg(), *client).Text(), "launcher action run without holding the operation lock");
}

}  // namespace
}  // namespace wl::deployment
