// A Windows computer for tests on Linux: the setup host over a small state
// file that stands for the machine, so that the guided setup runs its real
// steps, across a restart of the launcher and of the "computer". Linked into
// test programs only (windowssetup_testing), never into the launcher.
//
// Every operation reads the file afresh and writes it back atomically under
// an exclusive lock on "<file>.lock", so a test program may change the
// machine (inject a failure, "restart" it) while a launcher of another
// process uses it. A restart is two steps: the host's Restart records the
// request; the test then calls Reboot, which does what Windows would (a new
// boot identity, a WSL installed before the restart now ready, Docker
// Desktop ended and, when its start-at-sign-in entry is there, started again,
// the run-once entry taken out and handed back so the test can start the
// launcher with it), and reopens the launcher.
//
// Thread-safe, also across processes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/windowssetup/host.h"

namespace wl::windowssetup {

// The names of the operations, as SimulatedMachine::failures and calls key
// them.
inline constexpr std::string_view kOpInspect = "Inspect";
inline constexpr std::string_view kOpInstallDocker = "InstallDocker";
inline constexpr std::string_view kOpInstallWSL = "InstallWSL";
inline constexpr std::string_view kOpOpenDocker = "OpenDocker";
inline constexpr std::string_view kOpRestart = "Restart";
inline constexpr std::string_view kOpSetResume = "SetResume";
inline constexpr std::string_view kOpSetStartOnLogin = "SetStartOnLogin";

// WSL installed, waiting for the restart that makes it usable.
inline constexpr std::string_view kWslReadyAfterRestart = "ready-after-restart";

// The machine, as the state file holds it (JSON, keys in this order).
struct SimulatedMachine {
  // "bootID": the running session's boot identity; Reboot gives a new one.
  // Empty: Inspect fails as Windows does when it reports no boot time.
  std::string boot_id = "2026-12-14T08:00:00.0000000Z";
  int boots = 0;                 // "boots": restarts so far
  bool supported = true;         // "supported"
  bool virtualization = true;    // "virtualization"
  // "wsl": kWslInstall, kWslUpdate, kWslReady or kWslReadyAfterRestart.
  std::string wsl = std::string(kWslInstall);
  // "wslInstallRestarts": whether InstallWSL needs a restart to finish (an
  // install, and an update alike).
  bool wsl_install_restarts = true;
  bool docker_installed = false;  // "dockerInstalled"
  // "dockerOpen": Docker Desktop runs: OpenDocker ran, or it started at
  // sign-in, since the last boot.
  bool docker_open = false;
  // "desktopSocket", "engineSocket": the link that running Docker Desktop
  // makes (the engine's socket where its context expects it) and what it
  // leads to; recorded by an OpenDocker with the hooks' sockets, so that a
  // restart takes the link away and a start at sign-in puts it back. ""
  // until then.
  std::string desktop_socket;
  std::string engine_socket;
  // "resume": the run-once entry's command line; "" when there is none.
  std::string resume;
  // "startOnLogin": the start-at-sign-in entry's command line; "" for none.
  std::string start_on_login;
  bool restart_requested = false;  // "restartRequested": Restart ran since the last boot
  // "failures": an operation's name to the error text it fails with, until
  // the entry is removed. Inspect's failure keeps what it learned before the
  // WSL probe (boot identity, support, virtualization).
  std::map<std::string, std::string> failures;
  // "holds": operations that, once entered (and counted), wait until their
  // name is taken out of this list or the caller's context ends, so that a
  // test can stop the launcher in the middle of a step.
  std::vector<std::string> holds;
  // "calls": an operation's name to how often it ran (failed runs too).
  std::map<std::string, int> calls;

  friend bool operator==(const SimulatedMachine&, const SimulatedMachine&) = default;
};

// The state file. Read fails with "read the simulated computer <path>:
// <reason>" for a file that is missing, no JSON, or holds a value of the
// wrong kind or an unknown WSL state.
base::Result<SimulatedMachine> ReadMachine(const std::string& path);
base::Error WriteMachine(const std::string& path, const SimulatedMachine& machine);

// Changes the machine in its file under the file's lock.
base::Error ChangeMachine(const std::string& path, const std::function<void(SimulatedMachine&)>& change);

// Changes the machine by a JSON merge patch of its file's form (RFC 7386:
// {"holds": ["InstallWSL"], "failures": {"Restart": null}}), under the
// file's lock; a patch that leaves no valid machine changes nothing.
base::Error PatchMachine(const std::string& path, std::string_view patch);

// The computer restarts: a new boot identity, WSL waiting for the restart
// becomes ready, Docker Desktop is closed (its socket link removed), and the
// run-once entry is taken out. Then the user signs in: with the
// start-at-sign-in entry there and Docker Desktop installed, Docker Desktop
// starts (its socket link made again). Returns the run-once entry's command
// line ("" when there was none).
base::Result<std::string> Reboot(const std::string& path);

struct SimulatedHostOptions {
  // The launcher's program, which the run-once entry names. Default a
  // per-user install's path.
  std::string program = "C:\\Users\\User\\AppData\\Local\\Programs\\Wintrope Launcher\\Wintrope Launcher.exe";
  // Docker Desktop's program, which the start-at-sign-in entry names.
  std::string docker_program = "C:\\Program Files\\Docker\\Docker\\Docker Desktop.exe";
  // Runs when InstallDocker installs Docker, before the machine says it is
  // installed; its error fails the install. Default none: the install is
  // only recorded.
  std::function<base::Error(const base::Context&)> install_docker;
  // Runs when OpenDocker starts Docker Desktop; its error fails the start.
  // Default none: the start is only recorded.
  std::function<base::Error(const base::Context&)> open_docker;
  // The link open_docker makes and its target, for the machine to record
  // (see SimulatedMachine::desktop_socket). Default none.
  std::string desktop_socket;
  std::string engine_socket;
};

class SimulatedHost final : public WindowsSetupHost {
 public:
  // A host over the state file at path, written with a fresh machine when
  // there is none; a damaged file is the read error.
  static base::Result<std::unique_ptr<SimulatedHost>> Open(std::string path, SimulatedHostOptions options = {});

  const std::string& path() const { return path_; }

  Inspection Inspect(const base::Context& ctx) override;
  base::Error InstallDocker(const base::Context& ctx, const Progress& progress) override;
  base::Result<bool> InstallWSL(const base::Context& ctx, bool update) override;
  base::Error OpenDocker(const base::Context& ctx) override;
  base::Error Restart(const base::Context& ctx) override;
  base::Error SetResume(bool on) override;
  base::Error SetStartOnLogin(bool on) override;

 private:
  SimulatedHost(std::string path, SimulatedHostOptions options) : path_(std::move(path)), options_(std::move(options)) {}

  // Counts the call, then fails with the injected failure or runs step on
  // the machine; the machine is written back whatever step does to it.
  // ctx (may be null) ends a hold early.
  base::Error Operate(std::string_view operation, const std::function<base::Error(SimulatedMachine&)>& step,
                      const base::Context* ctx = nullptr);
  // Waits while operation is held.
  base::Error Hold(std::string_view operation, const base::Context* ctx);

  const std::string path_;
  const SimulatedHostOptions options_;
};

}  // namespace wl::windowssetup
