/*
 * Runs a Service over a Deployment opened in a temporary directory, with recorders in place of the
 * functions that open the browser and the file manager. The tests compare the returned errors and
 * the complete log text, since which layer logs a failure is part of what they fix. Many of them
 * clear the log between steps, so each comparison covers just the call before it. The last test
 * reaches the same service by method name, with JSON arguments and replies.
 */
#include "launcher/deployment/bridge/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "common/formerrors/formerrors.h"
#include "launcher/deployment/testutil.h"
#include "shell/app.h"
#include "system/pty/terminal.h"

namespace wl::deployment::bridge {
namespace {

using namespace testutil;

// Records what it was asked to open, and the log lines written before it
// ran; fails with `fail` when that is set.
struct RecordingOpener {
  // Keeps a reference, so the log capture has to outlive the recorder.
  explicit RecordingOpener(const LogCapture& log) : log(log) {}

  // The returned function captures `this`: the recorder must stay at its address for as long as a
  // Service may call it. In return, a change to `fail` made after the Service was built still
  // takes effect.
  Opener Func() {
    return [this](const std::string& what) -> base::Error {
      std::lock_guard lock(mu);
      opened.push_back(what);
      // Pushed together with `opened`, so entry i of both vectors belongs to the same call, also
      // when that call is made to fail.
      lines_before.push_back(log.Lines());
      return fail;
    };
  }

  const LogCapture& log;
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> lines_before;
  // Default-constructed it means success, which is what the openers report until a test assigns an
  // error.
  base::Error fail;
};

class DeploymentServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the tests may dereference d_
  // without checking it again.
  void SetUp() override {
    d_ = MustOpen(TestOptions(dir_));
    ASSERT_TRUE(d_);
  }

  // The limit is fixed when the Service is built, so a test that needs another one makes another
  // Service. The openers and the deployment belong to the fixture and are shared by all services
  // made in one test.
  Service Make(base::Clock::duration start_docker_limit = std::chrono::seconds(30)) {
    return Service(*d_, browser_.Func(), files_.Func(), std::nullopt, start_docker_limit);
  }

  // The lines the service wrote that say how a call failed.
  std::vector<std::string> FailureLines() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines()) {
      // Matches on the action prefix alone, so it takes lines ending in "failed" as well as
      // "rejected". Lines such as "launcher: open browser failed: ..." do not match, so an empty
      // result does not mean that nothing was logged.
      if (line.starts_with("launcher: action=")) out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  LogCapture log_;
  // Both recorders bind to log_ and so must be declared after it.
  RecordingOpener browser_{log_};
  RecordingOpener files_{log_};
  std::unique_ptr<Deployment> d_;
};

TEST_F(DeploymentServiceTest, OpenReturnsAFailedStartUnchangedAndOpensNothing) {
  Service s = Make();
  // The direct start supplies the reference error; Open has to return the same text without adding
  // words of its own.
  base::Error direct = d_->Execute(Bg(), ActionRequest{.action = "start"});
  ASSERT_TRUE(direct) << "a start without Docker fails";
  // Drops the lines of the direct start, leaving those that Open causes.
  log_.Clear();

  base::Result<std::string> opened = s.Open(Bg());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), direct.Text());
  EXPECT_TRUE(browser_.opened.empty());
  // Lines of other actions are allowed here; what must not appear is a second report of the same
  // failure under the action "open".
  for (const std::string& line : FailureLines()) {
    EXPECT_EQ(line.find("action=\"open\""), std::string::npos) << "the start logs its own failure: " << line;
  }
}

TEST_F(DeploymentServiceTest, HelpPagesOpenOnlyForTheirExactTopics) {
  Service s = Make();
  ASSERT_FALSE(s.InstallDocker());
  ASSERT_FALSE(s.SetupHelp("requirements"));
  ASSERT_FALSE(s.SetupHelp("virtualization"));
  // The recorder keeps call order, so this also ties each call to its page.
  EXPECT_EQ(browser_.opened, (std::vector<std::string>{kInstallDockerPage, kRequirementsPage, kVirtualizationPage}));
  EXPECT_EQ(std::string(kRequirementsPage), std::string(kInstallDockerPage) + "#system-requirements");
  EXPECT_TRUE(FailureLines().empty());

  // Near misses in letter case, an empty topic and a trailing space: the topic is compared
  // exactly, without trimming or folding.
  for (const std::string topic : {"Requirements", "VIRTUALIZATION", "", "requirements "}) {
    SCOPED_TRACE(topic);
    log_.Clear();
    base::Error err = s.SetupHelp(topic);
    const std::string want = "unknown setup help topic " + base::Quote(topic);
    EXPECT_EQ(err.Text(), want);
    // Comparing the whole log, not just the failure lines, also shows that no "open browser" line
    // was written for a refused topic.
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"launcher: action=\"setup-help\" failed: " + want}));
  }
  // Clearing the log does not clear the recorder, so the three pages opened above are still
  // counted.
  EXPECT_EQ(browser_.opened.size(), 3u) << "an unknown topic opens nothing";
}

