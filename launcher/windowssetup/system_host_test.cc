/*
 * Drives the Windows setup host through a scripted port, so that its decisions can be checked
 * without starting a real program. FakePort answers each run from a function the test supplies and
 * records the call, while folders and files are real ones under a temporary directory. The
 * download tests add a local HTTPS server, so bytes travel from the server into a scratch folder,
 * through the signature check and on to the installer run. Tests set the port's answers before
 * they call the host, then compare the returned value or error text, the recorded runs and what is
 * left on disk.
 */
#include "launcher/windowssetup/system_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "launcher/windowssetup/requirements.h"
#include "launcher/windowssetup/startup.h"
#include "testing/support/https_fixture.h"
#include "testing/support/temp_dir.h"

namespace wl::windowssetup {
namespace {

// FakePort hands this out as the system folder, so the program paths below match only if the host
// builds them from it.
constexpr std::string_view kSystem = "C:\\Windows\\system32";
// Runs of PowerShell are recognised by this exact text, both in FakePort and in the tests; another
// spelling of the path would be treated as another program.
constexpr std::string_view kPowerShell = "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe";
constexpr std::string_view kWsl = "C:\\Windows\\system32\\wsl.exe";
constexpr std::string_view kDesktop = "C:\\Program Files\\Docker\\Docker\\Docker Desktop.exe";
// The same text as bootID in kReadyAnswer, since the inspection tests expect the boot time to be
// passed through unchanged.
constexpr std::string_view kBoot = "2026-12-14T08:01:22.5000000Z";

// Encodes text as little-endian UTF-16 behind a byte order mark, which is how the tests feed
// wsl.exe and shutdown.exe output to the host. For example "W" (0x0057) becomes the bytes FF FE 57
// 00.
std::string Utf16(std::u16string_view text) {
  std::string out("\xFF\xFE", 2);
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Passes every requirement, so an inspection given this answer goes on to ask wsl.exe. The cases
// that should stop earlier change one value, such as build 19044 or virtualization false.
const std::string kReadyAnswer =
    R"({"bootID":"2026-12-14T08:01:22.5000000Z","productType":1,"buildNumber":22631,"virtualization":true})";
const std::string kVersionCurrent = Utf16(u"WSL version: 2.3.26.0\r\nKernel version: 5.15.167.4-1\r\n");
const std::string kVersionOld = Utf16(u"WSL version: 2.0.14.0\r\nKernel version: 5.15.133.1-1\r\n");
// Paired with exit code 1, this must lead to "install" and not to an error, and no --status run
// may follow it.
const std::string kNotInstalled = Utf16(
    u"The Windows Subsystem for Linux is not installed. You can install by running 'wsl.exe --install'.\r\n"
    u"Error code: Wsl/WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED\r\n");
const std::string kStatusOk = Utf16(u"Default Distribution: Ubuntu\r\nDefault Version: 2\r\n");

// A copy of one run's inputs, kept after the host's own arguments are gone. Key returns a
// reference into args, so it needs at least one argument and is valid only as long as the RunCall.
struct RunCall {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<base::Clock::duration> limit;  // the context's time left at the start
  // PowerShell's script, or the program's first argument.
  const std::string& Key() const { return program == kPowerShell ? args.back() : args.front(); }
};

// Owns a directory on disk and deletes it with its contents when destroyed. The tests rely on this
// to tell whether the host let go of its folder.
class TestFolder final : public ScratchFolder {
 public:
  explicit TestFolder(std::string path) : path_(std::move(path)) {}
  ~TestFolder() override { std::filesystem::remove_all(path_); }
  const std::string& path() const override { return path_; }

 private:
  std::string path_;
};

// Owns a file descriptor, with -1 meaning that Close has already taken it.
class TestFile final : public OutputFile {
 public:
  TestFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TestFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& path() const override { return path_; }
  // Makes a single write call and reports how many bytes it took, so a short write comes back as a
  // smaller count without an error. A failed call reports 0 bytes.
  base::WriteResult Write(std::string_view bytes) override {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return {0, base::SystemError("write", errno)};
    return {static_cast<size_t>(n), {}};
  }
  base::Error Close() override {
    int fd = fd_;
    // Cleared before closing, so that the destructor does not close the number a second time, even
    // when close reports an error. By then the number could belong to another file.
    fd_ = -1;
    return ::close(fd) == 0 ? base::Error() : base::SystemError("close", errno);
  }

 private:
  std::string path_;
  int fd_;
};

// A strict port: every run is answered by the test's function, which fails
// the test for a run it did not expect; runs are recorded in order.
class FakePort final : public SetupPort {
 public:
  // Only a reference to the directory is kept, so the TempDir must outlive the port; the tests
  // declare it first.
  explicit FakePort(const test::TempDir& temp) : temp_(temp) {}

  base::Result<std::string> SystemFolder() override { return std::string(kSystem); }
  base::Result<std::string> OwnProgram() override { return own_program; }
  std::string Architecture() override { return architecture; }

  HiddenRun Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env) override {
    RunCall r{program, args, extra_env, std::nullopt};
    // Measured on entry, before the answer can use up time. A context without a deadline leaves
    // the limit empty.
    if (auto deadline = ctx.Deadline()) r.limit = *deadline - base::Clock::now();
    if (program == kPowerShell) {
      // Everything before the last argument must be exactly these options; the last argument is
      // the script itself.
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
                (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
      // Windows PowerShell 5.1 mangles double quotes on its command line.
      EXPECT_EQ(args.back().find('"'), std::string::npos) << args.back();
    }
    {
      // The lock covers only the recording. The answer is called without it, since an answer that
      // reached DesktopExecutable would otherwise lock the same mutex twice.
      std::lock_guard<std::mutex> g(mu_);
      runs.push_back(r);
    }
    // Tests that expect no run leave the function empty. ADD_FAILURE marks the test as failed but
    // does not leave the function, so an error result is still needed here.
    if (!answer) {
      ADD_FAILURE() << "unexpected run of " << program;
      return HiddenRun{"", -1, base::New("unexpected")};
    }
    return answer(r);
  }

  base::Result<std::unique_ptr<ScratchFolder>> MakeScratchFolder(std::string_view prefix) override {
    // Numbers the folders from 1, so the first with the prefix "wintrope-docker-setup-" ends in
    // "-1". A count still at 0 shows that no folder was asked for.
    std::string path = temp_.Join(std::string(prefix) + std::to_string(++folders));
    if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(base::SystemError("mkdir", errno));
    return std::make_unique<TestFolder>(path);
  }
  base::Result<std::unique_ptr<OutputFile>> CreateExclusive(const ScratchFolder& folder,
                                                            std::string_view name) override {
    std::string path = base::JoinPath(folder.path(), name);
    // O_EXCL makes an existing name an error instead of reusing the file. Mode 0600 is what the
    // signature answer later reads back with stat.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::SystemError("create " + path, errno));
    return std::make_unique<TestFile>(path, fd);
  }

  registry::Registry& Registry() override { return *reg; }
  base::Result<std::string> DesktopExecutable() override {
    std::lock_guard<std::mutex> g(mu_);
    ++desktop_lookups;
    // Takes answers off the front until one is left. With {"", kDesktop} the first look-up finds
    // nothing and every later one finds Docker. The list must not be empty, because front is read
    // in either case.
    if (desktop.size() > 1) {
      auto next = desktop.front();
      desktop.erase(desktop.begin());
      return next;
    }
    return desktop.front();
  }
  void EnrichPath() override { ++enriched; }

  // Decides the result of every run; tests may replace it between calls on the same host.
  std::function<HiddenRun(const RunCall&)> answer;
  std::vector<RunCall> runs;
  // Answers of the look-ups in order; the last one repeats.
  std::vector<base::Result<std::string>> desktop = {std::string()};
  int desktop_lookups = 0;
  base::Result<std::string> own_program = std::string("C:\\Program Files\\Wintrope Launcher\\Wintrope Launcher.exe");
  std::string architecture = "amd64";
  registry::MemoryRegistry memory;
  // A pointer, so that a test can swap in a different registry after the host has been built.
  registry::Registry* reg = &memory;
  int enriched = 0;
  int folders = 0;

 private:
  const test::TempDir& temp_;
  // Guards runs and desktop against calls to the port from several threads; the tests read them
  // after the host's call has returned.
  std::mutex mu_;
};

// The result of a program that started and ended. A nonzero code still leaves the error empty; a
// program that could not start is instead written as code -1 with an error.
HiddenRun Exited(std::string output, int code = 0) { return HiddenRun{std::move(output), code, {}}; }

// Inspect asks in a fixed order: the requirements script, wsl --version, wsl --status, then
// Docker's look-up. Each case answers part of that chain and states where it must stop and what is
// still reported.
TEST(SystemSetupHost, InspectReadsTheComputer) {
  const std::string kAccessDenied = Utf16(u"Error code: Wsl/Service/E_ACCESSDENIED\r\n");
  struct Case {
    std::string name;
    std::map<std::string, HiddenRun> answers;  // by the run's key: "requirements", "--version", "--status"
    base::Result<std::string> desktop;
    WindowsSetupInfo info;
    // Empty when no error is expected. A text ending in ": " is compared as a prefix, any other
    // text in full.
    std::string error;
    std::vector<std::string> runs;  // the keys, in order
  };
  // As the cases show, the flags after the boot time say whether Windows is supported, whether
  // virtualization is on and whether Docker was found; the last field is the state of Linux
  // support.
  const WindowsSetupInfo kReady{std::string(kBoot), true, true, true, "ready"};
  // Information gathered before a failure must survive it. When --status exits with 1, the boot
  // time and the first two flags are kept, the Linux state stays empty and Docker counts as not
  // found, although the look-up would have returned a path. When only the look-up fails, the state
  // "ready" is kept beside the error. An unsupported Windows or missing virtualization is a
  // finding, not an error: the error text is empty and wsl.exe is not run.
  const std::vector<Case> cases = {
      {"ready", {{"requirements", Exited(kReadyAnswer)}, {"--version", Exited(kVersionCurrent)},
                 {"--status", Exited(kStatusOk)}},
       std::string(kDesktop), kReady, "", {"requirements", "--version", "--status"}},
      {"wsl too old, no docker",
       {{"requirements", Exited(kReadyAnswer)}, {"--version", Exited(kVersionOld)}, {"--status", Exited(kStatusOk)}},
       std::string(), {std::string(kBoot), true, true, false, "update"}, "", {"requirements", "--version", "--status"}},
      {"wsl missing", {{"requirements", Exited(kReadyAnswer)}, {"--version", Exited(kNotInstalled, 1)}},
       std::string(), {std::string(kBoot), true, true, false, "install"}, "", {"requirements", "--version"}},
      {"windows unsupported: nothing more is examined",
       {{"requirements", Exited(R"({"bootID":"2026-12-14T08:01:22.5000000Z","productType":1,"buildNumber":19044,"virtualization":true})")}},
       std::string(kDesktop), {std::string(kBoot), false, true, false, ""}, "", {"requirements"}},
      {"virtualization off",
       {{"requirements", Exited(R"({"bootID":"2026-12-14T08:01:22.5000000Z","productType":1,"buildNumber":26100,"virtualization":false})")}},
       std::string(kDesktop), {std::string(kBoot), true, false, false, ""}, "", {"requirements"}},
      {"the script threw",
       {{"requirements", Exited("Windows did not report virtualization support.\r\n", 1)}}, std::string(), {},
       "check Windows requirements: exit status 1: Windows did not report virtualization support.", {"requirements"}},
      {"powershell could not start",
       {{"requirements", HiddenRun{"", -1, base::New("start powershell.exe: Access is denied.")}}}, std::string(), {},
       "check Windows requirements: start powershell.exe: Access is denied.: ", {"requirements"}},
      {"an answer in the user's language",
       {{"requirements", Exited("Der Vorgang wurde abgebrochen.\r\n")}}, std::string(), {},
       "read Windows requirements: ", {"requirements"}},
      {"the probe failed: the boot time is kept",
       {{"requirements", Exited(kReadyAnswer)}, {"--version", Exited(kVersionCurrent)},
        {"--status", Exited(kAccessDenied, 1)}},
       std::string(kDesktop), {std::string(kBoot), true, true, false, ""},
       "wsl --status failed (1): Error code: Wsl/Service/E_ACCESSDENIED", {"requirements", "--version", "--status"}},
      {"a version in an unexpected form",
       {{"requirements", Exited(kReadyAnswer)}, {"--version", Exited("WSL \x83o\x81[\x83W\x83\x87\x83\x93")},
        {"--status", Exited(kStatusOk)}},
       std::string(kDesktop), {std::string(kBoot), true, true, false, "install"},
       "Windows did not report its Linux support version", {"requirements", "--version", "--status"}},
      {"docker desktop look-up failed",
       {{"requirements", Exited(kReadyAnswer)}, {"--version", Exited(kVersionCurrent)},
        {"--status", Exited(kStatusOk)}},
       base::Fail("read registry value: error 5"), {std::string(kBoot), true, true, false, "ready"},
       "read registry value: error 5", {"requirements", "--version", "--status"}},
  };
  for (const Case& c : cases) {
    test::TempDir temp;
    FakePort port(temp);
    port.desktop = {c.desktop};
    port.answer = [&](const RunCall& r) {
      // The whole script would be PowerShell's key, so a short name stands in for it in the
      // tables.
      std::string key = r.program == kPowerShell ? "requirements" : r.Key();
      if (r.program == kPowerShell) {
        EXPECT_EQ(r.args.back(), RequirementsScript());
      }
      auto it = c.answers.find(key);
      // A run the case did not list fails the test by name, and the empty result lets the loop go
      // on to the remaining cases.
      if (it == c.answers.end()) {
        ADD_FAILURE() << c.name << ": unexpected run " << key;
        return HiddenRun{};
      }
      return it->second;
    };
    SystemSetupHost host(port);
    Inspection got = host.Inspect(base::Context::Background());
    EXPECT_EQ(got.info, c.info) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.error.Text().starts_with(c.error)) << c.name << ": " << got.error.Text();
    } else {
      EXPECT_EQ(got.error.Text(), c.error) << c.name;
    }
    std::vector<std::string> keys;
    for (const RunCall& r : port.runs) {
      keys.push_back(r.program == kPowerShell ? "requirements" : r.Key());
      // Any program other than PowerShell must be wsl.exe by its full path in the system folder,
      // not a bare name.
      if (r.program != kPowerShell) {
        EXPECT_EQ(r.program, kWsl) << c.name;
      }
      // The whole inspection has 10 seconds, each wsl.exe run 5 of them.
      ASSERT_TRUE(r.limit) << c.name;
      // An upper bound is enough: the time left has already shrunk a little when the run starts,
      // so it cannot be compared for equality.
      EXPECT_LE(*r.limit, r.program == kPowerShell ? std::chrono::seconds(10) : std::chrono::seconds(5)) << c.name;
    }
    // Comparing the whole list checks the order, the number of runs and the stopping point at
    // once.
    EXPECT_EQ(keys, c.runs) << c.name;
  }
}

// The script's output decides the result: "restart" means a restart is needed, "complete" means it
// is not. A nonzero exit becomes an error made of the exit status and the trimmed output.
TEST(SystemSetupHost, InstallWSLElevatedAndToldWhetherToRestart) {
  struct Case {
    bool update;
    HiddenRun run;
    // One string covers all three outcomes, so the success flag and the error can share a single
    // comparison.
    std::string want;  // "restart", "no restart" or the error's text
  };
  const std::vector<Case> cases = {
      {false, Exited("restart\r\n"), "restart"},
      {true, Exited("complete\r\n"), "no restart"},
      {false, Exited("complete\r\n"), "no restart"},
      // The user declined the elevation prompt.
      {false, Exited("Start-Process : This operation was canceled by the user.\r\n", 1),
       "exit status 1: Start-Process : This operation was canceled by the user."},
      {true, Exited("Windows support installation failed (exit 1603).\r\n", 1),
       "exit status 1: Windows support installation failed (exit 1603)."},
  };
  for (const Case& c : cases) {
    test::TempDir temp;
    FakePort port(temp);
    port.answer = [&](const RunCall&) { return c.run; };
    SystemSetupHost host(port);
    auto restart = host.InstallWSL(base::Context::Background(), c.update);
    std::string got = restart ? (*restart ? "restart" : "no restart") : restart.error().Text();
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(port.runs.size(), 1u);
    // The reference points into runs and stays valid because no further run is recorded in this
    // iteration.
    const std::string& script = port.runs[0].args.back();
    // The script must wait for the elevated process and keep its object, or it could not read that
    // process's exit code.
    EXPECT_NE(script.find("-Verb RunAs -Wait -PassThru"), std::string::npos) << script;
    // Installing leaves out a Linux distribution, and updating passes --update alone. The closing
    // quote and space in the pattern make sure that no further argument follows in the list.
    EXPECT_NE(script.find(c.update ? "-ArgumentList '--update' " : "-ArgumentList '--install','--no-distribution' "),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("-eq 3010"), std::string::npos) << script;
  }
}

// Serves the installer from a local HTTPS server and supplies answers for the two runs an
// installation makes.
class InstallDockerTest : public test::HttpsFixture {
 protected:
  // The processor's name is part of the path, so a host that reports amd64 must ask for this file
  // and no other.
  static constexpr std::string_view kInstallerPath = "/win/main/amd64/Docker Desktop Installer.exe";
  // Compared byte for byte with the downloaded file. The \x90 is not ASCII, so a text conversion
  // on the way would show.
  const std::string kBody = "MZ\x90 the installer";
  const std::string kValid = R"({"status":"Valid","publisher":"Docker Inc."})";

