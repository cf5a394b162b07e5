/*
 * Carries out the setup steps by running Windows programs through the port and turning their
 * output and exit codes into results. PowerShell scripts go through RunPowerShell, which folds a
 * failed run into one error, while RunWsl hands the raw outcome to the WSL checks. Inspect only
 * reads the computer and stops at the first thing that blocks setup; the other methods change it
 * or start something. Paths are asked from the port on each call and not kept, so a Docker
 * installed in between is noticed.
 */
#include "launcher/windowssetup/system_host.h"

#include <chrono>
#include <utility>

#include "base/text.h"
#include "launcher/windowssetup/quoting.h"
#include "launcher/windowssetup/requirements.h"
#include "launcher/windowssetup/startup.h"
#include "system/process/process.h"

namespace wl::windowssetup {
namespace {

// Inspect shares these 10 seconds between PowerShell and its wsl.exe calls, while the 5 seconds
// below start anew for each wsl.exe call.
constexpr auto kInspectLimit = std::chrono::seconds(10);
constexpr auto kWslLimit = std::chrono::seconds(5);
constexpr std::string_view kScratchPrefix = "wintrope-docker-setup-";
// What an elevated installer exits with when Windows must restart first.
constexpr std::string_view kRestartWord = "restart";

// RunAs asks for elevation, and -Wait with -PassThru makes the exit code readable afterwards. Exit
// code 3010 means success with a restart pending, so the script prints the restart word and exits
// 0; any other non-zero code throws and reaches the caller as a failed run.
std::string InstallWslScript(bool update) {
  return std::string(
             "$ErrorActionPreference = 'Stop'; "
             "$wsl = Join-Path ([Environment]::GetFolderPath('System')) 'wsl.exe'; "
             "$p = Start-Process -FilePath $wsl -ArgumentList ") +
         (update ? "'--update'" : "'--install','--no-distribution'") +
         " -Verb RunAs -Wait -PassThru; "
         "if ($p.ExitCode -eq 3010) { 'restart'; exit 0 }; "
         "if ($p.ExitCode -ne 0) { throw ('Windows support installation failed (exit ' + $p.ExitCode + ').') }; "
         "'complete'";
}

constexpr std::string_view kOpenDockerScript =
    "$ErrorActionPreference = 'Stop'; Start-Process -FilePath $env:WINTROPE_SETUP_PATH";

// The path travels in the environment instead of being pasted into the script, so spaces, quotes
// or dollar signs in it need no PowerShell escaping. Scripts must read the same variable name as
// kScriptPathVariable.
std::string PathEntry(const std::string& path) { return std::string(kScriptPathVariable) + "=" + path; }

// The reason a run failed: its own error, or its exit status.
base::Error RunFailure(const HiddenRun& run) {
  // The run's own error comes first, since the exit code says little when the program did not run
  // to its end.
  if (run.error) return run.error;
  if (run.exit_code != 0) return base::Error(std::make_shared<system::ExitError>(run.exit_code, 0, false));
  return base::Error();
}

void Report(const Progress& progress, std::string_view text) {
  if (progress) progress(text);
}

}  // namespace

SystemSetupHost::SystemSetupHost(SetupPort& port, SystemSetupHostOptions options)
    : port_(port), options_(std::move(options)) {}

// Builds a full path, so the search path plays no part in which program runs.
base::Result<std::string> SystemSetupHost::SystemProgram(std::string_view relative) {
  auto folder = port_.SystemFolder();
  if (!folder) return base::Fail(folder.error());
  return *folder + "\\" + std::string(relative);
}

base::Result<std::string> SystemSetupHost::PowerShell() { return SystemProgram("WindowsPowerShell\\v1.0\\powershell.exe"); }

base::Result<std::string> SystemSetupHost::RunPowerShell(const base::Context& ctx, std::string_view script,
                                                         const std::vector<std::string>& extra_env) {
  auto program = PowerShell();
  if (!program) return base::Fail(program.error());
  // With -NonInteractive a prompt fails instead of waiting in a window nobody sees.
  HiddenRun run = port_.Run(ctx, *program, {"-NoProfile", "-NonInteractive", "-Command", std::string(script)},
                            extra_env);
  std::string output = WslOutput(run.output);
  if (base::Error e = RunFailure(run)) return base::Fail(base::WithText(e, e.Text() + ": " + output));
  return output;
}

WslRun SystemSetupHost::RunWsl(const base::Context& ctx, std::string_view argument) {
  auto program = SystemProgram("wsl.exe");
  // WslRun carries its own error, so a missing system folder is reported in the same form as a
  // failed run. A non-zero exit stays in exit_code and is left for the caller to judge.
  if (!program) return WslRun{.output = {}, .exit_code = -1, .error = program.error()};
  base::ScopedContext limited = base::WithTimeout(ctx, kWslLimit);
  HiddenRun run = port_.Run(limited.ctx(), *program, {std::string(argument)}, {});
  return WslRun{.output = WslOutput(run.output), .exit_code = run.exit_code, .error = run.error};
}

Inspection SystemSetupHost::Inspect(const base::Context& ctx) {
  base::ScopedContext limited = base::WithTimeout(ctx, kInspectLimit);
  Inspection out;
  auto answer = RunPowerShell(limited.ctx(), RequirementsScript());
  if (!answer) {
    out.error = base::Wrap(answer.error(), "check Windows requirements");
    return out;
  }
  auto info = ReadRequirements(*answer);
  if (!info) {
    out.error = info.error();
    return out;
  }
  out.info = std::move(*info);
  // Returns without an error: the unmet requirement is itself the answer, and wsl.exe is not
  // tried.
  if (!out.info.supported || !out.info.virtualization) return out;

  std::string version_output;
  auto present = CheckWSL([&](std::string_view argument) {
    WslRun run = RunWsl(limited.ctx(), argument);
    // CheckWSL returns only whether WSL is present, so the version text is kept aside here for the
    // update check.
    if (argument == "--version") version_output = run.output;
    return run;
  });
  if (!present) {
    out.error = present.error();
    return out;
  }
  // Absent WSL keeps this value; present WSL becomes update or ready by its version.
  out.info.wsl = kWslInstall;
  if (*present) {
    auto needs_update = WslNeedsUpdate(version_output);
    if (!needs_update) {
      out.error = needs_update.error();
      return out;
    }
    out.info.wsl = *needs_update ? kWslUpdate : kWslReady;
  }
  auto desktop = port_.DesktopExecutable();
  if (!desktop) {
    out.error = desktop.error();
    return out;
  }
  out.info.docker_installed = !desktop->empty();
  return out;
}

base::Result<bool> SystemSetupHost::InstallWSL(const base::Context& ctx, bool update) {
  auto output = RunPowerShell(ctx, InstallWslScript(update));
  if (!output) return base::Fail(output.error());
  // True means Windows must restart first; "complete" gives false. The comparison is exact, so
  // WslOutput has to drop the line break PowerShell prints.
  return *output == kRestartWord;
}

base::Error SystemSetupHost::InstallDocker(const base::Context& ctx, const Progress& progress) {
  auto desktop = port_.DesktopExecutable();
  if (!desktop) return desktop.error();
  // Docker is already there, so nothing is downloaded and only the path is refreshed.
  if (!desktop->empty()) {
    port_.EnrichPath();
    return base::Error();
  }
  auto address = DockerInstallerURL(port_.Architecture(), options_.download_server);
  if (!address) return address.error();
  auto client = InstallerClient(options_.http, *address);
  if (!client) return client.error();

  auto folder = port_.MakeScratchFolder(kScratchPrefix);
  if (!folder) return folder.error();
  auto file = port_.CreateExclusive(**folder, kInstallerFileName);
  if (!file) return file.error();
  base::Error downloaded = DownloadDockerInstaller(ctx, *client, *address, **file);
  // Closed before either result is looked at, so a failed download also releases the file, and its
  // error wins over a close error. Windows refuses to start a program that is still open for
  // writing.
  base::Error closed = (*file)->Close();
  if (downloaded) return downloaded;
  if (closed) return closed;
  const std::string installer = (*file)->path();

  Report(progress, "Checking Docker download…");
  auto answer = RunPowerShell(ctx, SignatureScript(), {PathEntry(installer)});
  if (!answer) return base::Wrap(answer.error(), "verify Docker installer");
  auto signature = ReadSignature(*answer);
  if (!signature) return signature.error();
  // This must stay ahead of the run below: the downloaded file is executed only after its
  // signature passes.
  if (!TrustedDockerSignature(*signature)) return UntrustedDownload();

  Report(progress, "Installing Docker…");
  HiddenRun run = port_.Run(ctx, installer, DockerInstallerArguments(), {});
  if (base::Error e = RunFailure(run)) {
    return base::WithText(e, "install Docker: " + e.Text() + ": " + std::string(base::TrimSpace(run.output)));
  }

  // Exit code 0 alone does not count as installed; the program must now be found as well.
  desktop = port_.DesktopExecutable();
  if (!desktop) return desktop.error();
  if (desktop->empty()) return base::New("Docker’s installer finished but Docker could not be found; try again");
  port_.EnrichPath();
  return base::Error();
}

base::Error SystemSetupHost::OpenDocker(const base::Context& ctx) {
  auto desktop = port_.DesktopExecutable();
  if (!desktop) return desktop.error();
  if (desktop->empty()) return base::New("Docker could not be found; continue setup to install it");
  // Start-Process does not wait here, so success means Docker was launched, not that it is ready.
  auto started = RunPowerShell(ctx, kOpenDockerScript, {PathEntry(*desktop)});
  return started ? base::Error() : started.error();
}

base::Error SystemSetupHost::Restart(const base::Context& ctx) {
  auto program = SystemProgram("shutdown.exe");
  if (!program) return program.error();
  // Zero delay restarts at once, so a resume entry has to be written before this call.
  HiddenRun run = port_.Run(ctx, *program, {"/r", "/t", "0"}, {});
  if (base::Error e = RunFailure(run)) {
    return base::WithText(e, "restart Windows: " + e.Text() + ": " + WslOutput(run.output));
  }
  return base::Error();
}

base::Error SystemSetupHost::SetResume(bool on) {
  auto program = port_.OwnProgram();
  if (!program) return program.error();
  // Removal comes before ResumeCommand, so a path too long for an entry cannot block it.
  if (!on) return SetSetupStartupValue(port_.Registry(), kRunOnceKey, kResumeValue, "", false);
  auto command = ResumeCommand(*program);
  if (!command) return command.error();
  return SetSetupStartupValue(port_.Registry(), kRunOnceKey, kResumeValue, *command, true);
}

base::Error SystemSetupHost::SetStartOnLogin(bool on) {
  auto desktop = port_.DesktopExecutable();
  if (!desktop) return desktop.error();
  if (on && desktop->empty()) return base::New("Docker could not be found for automatic startup");
  // The data is a command line, so a path with spaces must be escaped into one argument. When
  // turning off, the path may be empty because the data goes unused.
  return SetSetupStartupValue(port_.Registry(), kRunKey, kDockerValue, WindowsArgEscape(*desktop), on);
}

}  // namespace wl::windowssetup
