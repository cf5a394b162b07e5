/*
 * Checks support reports as text. Most tests open a deployment over a test host, ask it for
 * SupportReport, split the answer with Sections and compare titles, bodies and errors; two call
 * WriteSection and ReportHeader directly for exact bytes. What the host supplies, such as the
 * Docker client, the system text or the browser probe, is replaced in the options before MustOpen.
 * Docker is absent, broken or silent in these cases, and the report must still come back with the
 * failures written in its sections.
 */
#include "launcher/deployment/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/architecture.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/deployment/actions.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/failures.h"
#include "launcher/deployment/readiness.h"
#include "launcher/deployment/report_testutil.h"
#include "launcher/deployment/testutil.h"
#include "launcher/docker/discover.h"

namespace wl::deployment {
namespace {

using namespace testutil;

// The two cut lines differ so that a test can tell where a cut was made: WriteSection puts in the
// first, reading the end of the log puts in the second.
const std::string kCut = "[truncated; most recent output follows]\n";
const std::string kLogCut = "[truncated; most recent log follows]\n";
const std::string kNoDocker = "Docker was not found. Install Docker Desktop, then check again";

// Numbered lines, size bytes in all.
std::string Lines(size_t size, const std::string& tag) {
  // The numbers make the lines differ, so a tail taken at a wrong offset does not compare equal.
  // The final resize may stop the text in the middle of a line, without a line feed.
  std::string out;
  for (int i = 0; out.size() < size; ++i) out += tag + " line " + std::to_string(i) + "\n";
  out.resize(size);
  return out;
}

// No byte that a terminal acts on: controls only as line feeds, tabs and the
// carriage return of a CRLF, no C1 controls, and valid UTF-8 throughout.
void ExpectInert(const std::string& report) {
  EXPECT_TRUE(base::ValidUtf8(report));
  for (size_t i = 0; i < report.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(report[i]);
    const bool crlf = c == '\r' && i + 1 < report.size() && report[i + 1] == '\n';
    if ((c < 0x20 && c != '\n' && c != '\t' && !crlf) || c == 0x7f) ADD_FAILURE() << "control byte at " << i;
    // U+0080 to U+009F are written in UTF-8 as c2 80 to c2 9f, so the byte after c2 decides: c2 9b
    // is a control, c2 a0 is not.
    if (c == 0xc2 && i + 1 < report.size() && static_cast<unsigned char>(report[i + 1]) <= 0x9f) {
      ADD_FAILURE() << "C1 control at " << i;
    }
  }
}

TEST(ReportText, SectionsAreCutToTheirLastBytes) {
  const std::string big = Lines(70000, "body");
  const std::string full = Lines(kReportSectionCap, "full");
  struct Case {
    std::string name;
    ReportSection section;
    std::string written;
  };
  // The cut line comes on top of the 65,536 bytes kept, and body and error are cut separately. The
  // bounded body is longer than the cap by its own cut line; without the flag it would lose its
  // beginning and get a second cut line.
  const std::vector<Case> cases = {
      {"body and error",
       {.title = "T", .body = "b1\nb2", .error = base::New("it failed")},
       "\n--- T ---\nb1\nb2\nError: it failed\n"},
      {"empty body, no error", {.title = "Recent download/build output"}, "\n--- Recent download/build output ---\n\n"},
      {"a 70,000-byte body: the cut line, then its last 65,536 bytes",
       {.title = "T", .body = big},
       "\n--- T ---\n" + kCut + big.substr(70000 - 65536) + "\n"},
      {"65,536 bytes stay whole", {.title = "T", .body = full}, "\n--- T ---\n" + full + "\n"},
      {"a long error is cut as well",
       {.title = "T", .error = base::New(big)},
       "\n--- T ---\n\nError: " + kCut + big.substr(70000 - 65536) + "\n"},
      {"a body bounded where it was read is not cut again",
       {.title = "Launcher log: x", .body = kLogCut + full, .bounded = true},
       "\n--- Launcher log: x ---\n" + kLogCut + full + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report = "head\n";
    WriteSection(report, c.section);
    EXPECT_EQ(report, "head\n" + c.written);
  }
}

TEST(ReportText, HeaderNamesTheHostAndTheBuildsArchitecture) {
  // The 38,900 milliseconds are 38.9 seconds, which the header must print as 38: the fraction is
  // dropped, not rounded.
  const auto at = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + std::chrono::hours(12) +
                  std::chrono::minutes(47) + std::chrono::milliseconds(38'900);
  EXPECT_EQ(ReportHeader(at, "0.3.0", "linux"),
            "Wintrope Launcher support report\nCollected: 2026-12-14T12:47:38Z\nLauncher: 0.3.0\nHost: linux / " +
                std::string(base::BuildArchitecture()) + "\n");
#if defined(__x86_64__)
  EXPECT_EQ(base::BuildArchitecture(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(base::BuildArchitecture(), "arm64");
#endif
}

// A deployment without Docker: the client is looked for for real, in an
// empty PATH and home.
class ReportWithoutDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = std::make_shared<TestHost>();
    // PATH and HOME both lead to an empty folder, so a Docker installed on the machine that runs
    // the test does not change the outcome.
    docker::Environ env{.environment = std::vector<std::string>{"PATH=" + empty_.path(), "HOME=" + empty_.path()},
                        .home = empty_.path()};
    host->discover = [env] { return docker::Discover(env); };
    Options o = TestOptions(dir_, host);
    o.read_host_system = [](const base::Context&) { return HostSystem{"Distribution: Test Linux", base::Error()}; };
    // On a repeated call the new deployment is opened before the old one is destroyed, because the
    // assignment comes last.
    d_ = MustOpen(o);
    ASSERT_TRUE(d_);
  }
  // Beside the settings record, not in the data folder the container mounts.
  std::string LogPath() { return base::DirName(d_->options().state_path) + "/logs/launcher.log"; }

  TempDir dir_;
  TempDir empty_;
  std::unique_ptr<Deployment> d_;
};

TEST_F(ReportWithoutDocker, SectionsInOrderWithTheLogsEndAndTheDownloadApart) {
  struct Case {
    std::string name;
    std::string last_error;
    bool failed_action;
    std::string older_log, log;
    std::string build_output;
    // Whether the log section is the end of the log after its cut line.
    bool log_cut;
  };
  // The logs lie on both sides of the 65,536-byte cap: 10,000 bytes fit, 200,000 do not, and 1,000
  // new bytes leave room for about 64,500 of the older file. The case with an older log stays
  // last, since the cases share dir_ and nothing here removes its ".1" file, which the first case
  // would then show too.
  const std::vector<Case> cases = {
      {"a 10 KB log is shown whole; no last error and no failure: sections 2 and 4 absent", "", false, "",
       Lines(10'000, "log"), "", false},
      {"a 200 KB log is cut once, with its own line; every section present", "Download didn’t complete. Try again.",
       true, "", Lines(200'000, "log"), "pulling layer 1\npulling layer 2\n", true},
      {"the end of the log reaches into the older generation", "", false, Lines(100'000, "old"), Lines(1'000, "new"),
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once; each case runs it again for a new deployment, so
    // that a failed action or build output from one case does not show in the next. An ASSERT
    // inside SetUp leaves only SetUp, so the wrapper is what ends the test.
    ASSERT_NO_FATAL_FAILURE(SetUp());
    if (!c.older_log.empty()) {
      ASSERT_FALSE(base::WriteFileAtomic(LogPath() + ".1", c.older_log));
    }
    ASSERT_FALSE(base::WriteFileAtomic(LogPath(), c.log));
    if (!c.build_output.empty()) (void)BuildOutputWriter(*d_).Write(c.build_output);
    const auto started = std::chrono::system_clock::now();
    if (c.failed_action) d_->failures().RecordActionResult("start", started, base::New("the port is taken"));

    const std::string report = d_->SupportReport(Bg(), c.last_error);
    const std::vector<Section> sections = Sections(report);
    // The expected titles are built in report order. The last error and the failed action have no
    // section when there is nothing to show, while the others are expected in each case, even with
    // an empty body.
    std::vector<std::string> titles = {"Host OS version"};
    if (!c.last_error.empty()) titles.push_back("Last displayed error");
    titles.push_back("Launcher status");
    if (c.failed_action) titles.push_back("Last failed action");
    for (std::string t : std::vector<std::string>{"Expected storage and engine", "Launcher log: " + LogPath(),
                                                  "Recent download/build output",
                                                  "Browser readiness: http://127.0.0.1:8787", "Docker discovery"}) {
      titles.push_back(t);
    }
    EXPECT_EQ(Titles(sections), titles) << report;
    EXPECT_TRUE(report.starts_with("Wintrope Launcher support report\nCollected: ")) << report;
    EXPECT_NE(report.find("\nHost: linux / "), std::string::npos);
    EXPECT_TRUE(report.ends_with("\n--- Docker discovery ---\n\nError: " + kNoDocker + "\n")) << report;
    ExpectInert(report);

    EXPECT_EQ(sections[0].body, "Distribution: Test Linux");
    if (!c.last_error.empty()) {
      EXPECT_EQ(Get(sections, "Last displayed error").body, c.last_error);
    }
    if (c.failed_action) {
      EXPECT_EQ(Get(sections, "Last failed action").body,
                "start at " + Rfc3339Seconds(started) + "\nthe port is taken");
    }

    const Section* status = Find(sections, "Launcher status");
    ASSERT_TRUE(status);
    base::Result<base::Json> json = base::Parse(status->body);
    ASSERT_TRUE(json) << status->body;
    EXPECT_EQ((*json)["buildOutput"], "") << "the download output has its own section";
    EXPECT_EQ((*json)["dockerReady"], false);
    EXPECT_EQ((*json)["message"], kNoDocker);
    EXPECT_EQ((*json)["lastFailure"].is_object(), c.failed_action);
    // The exact ending pins the indentation and the place of buildOutput as the last key, which
    // the parsed value cannot show.
    EXPECT_TRUE(status->body.ends_with("\n  \"buildOutput\": \"\"\n}")) << "indented by two blanks";
    EXPECT_EQ(Get(sections, "Recent download/build output").body, c.build_output);

    EXPECT_EQ(Get(sections, "Expected storage and engine").body,
              "Container: wintrope-launcher-headless\nData folder: " + d_->container().data +
                  "\nContainer home: /home/wintrope\nHome volume: wintrope-launcher-headless-home\n"
                  "Host identity path: " +
                  d_->container().identity_file + " (read-only)\nRetained Docker endpoint: ");

    const Section* log = Find(sections, "Launcher log: " + LogPath());
    ASSERT_TRUE(log);
    const std::string whole = c.older_log + c.log;
    if (c.log_cut) {
      ASSERT_TRUE(log->body.starts_with(kLogCut)) << log->body.substr(0, 80);
      const std::string shown = log->body.substr(kLogCut.size());
      EXPECT_LE(shown.size(), kReportSectionCap);
      // The generated lines are shorter than 40 bytes, so dropping a partial first line leaves
      // between 65,497 and 65,536 bytes.
      EXPECT_GT(shown.size(), kReportSectionCap - 40) << "only the partial first line is left out";
      EXPECT_TRUE(whole.ends_with(shown));
      // The byte just before the shown part must be a line feed. The index stays in range because
      // the cut logs are longer than the cap: for 101,000 bytes in all it is at least 35,463.
      EXPECT_EQ(whole[whole.size() - shown.size() - 1], '\n') << "it begins with a whole line";
      EXPECT_EQ(log->body.find(kCut), std::string::npos) << "the log is not cut a second time";
    } else {
      EXPECT_EQ(log->body, whole);
    }
    EXPECT_EQ(Get(sections, "Browser readiness: http://127.0.0.1:8787").error,
              "nothing answers at http://127.0.0.1:8787 in this test");
  }
}

TEST_F(ReportWithoutDocker, ASectionThatCannotBeReadSaysWhy) {
  Options o = TestOptions(dir_, std::make_shared<TestHost>());
  o.read_host_system = [](const base::Context&) {
    // A text together with an error: what could be read must still appear as the body, with the
    // error under it.
    return HostSystem{"Kernel: Linux 6.1", base::New("read the distribution: open /etc/os-release: gone")};
  };
  d_ = MustOpen(o);
  ASSERT_TRUE(d_);
  // A log folder that is a file: the log's end cannot be read.
  const std::string settings = base::DirName(d_->options().state_path);
  ASSERT_FALSE(base::MakeDirs(settings));
  // LogPath() now leads through a regular file, so reading fails even for root, whom missing
  // permissions would not stop. The test asks for some error and does not fix its words.
  ASSERT_FALSE(base::WriteFileAtomic(settings + "/logs", "not a folder"));

  const std::vector<Section> sections = Sections(d_->SupportReport(Bg(), ""));
  ASSERT_FALSE(sections.empty());
  EXPECT_EQ(sections[0].body, "Kernel: Linux 6.1");
  EXPECT_EQ(sections[0].error, "read the distribution: open /etc/os-release: gone");
  const Section* log = Find(sections, "Launcher log: " + LogPath());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->body, "");
  EXPECT_NE(log->error, "");
  EXPECT_EQ(sections.back().title, "Docker discovery");
  EXPECT_EQ(sections.back().error, "no Docker in this test");
}

// Docker through a client program of the test's own, which answers the
// context questions and then prints escape sequences and bytes that are not
// UTF-8 on both streams, as a hostile or broken engine might.
TEST(ReportBadInput, EscapeSequencesAndInvalidUtf8FromTheLogAndDockerCannotAct) {
  TempDir dir;
  // "$*" joins the arguments with blanks, so each pattern is one whole command line; the last one
  // catches the remaining commands, which exit with 1. The raw string keeps the backslashes, and
  // the shell's printf turns \033 into an escape byte.
  const std::string client = dir.Script("docker", R"(
case "$*" in
  "context show") printf 'default\n' ;;
  "context inspect default --format {{json .Endpoints.docker.Host}}") printf '"unix:///var/run/docker.sock"\n' ;;
  "context inspect default") printf '[{"Name":"default","Endpoints":{"docker":{"Host":"unix:///var/run/docker.sock"}}}]\n' ;;
  *) printf 'out \033[31mred\033[0m \033]0;owned\007 \302\233 2J \377\376 end\r hidden\n'
     printf 'err \033[2J \377 bad\n' >&2
     exit 1 ;;
esac
)");
  auto host = std::make_shared<TestHost>(docker::ClientCommand(client));
  Options o = TestOptions(dir, host);
  o.read_host_system = [](const base::Context&) {
    return HostSystem{"Distribution: \033[8mhidden\033[0m", base::Error()};
  };
  std::unique_ptr<Deployment> d = MustOpen(o);
  ASSERT_TRUE(d);
  const std::string log = base::DirName(d->options().state_path) + "/logs/launcher.log";
  ASSERT_FALSE(
      base::WriteFileAtomic(log, "2026-12-15T10:00:00.000Z launcher: \033]52;c;ZWNobyBvd25lZA==\007 \377 ok\n"));

  const std::string report = d->SupportReport(Bg(), "shown \033[1A\033[2K error");
  ExpectInert(report);
  const std::vector<Section> sections = Sections(report);
  EXPECT_EQ(Get(sections, "Host OS version").body, "Distribution: \\x1b[8mhidden\\x1b[0m");
  EXPECT_EQ(Get(sections, "Last displayed error").body, "shown \\x1b[1A\\x1b[2K error");
  EXPECT_EQ(Get(sections, "Launcher log: " + log).body,
            "2026-12-15T10:00:00.000Z launcher: \\x1b]52;c;ZWNobyBvd25lZA==\\x07 \xef\xbf\xbd ok\n");
  const Section* logs = Find(sections, "Container logs (last 300 lines)");
  ASSERT_TRUE(logs) << report;
  EXPECT_NE(logs->body.find(
                "out \\x1b[31mred\\x1b[0m \\x1b]0;owned\\x07 \\u009b 2J \xef\xbf\xbd\xef\xbf\xbd end\\x0d hidden"),
            std::string::npos)
      << logs->body;
  EXPECT_NE(logs->body.find("err \\x1b[2J \xef\xbf\xbd bad"), std::string::npos) << logs->body;
  EXPECT_NE(logs->error.find("\\x1b[2J"), std::string::npos) << logs->error;
  // The engine's refusal reaches the status as its message; JSON escapes it.
  const Section* status = Find(sections, "Launcher status");
  ASSERT_TRUE(status);
  base::Result<base::Json> json = base::Parse(status->body);
  ASSERT_TRUE(json) << status->body;
  // The escape byte is back only because Parse decoded it; in the report it stood escaped, or
  // ExpectInert would have failed above.
  EXPECT_NE((*json)["message"].get<std::string>().find("\033[2J"), std::string::npos);
  EXPECT_EQ(Titles(sections).back(), "Container logs (last 300 lines)");
}

// The report's limit passing while Docker does not answer: the sections
// after it record the time-limit error, and the report still comes back.
// (The limit here is the caller's, which the report keeps when it is earlier
// than its own 30 seconds.)
TEST(ReportLimit, AfterTheLimitTheLaterSectionsRecordTheTimeLimitError) {
  // The script's exec puts sleep in the shell's place, so stopping the client's process stops the
  // sleep itself and leaves no child behind.
  TempDir dir;
  // A client that never answers.
  auto host = std::make_shared<TestHost>(docker::ClientCommand(dir.Script("docker", "exec sleep 3600")));
  // The real probe stands in for the test host's fixed answer, because it has to notice the ended
  // context.
  host->probe = [](const base::Context& ctx, const std::string& address) { return ProbeBrowser(ctx, address); };
  std::unique_ptr<Deployment> d = MustOpen(TestOptions(dir, host));
  ASSERT_TRUE(d);

  const base::ScopedContext limited = base::WithTimeout(Bg(), std::chrono::milliseconds(300));
  const std::vector<Section> sections = Sections(d->SupportReport(limited.ctx(), ""));
  // Without this check, a report that came back before the limit would be judged by expectations
  // that do not apply to it.
  ASSERT_TRUE(limited.ctx().Done());
  const std::string kEnded = "context deadline exceeded";

  const Section* status = Find(sections, "Launcher status");
  ASSERT_TRUE(status);
  base::Result<base::Json> json = base::Parse(status->body);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["message"], "Docker command: " + kEnded);
  const Section* probe = Find(sections, "Browser readiness: http://127.0.0.1:8787");
  ASSERT_TRUE(probe);
  EXPECT_NE(probe->error.find(kEnded), std::string::npos) << probe->error;
  // Docker's diagnostics end at their first command, with the same error.
  ASSERT_FALSE(sections.empty());
  EXPECT_EQ(sections.back().title, "Docker context");
  EXPECT_EQ(sections.back().error, "Docker command: " + kEnded);
}

}  // namespace
}  // namespace wl::deployment
