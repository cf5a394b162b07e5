// The setup host of a real Windows computer: PowerShell and wsl.exe read the
// computer, an elevated wsl.exe installs WSL, Docker Desktop's installer is
// downloaded from Docker's server, its Authenticode signature checked and run
// for the current user, shutdown.exe restarts Windows, and the Run and
// RunOnce values hold the sign-in entries. It reaches Windows only through a
// SetupPort, so it runs in tests against a port with recorded outputs.
//
// Thread-safe when its port is; it holds no state of its own.
#pragma once

#include <memory>
#include <string>

#include "base/http.h"
#include "launcher/windowssetup/host.h"
#include "launcher/windowssetup/installer.h"
#include "launcher/windowssetup/port.h"
#include "launcher/windowssetup/wsl.h"

namespace wl::windowssetup {

struct SystemSetupHostOptions {
  // The client the installer's download starts from (trust anchors,
  // connection and stall limits); the download sets its own time limit,
  // redirect rule and size cap. Default: a client that trusts the system's
  // store alone.
  base::http::Client http;
  // Docker's download server, "host" or "host:port". Default
  // kDockerDownloadServer.
  std::string download_server = std::string(kDockerDownloadServer);
};

class SystemSetupHost final : public WindowsSetupHost {
 public:
  // port must outlive the host.
  explicit SystemSetupHost(SetupPort& port, SystemSetupHostOptions options = {});

  Inspection Inspect(const base::Context& ctx) override;
  base::Error InstallDocker(const base::Context& ctx, const Progress& progress) override;
  base::Result<bool> InstallWSL(const base::Context& ctx, bool update) override;
  base::Error OpenDocker(const base::Context& ctx) override;
  base::Error Restart(const base::Context& ctx) override;
  base::Error SetResume(bool on) override;
  base::Error SetStartOnLogin(bool on) override;

  // Windows PowerShell in the system folder; the support report runs it too.
  base::Result<std::string> PowerShell();

 private:
  // The script's output read by WslOutput; a run that fails or exits
  // non-zero is "<reason>: <output>". extra_env reaches PowerShell's
  // environment.
  base::Result<std::string> RunPowerShell(const base::Context& ctx, std::string_view script,
                                          const std::vector<std::string>& extra_env = {});
  // wsl.exe with one argument, within 5 seconds.
  WslRun RunWsl(const base::Context& ctx, std::string_view argument);
  base::Result<std::string> SystemProgram(std::string_view relative);

  SetupPort& port_;
  const SystemSetupHostOptions options_;
};

#ifdef _WIN32
// The host over this computer's Windows.
std::unique_ptr<WindowsSetupHost> NewWindowsSetupHost();
#endif

}  // namespace wl::windowssetup
