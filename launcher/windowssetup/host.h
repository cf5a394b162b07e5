// The guided setup's only door to Windows: what it asks of the computer
// (requirements, the Windows Subsystem for Linux, Docker Desktop, a restart
// and the two sign-in entries), in seven operations that name no path,
// registry key or program. The setup treats the boot identity as an opaque
// text it compares for equality, and passes host errors on as they are (or
// turns them into warnings), so another form of the host may word its errors
// as it likes.
//
// Forms: SystemSetupHost (system_host.h) over the Windows port
// (NewWindowsSetupHost, Windows only), and the simulated computer of the
// tests (simulated_host.h, linked into test programs only).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"

namespace wl::windowssetup {

// What the Windows Subsystem for Linux needs, as Inspect reports it.
inline constexpr std::string_view kWslInstall = "install";  // not present
inline constexpr std::string_view kWslUpdate = "update";    // older than 2.1.5
inline constexpr std::string_view kWslReady = "ready";

struct WindowsSetupInfo {
  // When the running Windows session started, in UTC, in .NET's round-trip
  // form ("2026-12-14T08:01:22.5000000Z"): a new value after every restart.
  std::string boot_id;
  // A workstation with Windows build 19045, or 22631 or later.
  bool supported = false;
  // A hypervisor runs, or every processor has virtualization on in firmware.
  bool virtualization = false;
  // Docker Desktop's program was found.
  bool docker_installed = false;
  // kWslInstall, kWslUpdate or kWslReady; empty when not examined (Windows
  // unsupported or virtualization off).
  std::string wsl;

  friend bool operator==(const WindowsSetupInfo&, const WindowsSetupInfo&) = default;
};

// Inspect's answer: on a failure, the fields learned before it come back
// beside the error (a boot identity learned before a failed WSL probe still
// tells whether a restart is pending).
struct Inspection {
  WindowsSetupInfo info;
  base::Error error;
};

// Receives the texts that describe the step under way ("Installing Docker…").
using Progress = std::function<void(std::string_view text)>;

// Every operation is thread-safe: the status presentation inspects the
// computer on its polls while a setup step runs.
class WindowsSetupHost {
 public:
  virtual ~WindowsSetupHost() = default;

  // The requirements, WSL's state and whether Docker Desktop is installed,
  // within 10 seconds.
  virtual Inspection Inspect(const base::Context& ctx) = 0;
  // Installs Docker Desktop for the current user unless it is there, and
  // makes its client findable on PATH.
  virtual base::Error InstallDocker(const base::Context& ctx, const Progress& progress) = 0;
  // Installs WSL (or updates it), elevated; true when Windows must restart
  // before WSL can be used.
  virtual base::Result<bool> InstallWSL(const base::Context& ctx, bool update) = 0;
  // Starts Docker Desktop, without waiting for its engine.
  virtual base::Error OpenDocker(const base::Context& ctx) = 0;
  // Restarts Windows now.
  virtual base::Error Restart(const base::Context& ctx) = 0;
  // Writes (on) or removes (off) the run-once entry that brings the launcher
  // back with "--resume-setup" after the user signs in again.
  virtual base::Error SetResume(bool on) = 0;
  // Writes (on) or removes (off) the entry that starts Docker Desktop when
  // the user signs in.
  virtual base::Error SetStartOnLogin(bool on) = 0;
};

}  // namespace wl::windowssetup