TEST_F(DeploymentServiceTest, TheBrowserLineComesBeforeTheOpenerAndAFailureHasNoFailedLine) {
  Service s = Make();
  ASSERT_FALSE(s.InstallDocker());
  const std::string line = "launcher: open browser url=" + base::Quote(kInstallDockerPage);
  ASSERT_EQ(browser_.lines_before.size(), 1u);
  // The snapshot was taken inside the opener, so finding the line in it proves that it was written
  // before the call. The comparison after it shows that success adds no further line.
  EXPECT_EQ(browser_.lines_before[0], (std::vector<std::string>{line}));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{line}));

  log_.Clear();
  // Set after Make, yet seen by the service, because its opener reads this member at each call.
  browser_.fail = base::New("xdg-open: no browser");
  base::Error err = s.SetupHelp("virtualization");
  EXPECT_EQ(err, browser_.fail) << "the opener's error, unchanged";
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"launcher: open browser url=" + base::Quote(kVirtualizationPage),
                                      "launcher: open browser failed: xdg-open: no browser"}));
}

TEST_F(DeploymentServiceTest, StartDockerLogsAroundTheStartUnderItsLimit) {
  struct Case {
    std::string name;
    base::Clock::duration limit;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The deployment's connection error, unchanged.
      {"within the limit", std::chrono::seconds(30), "no Docker in this test"},
      {"limit reached", base::Clock::duration::zero(), "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    base::Error err = Make(c.limit).StartDocker(Bg());
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"launcher: start Docker Desktop",
                                                      "launcher: start Docker Desktop failed: " + c.error}));
  }
}

TEST_F(DeploymentServiceTest, OpenTerminalNeedsTheRegistryAndUsesTheLocalKey) {
  Service s = Make();
  // No registry has been handed over yet, so the service itself refuses and logs the failure under
  // its action.
  base::Result<std::string> id = s.OpenTerminal(Bg(), 80, 24);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "terminals are not available");
  EXPECT_EQ(FailureLines(),
            (std::vector<std::string>{"launcher: action=\"open-terminal\" failed: terminals are not available"}));

  terminalsession::Sessions sessions(terminalsession::kLauncherKeep);
  // From here the call gets past the registry check and fails further down, in the deployment.
  s.ServeTerminals(sessions);
  log_.Clear();
  id = s.OpenTerminal(Bg(), 80, 24);
  ASSERT_FALSE(id);
  // The deployment's own error: this test's host has no Docker.
  EXPECT_EQ(id.error().Text(), "no Docker in this test");
  EXPECT_TRUE(FailureLines().empty()) << "the registry's and the terminal's errors have no line of the service's";

  // A live session of the local key is rejoined, by every opening, without
  // a start.
  base::Result<std::string> live = sessions.Open(kTerminalKey, [] {
    // cat waits for input on its terminal, so the session stays alive while the loop below rejoins
    // it.
    auto t = pty::Start("/bin/cat", {}, {}, 80, 24);
    if (!t) return base::Result<std::unique_ptr<terminalsession::Process>>(base::Fail(t.error()));
    return base::Result<std::unique_ptr<terminalsession::Process>>(std::move(*t));
  });
  ASSERT_TRUE(live) << live.error().Text();
  for (int i = 0; i < 2; ++i) {
    id = s.OpenTerminal(Bg(), 80, 24);
    ASSERT_TRUE(id) << id.error().Text();
    // The same id, and no "no Docker in this test" error: a start would have failed on this host,
    // so none was attempted.
    EXPECT_EQ(*id, *live);
  }
  sessions.Close();
}