  void SetUp() override {
    // An ASSERT that fails in the base class leaves only that function. The macro also ends this
    // one, before server_ is used.
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    server_->Handle("GET", std::string(kInstallerPath), test::Reply(200, "application/octet-stream", kBody));
  }

  SystemSetupHostOptions Options() const {
    // Points the download at the local port, with a client that accepts the test server's
    // certificate.
    return {.http = TrustingClient(), .download_server = "127.0.0.1:" + std::to_string(server_->port())};
  }

  // Answers the signature check and the installer; checks the installer as
  // it stands when each runs.
  std::function<HiddenRun(const RunCall&)> Answers(std::string signature, HiddenRun installer) {
    // The strings are captured by value because the function outlives this call; the fixture
    // itself must outlive the port that holds the function.
    return [this, signature, installer](const RunCall& r) {
      if (r.program == kPowerShell) {
        EXPECT_EQ(r.args.back(), SignatureScript());
        EXPECT_EQ(r.env.size(), 1u);
        // The count check above does not stop the test, so an empty list must not be indexed here.
        std::string entry = r.env.empty() ? "" : r.env[0];
        EXPECT_TRUE(entry.starts_with(std::string(kScriptPathVariable) + "=")) << entry;
        // Everything after the first '=' is the path, so "NAME=/tmp/a=b" gives "/tmp/a=b". Without
        // any '=', npos + 1 wraps to 0 and the whole text is taken, which does not throw.
        checked = entry.substr(entry.find('=') + 1);
        // The download must be complete on disk by the time its signature is checked, not only
        // when the installer starts.
        auto content = base::ReadFile(checked);
        EXPECT_EQ(content.value_or(""), kBody);
        struct stat st{};
        EXPECT_EQ(::stat(checked.c_str(), &st), 0);
        // The mask drops the file type bits that stat reports beside the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        return Exited(signature);
      }
      // An installer run before the check would find this path still empty and fail, so the
      // comparison covers the order as well as the file.
      EXPECT_EQ(r.program, checked) << "the installer run is the one checked";
      EXPECT_EQ(r.args, DockerInstallerArguments());
      return installer;
    };
  }

