// The setup job's names, its status and its scripts, on this machine: the
// scripts as generated are checked by shellcheck and run under dash and bash.
// Their run against a real systemd and Docker is in the server tests.
#include "launcher/remotedeployment/setup_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/encoding.h"
#include "launcher/remotedeployment/connection.h"
#include "launcher/remotedeployment/setup_scripts.h"
#include "system/process/process.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Values that a shell would take apart if they were not quoted.
const headlessreleases::Release kRelease{"1.2.3", "amd64",
                                         "registry.example:5000/wintrope@sha256:" + std::string(64, 'a')};
constexpr std::string_view kAwkwardVersion = "1.0.0-it's $HOME `id` \\n\\\nnext line\"";

SetupJob AwkwardJob() {
  return NewSetupJob("server-1", "attempt-1", true, std::string(kAwkwardVersion), "keep'it@sha256:b", kRelease);
}

system::ProcessResult MustRun(const system::ProcessOptions& opts) {
  base::Result<system::ProcessResult> r = system::RunProcess(base::Context::Background(), opts);
  if (!r) {
    ADD_FAILURE() << opts.program << ": " << r.error().Text();
    return {};
  }
  return *r;
}

// The base64 text inside the job-start script, joined.
std::string Payload(std::string_view start) {
  constexpr std::string_view kOpen = "<<'WINTROPE_INSTALL_SCRIPT'\n";
  constexpr std::string_view kClose = "\nWINTROPE_INSTALL_SCRIPT\n";
  const size_t open = start.find(kOpen);
  const size_t close = start.find(kClose);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  std::string text(start.substr(open + kOpen.size(), close - open - kOpen.size()));
  std::erase(text, '\n');
  return text;
}

TEST(SetupJobNames, FollowTheServerAndTheAttempt) {
  const headlessreleases::Release none;
  SetupJob job = NewSetupJob("server-1", "attempt-1", false, "1.0.0", "", none);
  // printf 'server-1:attempt-1' | sha256sum; printf 'server-1' | sha256sum
  EXPECT_EQ(job.work, "/var/lib/wintrope-launcher/83cb58ece7e27434272d69d0");
  EXPECT_EQ(job.unit, "wintrope-setup-83cb58ece7e27434272d69d0");
  EXPECT_EQ(job.owner, "abcc4a8112e912f59caea6d6");
  EXPECT_EQ(OwnerLabel("server-1"), job.owner);
  EXPECT_EQ(job.launcher, "1.0.0");
  EXPECT_FALSE(job.repair);

  SetupJob again = NewSetupJob("server-1", "attempt-1", true, "2.0.0", "k", kRelease);
  EXPECT_EQ(again.unit, job.unit);
  EXPECT_EQ(again.work, job.work);
  SetupJob next = NewSetupJob("server-1", "attempt-2", false, "1.0.0", "", none);
  EXPECT_NE(next.unit, job.unit);
  EXPECT_NE(next.work, job.work);
  EXPECT_EQ(next.owner, job.owner);
  EXPECT_NE(NewSetupJob("server-2", "attempt-1", false, "1.0.0", "", none).owner, job.owner);
}

TEST(JobStatusOutput, ParsesThreePieces) {
  struct Case {
    std::string_view output;
    std::string state, phase, log;
  } cases[] = {
      {"inactive\n\n", "inactive", "", ""},
      {"activating\ndownload\nline 1\nline 2\n", "activating", "download", "line 1\nline 2\n"},
      {"active\nready\n\n\nlast", "active", "ready", "\n\nlast"},
      {"failed\nstart\n", "failed", "start", ""},
      {"deactivating\n\n", "deactivating", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    base::Result<JobStatus> status = ParseJobStatus(c.output);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->state, c.state);
    EXPECT_EQ(status->phase, c.phase);
    EXPECT_EQ(status->log, c.log);
  }
}

