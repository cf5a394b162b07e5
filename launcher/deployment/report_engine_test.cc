// The support report against the real Docker client: of the test bed's
// engine with the stand-in server running, and of an engine that does not
// answer (a context of the test's own client configuration on a socket that
// does not exist, so the shared engine is not touched).
//
// Each test holds the engine lock: the running one uses the managed
// container's fixed name, volume and port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/engine_testutil.h"
#include "launcher/deployment/readiness.h"
#include "launcher/deployment/report_testutil.h"
#include "launcher/deployment/testutil.h"

namespace wl::deployment {
namespace {

using namespace testutil;

const std::vector<std::string> kDockerTitles = {"Docker context",       "Docker endpoint",
                                                "Docker versions",      "Docker engine",
                                                "Container inspection", "Container logs (last 300 lines)"};

class ReportEngine : public ::testing::Test, protected EngineBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartEngineBed());
    d_ = OpenOnEngine(dir_);
    ASSERT_TRUE(d_);
  }
  void TearDown() override { StopEngineBed(); }
  // The titles of a report with Docker found and neither a last error nor
  // a failed action.
  std::vector<std::string> Expected() {
    std::vector<std::string> titles = {"Host OS version",
                                       "Launcher status",
                                       "Expected storage and engine",
                                       "Launcher log: " + base::DirName(d_->options().state_path) + "/logs/launcher.log",
                                       "Recent download/build output",
                                       "Browser readiness: http://127.0.0.1:8787"};
    titles.insert(titles.end(), kDockerTitles.begin(), kDockerTitles.end());
    return titles;
  }

  TempDir dir_;
  std::unique_ptr<Deployment> d_;
};

TEST_F(ReportEngine, OfARunningContainer) {
  ASSERT_NO_FATAL_FAILURE(ConnectEngineBed(*d_));
  ASSERT_NO_FATAL_FAILURE(CreateFromStandin(*d_));
  ASSERT_TRUE(client_->Run(Bg(), {"container", "start", kName}));
  base::Error ready = d_->readiness().WaitForBrowser(Bg(), *client_, "");
  ASSERT_FALSE(ready) << ready.Text();
  // Lines in the server's own output that a terminal would act on: the
  // stand-in's standard output is its container log.
  base::Result<std::string> wrote =
      client_->Run(Bg(), {"container", "exec", kName, "sh", "-c",
                          R"(printf 'server \033]0;owned\007 \033[2J \377 done\n' > /proc/1/fd/1)"});
  ASSERT_TRUE(wrote) << wrote.error().Text();

  const std::string report = d_->SupportReport(Bg(), "");
  const std::vector<Section> sections = Sections(report);
  EXPECT_EQ(Titles(sections), Expected()) << report;
  for (const Section& s : sections) EXPECT_EQ(s.error, "") << s.title;

  base::Result<base::Json> status = base::Parse(Get(sections, "Launcher status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["dockerReady"], true);
  EXPECT_EQ((*status)["containerState"], "running");
  EXPECT_EQ((*status)["browserReady"], true);
  EXPECT_EQ((*status)["message"], "Your local browser address is available.");
  EXPECT_EQ(Get(sections, "Browser readiness: http://127.0.0.1:8787").body, "200 OK");
  EXPECT_TRUE(Get(sections, "Host OS version").body.starts_with("Distribution: "));

  EXPECT_EQ(Get(sections, "Docker context").body, "default\n");
  EXPECT_EQ(Get(sections, "Docker endpoint").body, "\"unix:///var/run/docker.sock\"\n");
  base::Result<base::Json> versions = base::Parse(Get(sections, "Docker versions").body);
  ASSERT_TRUE(versions) << Get(sections, "Docker versions").body;
  base::Result<std::string> client = client_->Run(Bg(), {"version", "--format", "{{.Client.Version}}"});
  base::Result<std::string> server = client_->Run(Bg(), {"version", "--format", "{{.Server.Version}}"});
  ASSERT_TRUE(client && server);
  EXPECT_EQ((*versions)["Client"], base::TrimSpace(*client));
  EXPECT_EQ((*versions)["Server"], base::TrimSpace(*server));
  base::Result<base::Json> engine = base::Parse(Get(sections, "Docker engine").body);
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)["OSType"], "linux");
  base::Result<base::Json> inspection = base::Parse(Get(sections, "Container inspection").body);
  ASSERT_TRUE(inspection) << Get(sections, "Container inspection").body;
  EXPECT_EQ((*inspection)["State"]["Status"], "running");
  EXPECT_EQ((*inspection)["Image"], standin_["WL_STANDIN_ID"]);
  // The container's environment may hold secrets: it is nowhere.
  EXPECT_EQ(report.find("WINTROPE_LAUNCHER_VERSION"), std::string::npos);

  const std::string& logs = Get(sections, "Container logs (last 300 lines)").body;
  EXPECT_NE(logs.find(" wintrope stand-in: serving on 0.0.0.0:8080\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find(" server \\x1b]0;owned\\x07 \\x1b[2J \xef\xbf\xbd done\n"), std::string::npos) << logs;
  EXPECT_TRUE(base::ValidUtf8(report));
  EXPECT_EQ(report.find('\033'), std::string::npos);
}

TEST_F(ReportEngine, OfAStoppedEngine) {
  // The client's own settings select a context whose engine is not there.
  const std::string socket = config_.Join("missing.sock");
  ASSERT_TRUE(cmd_(Bg(), nullptr, {"context", "create", "stopped", "--docker", "host=unix://" + socket}));
  ASSERT_TRUE(cmd_(Bg(), nullptr, {"context", "use", "stopped"}));

  const std::vector<Section> sections = Sections(d_->SupportReport(Bg(), ""));
  EXPECT_EQ(Titles(sections), Expected());

  base::Result<base::Json> status = base::Parse(Get(sections, "Launcher status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["dockerReady"], false);
  EXPECT_EQ((*status)["containerState"], "absent");
  EXPECT_NE((*status)["message"].get<std::string>(), "");
  EXPECT_EQ(Get(sections, "Docker context").body, "stopped\n");
  EXPECT_EQ(Get(sections, "Docker endpoint").body, "\"unix://" + socket + "\"\n");
  // The client still says its own version; the engine's is missing.
  EXPECT_NE(Get(sections, "Docker versions").body.find(R"("Server":null})"), std::string::npos)
      << Get(sections, "Docker versions").body;
  // Every command that needs the engine says why it got nothing.
  for (size_t i = 2; i < kDockerTitles.size(); ++i) {
    EXPECT_NE(Get(sections, kDockerTitles[i]).error.find(socket), std::string::npos)
        << kDockerTitles[i] << ": " << Get(sections, kDockerTitles[i]).error;
  }
}

}  // namespace
}  // namespace wl::deployment
