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
#include "base/folders.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/app.h"
#include "launcher/buildconfig/buildconfig.h"
#include "launcher/deployment/deployment.h"
#include "launcher/logging/file.h"
#include "launcher/logging/quieter.h"
#include "system/syspath/syspath.h"
#include "common/formerrors/formerrors.h"
#include "common/logtime/logtime.h"
#include "shell/app.h"
#include "system/desktop/instance.h"
#include "system/desktop/opener.h"
#include "shell/window.h"

namespace {

constexpr char kName[] = "Wintrope Launcher";
constexpr char kDescription[] = "Install and manage Wintrope on this computer";

// A fatal start-up error: its text through the standard log, status 1, no
// closing work.
[[noreturn]] void Fatal(const wl::base::Error& err) {
  wl::base::LogLine(err.Text());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::string v = std::string(wl::buildconfig::kVersion) + "\n";
    std::fwrite(v.data(), 1, v.size(), stdout);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);

  auto options = wl::deployment::DefaultOptions();
  if (!options) Fatal(options.error());
  auto config = wl::base::ConfigFolder();
  if (!config) Fatal(config.error());
  auto home = wl::base::HomeFolder();
  if (!home) Fatal(home.error());
  const std::string settings_dir = wl::base::JoinPath(*config, "wintrope-launcher");
  const std::string data_dir = wl::base::JoinPath(*home, ".wintrope");
  const std::string version = options->launcher_version;
  const std::string instance_id(wl::deployment::Deployment::InstanceID());

  std::vector<std::function<void()>> closing;

  // The log file and standard error; without the file, standard error alone.
  std::unique_ptr<wl::logging::File> file;
  std::unique_ptr<wl::base::Writer> console_copy;
  wl::base::Writer* sink = &wl::base::StderrWriter();
  if (auto f = wl::logging::File::Open(data_dir)) {
    file = std::move(*f);
    console_copy = file->AlsoTo(wl::base::StderrWriter());
    sink = console_copy.get();
    closing.push_back([&file] { (void)file->Close(); });
  } else {
    wl::base::Logf("launcher: persistent logging unavailable: {}", f.error().Text());
  }
  auto stamped = wl::logtime::NewWriter(*sink);
  wl::base::SetLogOutput(stamped.get(), false);

  wl::syspath::Enrich();
  wl::base::Logf("launcher: started version={} data={}", version, wl::base::Quote(data_dir));
  closing.push_back([] { wl::base::LogLine("launcher: stopped"); });

  auto shell_log = wl::logging::WithoutCallFailures(wl::base::NewTextHandler(*sink, wl::base::Level::kInfo));

  // A second launcher hands its command line to the first and ends here,
  // before anything opens or writes a state file.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto instance = wl::system::DecideInstance(
      {.dir = wl::system::DefaultInstanceDir(instance_id), .args = std::move(args), .log = shell_log});
  if (!instance) Fatal(instance.error());
  if (instance->second()) std::_Exit(0);

  auto local = wl::deployment::Open(std::move(*options));
  if (!local) Fatal(local.error());

  wl::shell::App app({.name = kName,
                  .description = kDescription,
                  .id = instance_id,
                  .log = shell_log,
                  .marshal = wl::formerrors::Marshal});
  wl::system::XdgOpener opener({.log = shell_log});

  const wl::shell::Asset* icon = wl::shell::EmbeddedAssets().Find("/wintrope-logo.png");
  wl::shell::Window window({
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

  auto services = wl::launcher::BuildServices(app, {.data_dir = data_dir,
                                                .settings_dir = settings_dir,
                                                .opener = &opener,
                                                .clipboard = &window.clipboard(),
                                                .marshal = wl::formerrors::Marshal});
  if (!services) Fatal(services.error());
  closing.push_back([&services] { (*services)->Close(); });

  if (wl::base::Error err = app.Run(window)) Fatal(err);

  for (auto it = closing.rbegin(); it != closing.rend(); ++it) (*it)();
  std::fflush(stdout);
  return 0;
}