TEST(JobStatusOutput, RefusalsAreFinal) {
  struct Case {
    std::string_view output;
    std::string_view error;
  } cases[] = {
      {"", "invalid server setup status"},
      {"active\nready", "invalid server setup status"},
      {"active\n", "invalid server setup status"},
      {"Active\nready\n", "unknown setup service state \"Active\""},
      {"active \nready\n", "unknown setup service state \"active \""},
      {"\n\n", "unknown setup service state \"\""},
      {"Failed to connect to bus\n\n", "unknown setup service state \"Failed to connect to bus\""},
      {"x\"\x1b\n\n", "unknown setup service state \"x\\\"\\x1b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    base::Result<JobStatus> status = ParseJobStatus(c.output);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.error);
    EXPECT_NE(base::As<SetupFailure>(status.error()), nullptr);
  }
}

TEST(SetupJobScripts, StartWithTheirMarkAndStrictMode) {
  SetupJob job = AwkwardJob();
  struct Case {
    std::string name, text, first_lines;
  } cases[] = {
      {"status", job.StatusScript(), "# wintrope-job-status\nexec </dev/null\nset -eu\nunit=" + job.unit + "\n"},
      {"start", job.StartCommand(), "# wintrope-job-start\nexec </dev/null\nset -eu\nunit=" + job.unit + "\n"},
      {"install", job.InstallScript(), "#!/bin/bash\nset -Eeuo pipefail\nwork=" + job.work + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.text, StartsWith(c.first_lines));
    EXPECT_THAT(c.text, Not(HasSubstr("# launcher values")));
  }
  EXPECT_THAT(job.StartCommand(), Not(HasSubstr("# install script\n")));
  EXPECT_THAT(job.StartCommand(), Not(HasSubstr("--collect")));
}

TEST(SetupJobScripts, TheInstallScriptTravelsInsideTheStartCommand) {
  SetupJob job = AwkwardJob();
  const std::string start = job.StartCommand();
  const std::string payload = Payload(start);
  EXPECT_EQ(base::Base64Decode(payload), job.InstallScript());
  // The server's own decoder, on the lines as they are written.
  test::TempDir dir;
  system::ProcessOptions decode{
      .program = "/bin/sh",
      .args = {"-c", "sed -n '/^base64 -d/,/^WINTROPE_INSTALL_SCRIPT$/p' | sed '1d;$d' | base64 -d"}};
  decode.stdin_bytes = start;
  system::ProcessResult decoded = MustRun(decode);
  EXPECT_EQ(decoded.exit_code, 0) << decoded.stderr_bytes;
  EXPECT_EQ(decoded.stdout_bytes, job.InstallScript());
  // One argument of sh -c, as the root runner sends it: Linux takes at most
  // 128 KiB in one.
  EXPECT_LT(ShellQuote(start).size(), 100u * 1024);
}

TEST(SetupJobScripts, TheInstallHeaderKeepsEveryValueAsItIs) {
  SetupJob job = AwkwardJob();
  const std::string script = job.InstallScript();
  const std::string header =
      script.substr(0, script.size() - (scripts::Install().size() - scripts::Install().find("# launcher values\n") -
                                        std::string_view("# launcher values\n").size()));
  EXPECT_THAT(header, HasSubstr("\nrepair=1\n"));
  system::ProcessOptions bash{
      .program = "/bin/bash",
      .args = {
          "-c",
          header + R"(printf '%s\0' "$work" "$owner" "$image" "$repair" "$launcher" "$launcher_platform" "$keep")"}};
  system::ProcessResult r = MustRun(bash);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_bytes;
  using namespace std::string_literals;
  EXPECT_EQ(r.stdout_bytes, job.work + "\0"s + job.owner + "\0"s + kRelease.reference + "\0"s + "1\0"s +
                                std::string(kAwkwardVersion) + "\0"s + "linux\0"s + "keep'it@sha256:b\0"s);
  SetupJob plain = NewSetupJob("server-1", "attempt-1", false, "1.0.0", "", kRelease);
  EXPECT_THAT(plain.InstallScript(), HasSubstr("\nrepair=0\nlauncher='1.0.0'\nlauncher_platform='linux'\nkeep=''\n"));
}

// shellcheck for the shell each script runs under (-s sh, since shellcheck
// lets pipefail pass for dash, which refuses it), and each shell's own parse.
TEST(SetupJobScripts, PassShellcheckAndTheirShellsParse) {
  SetupJob job = AwkwardJob();
  test::TempDir dir;
  struct Case {
    std::string name, text, dialect, shell;
  } cases[] = {
      {"job-status", job.StatusScript(), "sh", "/usr/bin/dash"},
      {"job-start", job.StartCommand(), "sh", "/usr/bin/dash"},
      {"install", job.InstallScript(), "bash", "/bin/bash"},
      {"install decoded", *base::Base64Decode(Payload(job.StartCommand())), "bash", "/bin/bash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write(c.name, c.text);
    // SC2016: the launcher's values hold "$" on purpose, in single quotes.
    system::ProcessResult check = MustRun({.program = "shellcheck", .args = {"-s", c.dialect, "-e", "SC2016", file}});
    EXPECT_EQ(check.exit_code, 0) << check.stdout_bytes << check.stderr_bytes;
    system::ProcessResult parse = MustRun({.program = c.shell, .args = {"-n", file}});
    EXPECT_EQ(parse.exit_code, 0) << parse.stderr_bytes;
  }
  // The check that keeps pipefail out of the sh scripts does catch it.
  const std::string bad = dir.Write("bad", "# wintrope-job-status\nset -eu -o pipefail\n");
  EXPECT_NE(MustRun({.program = "shellcheck", .args = {"-s", "sh", bad}}).exit_code, 0);
  EXPECT_NE(MustRun({.program = "/usr/bin/dash", .args = {bad}}).exit_code, 0);
}

// Runs each command as sshd would, under this machine's /bin/sh (dash), with
// a folder of tools first on PATH.
class LocalShell final : public Connection {
 public:
  explicit LocalShell(std::string tools) : tools_(std::move(tools)) {}
  base::Error Close() override { return {}; }
  base::Result<std::string> Run(const base::Context& ctx, std::string_view command,
                                std::string_view standard_input) override {
    system::ProcessOptions opts{.program = "/bin/sh", .args = {"-c", std::string(command)}};
    opts.env = std::vector<std::string>{"PATH=" + tools_ + ":/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    opts.stdin_bytes = std::string(standard_input);
    base::Result<system::ProcessResult> r = system::RunProcess(ctx, opts);
    if (!r) return base::Fail(r.error());
    if (r->exit_code != 0) return base::Fail(base::Error(std::make_shared<CommandExit>(r->exit_code)));
    return r->stdout_bytes;
  }
  base::Result<std::string> RunLasting(const base::Context& ctx, std::string_view command,
                                       std::string_view standard_input) override {
    return Run(ctx, command, standard_input);
  }

 private:
  std::string tools_;
};

// The status script through the root runner, on this machine's dash, with a
// systemctl that answers for the one unit it expects. The real systemd is
// the server tests'.
TEST(SetupJobStatus, ReadsTheUnitThePhaseAndTheLogsTail) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root runner runs commands directly only as root";
  test::TempDir dir;
  SetupJob job = NewSetupJob("server-1", "attempt-1", false, "1.0.0", "", kRelease);
  job.work = dir.Join("work");
  const std::string state = dir.Write("state", "activating\n");
  // Standard input is where a sudo password would be left: the script must
  // have closed it before anything runs.
  dir.Script("tools/systemctl",
             "if read -r line; then echo \"read $line\" >&2; exit 9; fi\n"
             "[ \"$*\" = 'show -p ActiveState --value " +
                 job.unit +
                 ".service' ] || exit 8\n"
                 "cat " +
                 state + "\n");
  LocalShell shell(dir.Join("tools"));
  base::Result<RootRunner> root = RootRun(base::Context::Background(), shell, "");
  ASSERT_TRUE(root) << root.error().Text();

  // No work folder yet: an empty phase and no log.
  base::Result<JobStatus> status = job.Status(*root);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->state, "activating");
  EXPECT_EQ(status->phase, "");
  EXPECT_EQ(status->log, "");

  std::string log;
  for (int i = 0; log.size() < 30000; ++i) log += "line " + std::to_string(i) + "\n";
  dir.Write("work/setup.log", log);
  dir.Write("work/phase", "download\n");
  status = job.Status(*root);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->phase, "download");
  EXPECT_EQ(status->log, log.substr(log.size() - 24000));

  // What stdin would carry through sudo -S.
  base::Result<std::string> piped =
      shell.Run(base::Context::Background(), "sh -c " + ShellQuote(job.StatusScript()), "the sudo password\n");
  ASSERT_TRUE(piped) << piped.error().Text();
  EXPECT_THAT(*piped, StartsWith("activating\ndownload\n"));

  // A failing command is the runner's error, unchanged.
  dir.Write("state", "");
  dir.Script("tools/systemctl", "echo 'System has not been booted with systemd' >&2; exit 1\n");
  status = job.Status(*root);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "remote command exited with status 1");
  EXPECT_EQ(base::As<SetupFailure>(status.error()), nullptr);
}

}  // namespace
}  // namespace wl::remotedeployment