TEST_F(DeploymentServiceTest, OperationsThatThisLauncherLacksSayItAndLogTheirAction) {
  Service s = Make();
  base::Result<ImageUpdate> update = s.CheckForUpdates(Bg());
  ASSERT_FALSE(update);
  // A refused setup logs its step and the word "rejected" where other operations log "failed".
  base::Error setup = s.Setup(Bg(), SetupRequest{.action = "begin", .start_on_login = true});
  EXPECT_EQ(FailureLines(),
            (std::vector<std::string>{
                "launcher: action=\"check-for-updates\" failed: Wintrope release updates are unavailable in this "
                "build",
                "launcher: action=\"setup\" step=\"begin\" rejected: Guided Windows setup isn’t available on this "
                "computer."}));
  EXPECT_EQ(FormMessage(setup), "Guided Windows setup isn’t available on this computer.");
  EXPECT_TRUE(browser_.opened.empty());

  std::string report = s.SupportReport(Bg(), "Download didn’t complete. Try again.");
  EXPECT_TRUE(report.starts_with("Wintrope Launcher support report\n")) << report;
  // The leading newline in the search text requires the heading to start a line, with the caller's
  // message directly under it.
  EXPECT_NE(report.find("\n--- Last displayed error ---\nDownload didn’t complete. Try again.\n"), std::string::npos)
      << report;
  EXPECT_FALSE(s.IsRemote());
}

TEST_F(DeploymentServiceTest, OpenFilesShowsTheDataFolderThroughTheFileManager) {
  Service s = Make();
  ASSERT_FALSE(s.OpenFiles());
  EXPECT_EQ(files_.opened, (std::vector<std::string>{d_->container().data}));
  // The folder must exist by the time the opener has been given its path.
  EXPECT_TRUE(std::filesystem::is_directory(d_->container().data));
  EXPECT_TRUE(browser_.opened.empty());
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"launcher: open files started", "launcher: open files completed"}));
}

TEST_F(DeploymentServiceTest, TheBoundFormAnswersByNameWithTheRecordsJson) {
  Service s = Make();
  shell::App app({.marshal = formerrors::Marshal});
  ASSERT_FALSE(app.Register(s.Bind()));
  // Arguments travel as a JSON array in parameter order, and the reply body is returned for both
  // success and failure.
  auto call = [&](std::string_view name, base::Json args) {
    return app.Call("", std::string("DeploymentService.") + std::string(name), base::Dump(args)).body;
  };

  // Without Docker the status is the same each time.
  base::Json status = call("Status", base::Json::array());
  // The fallback is the value that fails the check: false here, true where a refusal is expected.
  // A reply without "ok" therefore never passes.
  ASSERT_EQ(status.value("ok", false), true) << status.dump();
  EXPECT_EQ(status["result"], base::Json(d_->GetStatus(Bg())));
  EXPECT_EQ(status["result"]["dockerReady"], false);
  EXPECT_EQ(status["result"]["installed"], nullptr);
  // Without a failure the key is left out altogether, not sent as null.
  EXPECT_FALSE(status["result"].contains("lastFailure"));

  base::Json remote = call("Remote", base::Json::array());
  EXPECT_EQ(remote["result"], false) << remote.dump();

  // The request arrives decoded; what the interface leaves out is empty.
  base::Json refused = call("Execute", base::Json::array({{{"action", "stop"}, {"confirmInterruption", true}}}));
  EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
  // The same request made directly, so equal texts show that both fields were decoded and the
  // error was passed on unchanged.
  base::Error direct = d_->Execute(Bg(), ActionRequest{.action = "stop", .confirm_interruption = true});
  EXPECT_EQ(refused.value("message", ""), direct.Text());

  // A number where a string belongs fails in decoding, and the message names the method and the
  // path to the field.
  base::Json bad = call("Execute", base::Json::array({{{"action", 1}}}));
  EXPECT_EQ(bad.value("message", ""), "call DeploymentService.Execute: request.action is not a string") << bad.dump();

  // A partial measurement comes back as its error alone.
  log_.Clear();
  base::Json usage = call("DiskUsage", base::Json::array());
  EXPECT_EQ(usage.value("ok", true), false) << usage.dump();
  EXPECT_FALSE(usage.contains("result"));
  ASSERT_EQ(FailureLines().size(), 1u);
  EXPECT_TRUE(FailureLines()[0].starts_with("launcher: action=\"disk-usage\" failed: ")) << FailureLines()[0];

  base::Json help = call("SetupHelp", base::Json::array({"Virtualization"}));
  EXPECT_EQ(help.value("message", ""), "unknown setup help topic \"Virtualization\"") << help.dump();

  std::vector<std::string> names;
  for (const shell::Method& m : app.services().back().methods()) names.push_back(m.name);
  // Compares order as well as spelling, so adding, renaming or moving a bound method means
  // changing this list too.
  EXPECT_EQ(names, (std::vector<std::string>{"Status", "CheckStatus", "Execute", "Open", "CheckForUpdates", "DiskUsage",
                                             "SupportReport", "OpenFiles", "OpenTerminal", "InstallDocker",
                                             "SetupHelp", "Setup", "StartDocker", "Remote"}));
}

}  // namespace
}  // namespace wl::deployment::bridge
