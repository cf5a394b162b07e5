/*
 * Drives the simulated host through a whole setup, then through damage, injected failures,
 * concurrent callers, holds and patches. The tests work in temporary folders with state files of
 * their own, and several change such a file directly, as another process would, while a host is
 * using it. Error and Result read opposite ways in a condition: an Error is true when something
 * failed, a Result when it holds a value. So EXPECT_FALSE on the first and EXPECT_TRUE on the
 * second both mean success.
 */
#include "launcher/windowssetup/simulated_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher/windowssetup/simulated_desktop.h"
#include "testing/support/temp_dir.h"

namespace wl::windowssetup {
namespace {

const base::Context kBackground = base::Context::Background();

// A function that returns a value cannot use ASSERT, so a failed open is noted here and comes back
// as null; callers check for that before they use the host.
std::unique_ptr<SimulatedHost> OpenOrFail(const std::string& path, SimulatedHostOptions options = {}) {
  auto host = SimulatedHost::Open(path, std::move(options));
  EXPECT_TRUE(host) << host.error().Text();
  return host ? std::move(*host) : nullptr;
}

// Follows one machine through a full setup: WSL, a restart, Docker, then two more restarts. Each
// launcher gets a copy of the same options, and the hooks note their runs in installed and opened,
// which outlive the hosts.
TEST(SimulatedHost, TheMachineOutlivesTheLauncherAndChangesAtARestart) {
  test::TempDir temp;
  const std::string path = temp.Join("machine.json");
  std::vector<std::string> installed, opened;
  SimulatedHostOptions options;
  options.install_docker = [&](const base::Context&) {
    installed.push_back("docker");
    return base::Error();
  };
  options.open_docker = [&](const base::Context&) {
    opened.push_back("docker");
    return base::Error();
  };

  auto host = OpenOrFail(path, options);
  ASSERT_TRUE(host);
  Inspection first = host->Inspect(kBackground);
  ASSERT_FALSE(first.error) << first.error.Text();
  EXPECT_EQ(first.info, (WindowsSetupInfo{"2026-12-14T08:00:00.0000000Z", true, true, false, "install"}));
  EXPECT_FALSE(host->SetResume(true));
  auto restart = host->InstallWSL(kBackground, false);
  ASSERT_TRUE(restart);
  EXPECT_TRUE(*restart);
  EXPECT_FALSE(host->Restart(kBackground));

  // The launcher ends; a new one finds the same machine, still in the same
  // Windows session: WSL waits for the restart.
  host.reset();
  host = OpenOrFail(path, options);
  ASSERT_TRUE(host);
  Inspection same = host->Inspect(kBackground);
  // The file now says ready-after-restart, but Inspect reports that as install until a reboot, so
  // the two looks are equal.
  EXPECT_EQ(same.info, first.info);
  auto machine = ReadMachine(path);
  ASSERT_TRUE(machine);
  EXPECT_TRUE(machine->restart_requested);
  EXPECT_EQ(machine->resume,
            R"("C:\Users\User\AppData\Local\Programs\Wintrope Launcher\Wintrope Launcher.exe" --resume-setup)");

  // The computer restarts and runs the run-once entry.
  auto resume = Reboot(path);
  ASSERT_TRUE(resume) << resume.error().Text();
  // machine was read before the reboot, so it still holds the entry that Reboot has since taken
  // out.
  EXPECT_EQ(*resume, machine->resume);
  host = OpenOrFail(path, options);
  ASSERT_TRUE(host);
  Inspection after = host->Inspect(kBackground);
  // One boot later the identity reads 08:01 instead of 08:00.
  EXPECT_NE(after.info.boot_id, first.info.boot_id);
  EXPECT_EQ(after.info.wsl, "ready");
  EXPECT_EQ(ReadMachine(path)->resume, "") << "Windows removes the run-once entry as it runs it";

  std::vector<std::string> progress;
  EXPECT_FALSE(host->InstallDocker(kBackground, [&](std::string_view t) { progress.emplace_back(t); }));
  EXPECT_EQ(progress, (std::vector<std::string>{"Checking Docker download…", "Installing Docker…"}));
  // The second call finds Docker installed and returns before the hook, so installed keeps its one
  // entry. A null progress callback is allowed.
  EXPECT_FALSE(host->InstallDocker(kBackground, nullptr)) << "installed already";
  EXPECT_EQ(installed.size(), 1u);
  EXPECT_TRUE(host->Inspect(kBackground).info.docker_installed);
  EXPECT_FALSE(host->OpenDocker(kBackground));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_FALSE(host->SetStartOnLogin(true));
  EXPECT_FALSE(host->SetResume(false));

  machine = ReadMachine(path);
  ASSERT_TRUE(machine);
  EXPECT_TRUE(machine->docker_open);
  EXPECT_EQ(machine->start_on_login, R"("C:\Program Files\Docker\Docker\Docker Desktop.exe")");
  EXPECT_EQ(machine->resume, "");
  EXPECT_EQ(machine->boots, 1);
  // The counts live in the file, so they cover all three launchers: Inspect ran for first, same
  // and after, and once more for docker_installed.
  EXPECT_EQ(machine->calls, (std::map<std::string, int>{{"Inspect", 4}, {"InstallDocker", 2}, {"InstallWSL", 1},
                                                        {"OpenDocker", 1}, {"Restart", 1}, {"SetResume", 2},
                                                        {"SetStartOnLogin", 1}}));

  // A restart that did not happen keeps the boot identity; each one that
  // does gives a new one. Docker Desktop ends with the computer and starts
  // again at sign-in while its entry is there.
  EXPECT_EQ(host->Inspect(kBackground).info.boot_id, after.info.boot_id);
  // These options name no sockets, so Reboot changes only the state file here, and docker_open
  // shows what happened to Docker Desktop.
  ASSERT_TRUE(Reboot(path));
  EXPECT_NE(host->Inspect(kBackground).info.boot_id, after.info.boot_id);
  EXPECT_TRUE(ReadMachine(path)->docker_open);
  EXPECT_FALSE(host->SetStartOnLogin(false));
  ASSERT_TRUE(Reboot(path));
  EXPECT_FALSE(ReadMachine(path)->docker_open);
  EXPECT_EQ(opened.size(), 1u) << "only the launcher's OpenDocker runs the hook";
}

// Docker Desktop's engine after a restart, as the launcher's Docker client
// meets it: the socket link that opening it made is gone, unless Docker
// Desktop starts at sign-in, which makes it again.
TEST(SimulatedHost, ARestartEndsDockerDesktopUnlessItStartsAtSignIn) {
  for (bool at_sign_in : {false, true}) {
    SCOPED_TRACE(at_sign_in ? "starts at sign-in" : "no start at sign-in");
    test::TempDir temp;
    const std::string path = temp.Join("machine.json");
    // The client is only linked to, never run, and no engine.sock is ever created. The socket link
    // therefore leads nowhere, so the checks look at the link itself instead of following it.
    const SimulatedDesktop desktop{.home = temp.Join("home"), .client = "/bin/true", .engine_socket = temp.Join("engine.sock")};
    SimulatedHostOptions options;
    AttachSimulatedDesktop(options, desktop);
    ASSERT_FALSE(WriteMachine(path, SimulatedMachine{.wsl = std::string(kWslReady)}));
    auto host = OpenOrFail(path, options);
    ASSERT_TRUE(host);
    ASSERT_FALSE(host->InstallDocker(kBackground, nullptr));
    ASSERT_FALSE(host->OpenDocker(kBackground));
    ASSERT_FALSE(host->SetStartOnLogin(at_sign_in));
    const std::string link = DesktopSocket(desktop);
    EXPECT_EQ(std::filesystem::read_symlink(link), desktop.engine_socket);

    ASSERT_TRUE(Reboot(path));
    auto machine = ReadMachine(path);
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->docker_open, at_sign_in);
    if (at_sign_in) {
      EXPECT_EQ(std::filesystem::read_symlink(link), desktop.engine_socket);
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    }
    // Opened again by hand, a later restart ends it again.
    ASSERT_FALSE(host->OpenDocker(kBackground));
    // Clears the entry in the sign-in round too, so from here both rounds must end without a link.
    ASSERT_FALSE(host->SetStartOnLogin(false));
    ASSERT_TRUE(Reboot(path));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_FALSE(ReadMachine(path)->docker_open);
  }
}

// InstallWSL does what wsl.exe does for the flag it is given: an install
// where WSL is missing, an update where it is old; the other way round
// changes nothing or fails.
TEST(SimulatedHost, InstallingWslFollowsTheUpdateFlag) {
  // wsl, update and restarts are the input, error and after the outcome. Take {"update", true,
  // false, "", "ready"}: an old WSL with the flag set passes the early returns, needs no restart
  // and becomes ready at once. With the flag off, the same WSL returns early and stays update.
  struct Case {
    std::string wsl;
    bool update;
    bool restarts;
    std::string error;  // "": succeeds with restarts' answer
    std::string after;
  } cases[] = {
      {"install", false, true, "", "ready-after-restart"},
      {"install", false, false, "", "ready"},
      {"install", true, true, "Windows support installation failed (exit 1).", "install"},
      {"update", true, true, "", "ready-after-restart"},
      {"update", true, false, "", "ready"},
      {"update", false, false, "", "update"},
      {"ready", false, false, "", "ready"},
      {"ready", true, false, "", "ready"},
      {"ready-after-restart", false, true, "", "ready-after-restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wsl + (c.update ? " update" : " install") + (c.restarts ? ", restarts" : ""));
    test::TempDir temp;
    const std::string path = temp.Join("machine.json");
    ASSERT_FALSE(WriteMachine(path, SimulatedMachine{.wsl = c.wsl, .wsl_install_restarts = c.restarts}));
    auto host = OpenOrFail(path);
    ASSERT_TRUE(host);
    auto restart = host->InstallWSL(kBackground, c.update);
    if (c.error.empty()) {
      ASSERT_TRUE(restart) << restart.error().Text();
      // The answer follows the state left behind: true exactly when WSL still waits for a restart,
      // also when it was already waiting before the call.
      EXPECT_EQ(*restart, c.after == kWslReadyAfterRestart);
    } else {
      ASSERT_FALSE(restart);
      EXPECT_EQ(restart.error().Text(), c.error);
    }
    EXPECT_EQ(ReadMachine(path)->wsl, c.after);
  }
}

TEST(SimulatedHost, ADamagedStateFileIsAClearError) {
  struct Case {
    std::string content;
    std::string reason;  // the end of the error's text
  };
  // An empty reason matches any ending, so those rows check only the start of the text, where the
  // path stands, and leave the rest of the wording open.
  const std::vector<Case> cases = {
      {"", ""},
      {"{\"bootID\": \"2026", ""},
      {"[]", "the state is no object"},
      {R"({"supported": "yes"})", "cannot read supported: a text is not a boolean"},
      {R"({"wsl": "maybe"})", "unknown WSL state \"maybe\""},
      {R"({"calls": {"Inspect": "twice"}})", "cannot read calls.Inspect: a text is not a 64-bit integer"},
      {R"({"failures": {"Inspect": 3}})", ""},
  };
  for (const Case& c : cases) {
    test::TempDir temp;
    const std::string path = temp.Write("machine.json", c.content);
    // The file exists, so Open must report it and not write a fresh machine over it.
    auto host = SimulatedHost::Open(path);
    ASSERT_FALSE(host) << c.content;
    const std::string text = host.error().Text();
    EXPECT_TRUE(text.starts_with("read the simulated computer " + path + ": ")) << text;
    EXPECT_TRUE(text.ends_with(c.reason)) << text;
  }

  // Damaged while a launcher uses it: every operation says so.
  test::TempDir temp;
  const std::string path = temp.Join("machine.json");
  auto host = OpenOrFail(path);
  ASSERT_TRUE(host);
  // Replaces the file under the host, which keeps no copy of the machine and so meets the damage
  // at its next operation.
  temp.Write("machine.json", "not json");
  Inspection inspection = host->Inspect(kBackground);
  EXPECT_TRUE(inspection.error.Text().starts_with("read the simulated computer " + path + ": "))
      << inspection.error.Text();
  // After an error Inspect reads the file a second time to keep what is known; that read fails
  // too, so info stays as constructed.
  EXPECT_EQ(inspection.info, WindowsSetupInfo{});
  EXPECT_TRUE(host->SetResume(true).Text().starts_with("read the simulated computer "));
  EXPECT_FALSE(Reboot(path));
}

// Checks first that an injected error comes back word for word from each operation, then the
// errors that the machine and a hook give themselves. One state file serves the whole test, so
// each part begins with what the last one left.
TEST(SimulatedHost, InjectedFailuresComeBackAsGiven) {
  test::TempDir temp;
  const std::string path = temp.Join("machine.json");
  auto host = OpenOrFail(path);
  ASSERT_TRUE(host);
  const std::string kDeclined = "exit status 1: Start-Process : This operation was canceled by the user.";
  struct Case {
    std::string_view operation;
    std::function<base::Error()> call;
  };
  // The lambdas bring the operations' different results down to one Error, so a single loop can
  // try them. Their arguments do not decide the outcome, because a failure entry keeps the step
  // from running.
  const std::vector<Case> cases = {
      {kOpInspect, [&] { return host->Inspect(kBackground).error; }},
      {kOpInstallDocker, [&] { return host->InstallDocker(kBackground, nullptr); }},
      {kOpInstallWSL, [&] {
         auto r = host->InstallWSL(kBackground, false);
         return r ? base::Error() : r.error();
       }},
      {kOpOpenDocker, [&] { return host->OpenDocker(kBackground); }},
      {kOpRestart, [&] { return host->Restart(kBackground); }},
      {kOpSetResume, [&] { return host->SetResume(true); }},
      {kOpSetStartOnLogin, [&] { return host->SetStartOnLogin(false); }},
  };
  const SimulatedMachine before = *ReadMachine(path);
  for (const Case& c : cases) {
    ASSERT_FALSE(ChangeMachine(path, [&](SimulatedMachine& m) { m.failures[std::string(c.operation)] = kDeclined; }));
    EXPECT_EQ(c.call().Text(), kDeclined) << c.operation;
    EXPECT_EQ(c.call().Text(), kDeclined) << c.operation << ": until the test removes it";
  }
  SimulatedMachine after = *ReadMachine(path);
  // Both failed calls count, since Operate writes the machine back along with the error.
  for (const Case& c : cases) EXPECT_EQ(after.calls[std::string(c.operation)], 2) << c.operation;
  after.failures.clear();
  after.calls.clear();
  EXPECT_EQ(after, before) << "a failed operation changes nothing";

  // Inspect's failure keeps what the requirements told.
  ASSERT_FALSE(ChangeMachine(path, [&](SimulatedMachine& m) {
    // Assigning the map drops the seven entries left from the loop.
    m.failures = {{std::string(kOpInspect), "wsl --status failed (1): Error code: Wsl/Service/E_ACCESSDENIED"}};
  }));
  EXPECT_EQ(host->Inspect(kBackground).info, (WindowsSetupInfo{before.boot_id, true, true, false, ""}));

  // Without its failure an operation works again.
  ASSERT_FALSE(ChangeMachine(path, [](SimulatedMachine& m) { m.failures.clear(); }));
  // The failed calls left WSL at install, so this one does the work and asks for the restart.
  auto restart = host->InstallWSL(kBackground, false);
  ASSERT_TRUE(restart);
  EXPECT_TRUE(*restart);

  // The machine's own refusals.
  EXPECT_EQ(host->OpenDocker(kBackground).Text(), "Docker could not be found; continue setup to install it");
  EXPECT_EQ(host->SetStartOnLogin(true).Text(), "Docker could not be found for automatic startup");
  ASSERT_FALSE(ChangeMachine(path, [](SimulatedMachine& m) { m.boot_id.clear(); }));
  EXPECT_EQ(host->Inspect(kBackground).error.Text(), "Windows did not report when it started");

  // A hook's failure fails the operation and leaves Docker uninstalled.
  SimulatedHostOptions broken;
  broken.install_docker = [](const base::Context&) { return base::New("link the Docker client: permission denied"); };
  // The same file, still without a boot identity; among the operations only Inspect minds that.
  auto other = OpenOrFail(path, broken);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->InstallDocker(kBackground, nullptr).Text(), "link the Docker client: permission denied");
  EXPECT_FALSE(ReadMachine(path)->docker_installed);
}

// The threads share one host and one file. If two read the same machine and both wrote it back,
// one count would vanish, so exact totals show that the lock spans read, change and write.
TEST(SimulatedHost, ConcurrentCallersLoseNoChange) {
  test::TempDir temp;
  const std::string path = temp.Join("machine.json");
  auto host = OpenOrFail(path);
  ASSERT_TRUE(host);
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          EXPECT_FALSE(host->Inspect(kBackground).error);
        } else {
          EXPECT_FALSE(host->SetResume(i % 2 == 0));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto machine = ReadMachine(path);
  ASSERT_TRUE(machine) << machine.error().Text();
  // Threads 0 and 2 inspect, 1 and 3 set the entry: 4 / 2 * 25 makes 50 calls of each kind.
  EXPECT_EQ(machine->calls["Inspect"], kThreads / 2 * kRounds);
  EXPECT_EQ(machine->calls["SetResume"], kThreads / 2 * kRounds);
}


TEST(SimulatedHost, AHeldOperationWaitsUntilReleasedOrItsContextEnds) {
  test::TempDir temp;
  const std::string path = temp.Join("machine.json");
  auto host = OpenOrFail(path);
  ASSERT_TRUE(host);
  ASSERT_FALSE(ChangeMachine(path, [](SimulatedMachine& m) { m.holds = {std::string(kOpInstallWSL)}; }));

  base::Result<bool> restart = false;
  std::thread step([&] { restart = host->InstallWSL(kBackground, false); });
  // Entered and counted once, and nothing done yet, until the test lets go.
  for (;;) {
    // Reading takes no lock, so this can watch the file while the other thread waits. A count of 1
    // shows that the call has been entered; WSL must still be missing then.
    auto m = ReadMachine(path);
    ASSERT_TRUE(m) << m.error().Text();
    if (m->calls[std::string(kOpInstallWSL)] == 1) {
      EXPECT_EQ(m->wsl, kWslInstall);
      break;
    }
    std::this_thread::yield();
  }
  // Hold looks again about every 20 milliseconds, so the thread goes on soon after this.
  ASSERT_FALSE(ChangeMachine(path, [](SimulatedMachine& m) { m.holds.clear(); }));
  step.join();
  ASSERT_TRUE(restart) << restart.error().Text();
  EXPECT_TRUE(*restart);
  auto after = ReadMachine(path);
  ASSERT_TRUE(after);
  // Still 1: a held call is counted on entry and not again when it goes on.
  EXPECT_EQ(after->calls[std::string(kOpInstallWSL)], 1);
  EXPECT_EQ(after->wsl, kWslReadyAfterRestart);

  // A caller that gives up ends the hold with its context's error.
  ASSERT_FALSE(ChangeMachine(path, [](SimulatedMachine& m) { m.holds = {std::string(kOpOpenDocker)}; }));
  base::ScopedContext ended = base::WithCancel(kBackground);
  ended.Cancel();
  // Docker is not installed, so the step would refuse with its own text. Getting the cancellation
  // instead shows that the hold ended before the step was reached.
  EXPECT_TRUE(base::Is(host->OpenDocker(ended.ctx()), base::Canceled()));
}


TEST(SimulatedHost, APatchChangesTheMachineOnlyWhenItLeavesAValidOne) {
  test::TempDir temp;
  const std::string path = temp.Join("machine.json");
  ASSERT_TRUE(OpenOrFail(path));
  ASSERT_FALSE(PatchMachine(path, R"({"holds": ["InstallWSL"], "failures": {"Restart": "declined"}, "wsl": "ready"})"));
  auto m = ReadMachine(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->holds, std::vector<std::string>{"InstallWSL"});
  EXPECT_EQ(m->failures, (std::map<std::string, std::string>{{"Restart", "declined"}}));
  EXPECT_EQ(m->wsl, "ready");
  // null takes the key out of failures, while a list is replaced as a whole, so [] empties holds.
  ASSERT_FALSE(PatchMachine(path, R"({"failures": {"Restart": null}, "holds": []})"));
  m = ReadMachine(path);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->failures.empty());
  EXPECT_TRUE(m->holds.empty());

  const SimulatedMachine before = *m;
  // An unknown WSL state, a value of the wrong kind, text that does not parse, and a patch that is
  // no object and so would replace the whole document.
  for (const char* bad : {R"({"wsl": "maybe"})", R"({"supported": "yes"})", "not json", "[1]"}) {
    EXPECT_TRUE(PatchMachine(path, bad)) << bad;
    auto after = ReadMachine(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, before) << bad;
  }
}

}  // namespace
}  // namespace wl::windowssetup
