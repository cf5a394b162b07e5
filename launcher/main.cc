// The launcher's entry point: the --version answer, the log, the PATH
// refresh, the single-instance decision, the services and the window, and
// the closing work in the reverse order of building.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/app.h"
#include "launcher/internal/buildconfig/buildconfig.h"
#include "launcher/internal/deployment/deployment.h"
#include "launcher/internal/logging/file.h"
#include "launcher/internal/logging/quieter.h"
#include "launcher/internal/syspath/syspath.h"
#include "platform/formerrors/formerrors.h"
#include "platform/logtime/logtime.h"
#include "shell/app.h"
#include "shell/instance.h"
#include "shell/opener.h"
#include "shell/window.h"

namespace {

constexpr char kName[] = "Wintrope Launcher";
constexpr char kDescription[] = "Install and manage Wintrope on this computer";

// A fatal start-up error: its text through the standard log, status 1, no
// closing work.
[[noreturn]] void Fatal(const base::Error& err) {
  base::LogLine(err.Text());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::string v = buildconfig::VersionText() + "\n";
    std::fwrite(v.data(), 1, v.size(), stdout);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);

  auto options = deployment::DefaultOptions();
  if (!options) Fatal(options.error());
  const std::string settings_dir = base::DirName(options->StatePath);
  const std::string data_dir = base::JoinPath(options->HostUser.Home, ".wintrope");
  const std::string version = options->LauncherVersion;
  const std::string instance_id(deployment::Deployment::InstanceID());

  std::vector<std::function<void()>> closing;

  // The log file and standard error; without the file, standard error alone.
  std::unique_ptr<logging::File> file;
  std::unique_ptr<base::Writer> console_copy;
  base::Writer* sink = &base::StderrWriter();
  if (auto f = logging::File::Open(data_dir)) {
    file = std::move(*f);
    console_copy = file->AlsoTo(base::StderrWriter());
    sink = console_copy.get();
    closing.push_back([&file] { (void)file->Close(); });
  } else {
    base::Logf("launcher: persistent logging unavailable: {}", f.error().Text());
  }
  auto stamped = logtime::Writer(*sink);
  base::SetLogOutput(stamped.get(), false);

  syspath::Enrich();
  base::Logf("launcher: started version={} data={}", version, base::Quote(data_dir));
  closing.push_back([] { base::LogLine("launcher: stopped"); });

  auto shell_log = logging::WithoutCallFailures(base::NewTextHandler(*sink, base::Level::kInfo));

  // A second launcher hands its command line to the first and ends here,
  // before anything opens or writes a state file.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto instance = shell::DecideInstance(
      {.dir = shell::DefaultInstanceDir(instance_id), .args = std::move(args), .log = shell_log});
  if (!instance) Fatal(instance.error());
  if (instance->second()) std::_Exit(0);

  auto local = deployment::Open(std::move(*options));
  if (!local) Fatal(local.error());

  shell::App app({.name = kName,
                  .description = kDescription,
                  .id = instance_id,
                  .log = shell_log,
                  .marshal = formerrors::Marshal});
  shell::XdgOpener opener({.log = shell_log});

  const shell::Asset* icon = shell::EmbeddedAssets().Find("/wintrope-logo.png");
  shell::Window window({
      .title = kName,
      .width = 520,
      .height = 640,
      .min_width = 440,
      .min_height = 480,
      .background = {246, 247, 249, 255},
      .start_path = "/",
      .program_name = instance_id,
      .application_name = kName,
      .icon_png = icon ? std::string(icon->bytes) : std::string(),
      .data_dir = settings_dir,
      .opener = &opener,
  });

  auto services = launcher::BuildServices(app, {.data_dir = data_dir,
                                                .settings_dir = settings_dir,
                                                .opener = &opener,
                                                .clipboard = &window.clipboard(),
                                                .marshal = formerrors::Marshal});
  if (!services) Fatal(services.error());
  closing.push_back([&services] { (*services)->Close(); });

  if (base::Error err = app.Run(window)) Fatal(err);

  for (auto it = closing.rbegin(); it != closing.rend(); ++it) (*it)();
  std::fflush(stdout);
  return 0;
}