  // The path given to the signature check. It is empty until that run has happened.
  std::string checked;
};

// The full path to success: look up, download, check, install, look up again, then make Docker
// findable.
TEST_F(InstallDockerTest, DownloadsChecksAndRunsTheInstaller) {
  test::TempDir temp;
  FakePort port(temp);
  // Nothing is found before the installation; the second look-up confirms that the installer did
  // its work.
  port.desktop = {std::string(), std::string(kDesktop)};
  port.answer = Answers(kValid, Exited("Installation succeeded\r\n"));
  SystemSetupHost host(port, Options());
  std::vector<std::string> progress;
  base::Error e = host.InstallDocker(base::Context::Background(), [&](std::string_view t) { progress.emplace_back(t); });
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(progress, (std::vector<std::string>{"Checking Docker download…", "Installing Docker…"}));
  EXPECT_EQ(port.runs.size(), 2u);
  EXPECT_EQ(base::DirName(checked), temp.Join("wintrope-docker-setup-1"));
  EXPECT_EQ(checked, temp.Join("wintrope-docker-setup-1/Docker Desktop Installer.exe"));
  // The folder lives only as long as the host needs it, so nothing may remain once InstallDocker
  // has returned.
  EXPECT_TRUE(test::FolderNames(temp.path()).empty()) << "the download's folder is removed";
  EXPECT_EQ(port.enriched, 1);
}

// No answer is set, so any run would fail the test. A null progress function must be accepted too.
TEST_F(InstallDockerTest, AnInstalledDockerIsOnlyMadeFindable) {
  test::TempDir temp;
  FakePort port(temp);
  port.desktop = {std::string(kDesktop)};
  SystemSetupHost host(port, Options());
  EXPECT_FALSE(host.InstallDocker(base::Context::Background(), nullptr));
  EXPECT_TRUE(port.runs.empty());
  EXPECT_EQ(port.folders, 0);
  EXPECT_EQ(port.enriched, 1);
}

// The number of runs shows how far each failure got: 0 before the signature check, 1 when the
// check refuses the file, 2 once the installer has run.
TEST_F(InstallDockerTest, EachFailureStopsBeforeTheNextStep) {
  server_->Handle("GET", "/win/main/arm64/Docker Desktop Installer.exe", test::Reply(404, "text/plain", "gone"));
  const std::string kUnverified = "the Docker download could not be verified; download it again";
  struct Case {
    std::string name;
    std::string architecture;
    std::string signature;
    HiddenRun installer;
    std::vector<base::Result<std::string>> desktop;
    std::string error;  // a prefix when it ends in ": "
    size_t runs;
  };
  // Both parts of the signature answer must hold: "Valid" with another publisher is refused, and
  // so is the right publisher with "HashMismatch". An installer that exits with 0 is not believed
  // on its own either; when the look-up still finds nothing, the installation counts as failed.
  const std::vector<Case> cases = {
      {"another publisher", "amd64", R"({"status":"Valid","publisher":"Dockr Inc"})", {}, {std::string()}, kUnverified,
       1},
      {"a broken signature", "amd64", R"({"status":"HashMismatch","publisher":"Docker Inc"})", {}, {std::string()},
       kUnverified, 1},
      {"no signature", "amd64", R"({"status":"NotSigned","publisher":""})", {}, {std::string()}, kUnverified, 1},
      {"the check answered in words", "amd64", "Zugriff verweigert", {}, {std::string()}, "", 1},
      {"the installer failed", "amd64", kValid, Exited("  Installation failed: component error\r\n", 1),
       {std::string()}, "install Docker: exit status 1: Installation failed: component error", 2},
      {"nothing found after installing", "amd64", kValid, Exited(""), {std::string()},
       "Docker’s installer finished but Docker could not be found; try again", 2},
      {"an unsupported processor", "386", kValid, {}, {std::string()},
       "Docker installation is not supported on this processor", 0},
      {"the download is missing", "arm64", kValid, {}, {std::string()},
       "Docker download returned 404 Not Found; check your connection and try again", 0},
      {"the look-up failed", "amd64", kValid, {}, {base::Fail("read registry value: error 5")},
       "read registry value: error 5", 0},
  };
  for (const Case& c : cases) {
    test::TempDir temp;
    FakePort port(temp);
    port.architecture = c.architecture;
    port.desktop = c.desktop;
    port.answer = Answers(c.signature, c.installer);
    SystemSetupHost host(port, Options());
    base::Error e = host.InstallDocker(base::Context::Background(), nullptr);
    ASSERT_TRUE(e) << c.name;
    // An empty expectation accepts any error that has a text, as for an answer that is not JSON.
    // Otherwise the whole text must match.
    if (c.error.empty()) {
      EXPECT_FALSE(e.Text().empty()) << c.name;
    } else {
      EXPECT_EQ(e.Text(), c.error) << c.name;
    }
    EXPECT_EQ(port.runs.size(), c.runs) << c.name;
    EXPECT_TRUE(test::FolderNames(temp.path()).empty()) << c.name << ": the download's folder is removed";
    // The path is extended only after success, so a failed attempt leaves it alone.
    EXPECT_EQ(port.enriched, 0) << c.name;
  }
  // The check itself failed.
  test::TempDir temp;
  FakePort port(temp);
  // A check that could not be carried out is reported with its own output, not as a download that
  // failed verification.
  port.answer = [](const RunCall&) { return Exited("Get-AuthenticodeSignature : file in use", 1); };
  SystemSetupHost host(port, Options());
  EXPECT_EQ(host.InstallDocker(base::Context::Background(), nullptr).Text(),
            "verify Docker installer: exit status 1: Get-AuthenticodeSignature : file in use");
}

// The program's path travels in an environment variable, so the script stays constant and the
// spaces in the path need no quoting.
TEST(SystemSetupHost, OpenDockerStartsItsProgram) {
  test::TempDir temp;
  FakePort port(temp);
  port.desktop = {std::string(kDesktop)};
  port.answer = [](const RunCall&) { return Exited(""); };
  SystemSetupHost host(port);
  EXPECT_FALSE(host.OpenDocker(base::Context::Background()));
  ASSERT_EQ(port.runs.size(), 1u);
  EXPECT_EQ(port.runs[0].args.back(), "$ErrorActionPreference = 'Stop'; Start-Process -FilePath $env:WINTROPE_SETUP_PATH");
  EXPECT_EQ(port.runs[0].env, (std::vector<std::string>{"WINTROPE_SETUP_PATH=" + std::string(kDesktop)}));

  port.answer = [](const RunCall&) { return Exited("Start-Process : The system cannot find the file specified.", 1); };
  EXPECT_EQ(host.OpenDocker(base::Context::Background()).Text(),
            "exit status 1: Start-Process : The system cannot find the file specified.");

  // Without a program to start, the host must fail before it runs anything; the count below stays
  // at 2 from the two earlier calls.
  port.desktop = {std::string()};
  EXPECT_EQ(host.OpenDocker(base::Context::Background()).Text(),
            "Docker could not be found; continue setup to install it");
  EXPECT_EQ(port.runs.size(), 2u);
}

// Asks for a restart (/r) without delay (/t 0). A refusal must carry shutdown.exe's own message,
// decoded from UTF-16 and trimmed.
TEST(SystemSetupHost, RestartRunsShutdown) {
  test::TempDir temp;
  FakePort port(temp);
  port.answer = [](const RunCall&) { return Exited(""); };
  SystemSetupHost host(port);
  EXPECT_FALSE(host.Restart(base::Context::Background()));
  ASSERT_EQ(port.runs.size(), 1u);
  EXPECT_EQ(port.runs[0].program, "C:\\Windows\\system32\\shutdown.exe");
  EXPECT_EQ(port.runs[0].args, (std::vector<std::string>{"/r", "/t", "0"}));

  port.answer = [](const RunCall&) {
    return Exited(Utf16(u"A system shutdown has already been scheduled.(1190)\r\n"), 1190);
  };
  EXPECT_EQ(host.Restart(base::Context::Background()).Text(),
            "restart Windows: exit status 1190: A system shutdown has already been scheduled.(1190)");
}

// Follows two entries in the current user's registry: one that resumes setup after a restart and
// one that starts Docker at sign-in. Each is written, read back and removed.
TEST(SystemSetupHost, SignInEntries) {
  test::TempDir temp;
  FakePort port(temp);
  SystemSetupHost host(port);
  // Reads the stored text straight from the in-memory registry, with "(none)" for a missing value.
  auto value = [&](std::string_view key, std::string_view name) {
    auto v = port.memory.Query(registry::Root::kCurrentUser, std::string(key), std::string(name));
    return v ? v->data : "(none)";
  };

  EXPECT_FALSE(host.SetResume(false)) << "removing what is not there";
  EXPECT_FALSE(host.SetResume(true));
  EXPECT_EQ(value(kRunOnceKey, kResumeValue),
            R"("C:\Program Files\Wintrope Launcher\Wintrope Launcher.exe" --resume-setup)");
  EXPECT_FALSE(host.SetResume(false));
  EXPECT_EQ(value(kRunOnceKey, kResumeValue), "(none)");

  // The path alone is 3 + 300 + 13 = 316 characters, before the quotes and the flag are added. The
  // host must refuse it and write nothing.
  port.own_program = "C:\\" + std::string(300, 'x') + "\\launcher.exe";
  EXPECT_EQ(host.SetResume(true).Text(),
            "the Launcher path is too long to resume setup after a restart; install Launcher in its default location");
  EXPECT_EQ(value(kRunOnceKey, kResumeValue), "(none)");
  EXPECT_FALSE(host.SetResume(false)) << "a long path can still be removed";
  // Failing to find the launcher's own program is passed on with its text unchanged.
  port.own_program = base::Fail("find the launcher's program: access denied");
  EXPECT_EQ(host.SetResume(true).Text(), "find the launcher's program: access denied");

  EXPECT_EQ(host.SetStartOnLogin(true).Text(), "Docker could not be found for automatic startup");
  // Removing the entry must work even when Docker cannot be found, or an entry left after an
  // uninstall could not be cleared.
  EXPECT_FALSE(host.SetStartOnLogin(false));
  port.desktop = {std::string(kDesktop)};
  EXPECT_FALSE(host.SetStartOnLogin(true));
  EXPECT_EQ(value(kRunKey, kDockerValue), R"("C:\Program Files\Docker\Docker\Docker Desktop.exe")");
  EXPECT_FALSE(host.SetStartOnLogin(false));
  EXPECT_EQ(value(kRunKey, kDockerValue), "(none)");

  // A registry that refuses the write.
  port.reg = &registry::System();
  // The host was built before the swap, so this also shows that it asks the port for the registry
  // when it needs it.
  EXPECT_EQ(host.SetStartOnLogin(true).Text(), "the registry is not available on this system");
}

}  // namespace
}  // namespace wl::windowssetup
