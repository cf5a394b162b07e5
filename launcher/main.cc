// The launcher's entry point: the --version answer, the log, the PATH
// refresh, the single-instance decision, the services and the window. The
// closing work is the destruction of what it built, in the reverse order of
// building (see run_log.h).
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "base/text.h"
#include "launcher/app.h"
#include "launcher/fatal_notice.h"
#include "launcher/deployment/deployment.h"
#include "launcher/launcherupdates/channels.h"
#include "launcher/launcherupdates/manifest_endpoint.h"
#include "launcher/logging/quieter.h"
#include "launcher/program_config.h"
#include "launcher/run_log.h"
#ifdef WL_LAUNCHER_TEST_DOOR
#include "launcher/test_door.h"
#endif
#include "system/syspath/syspath.h"
#include "common/formerrors/formerrors.h"
#include "shell/app.h"
#include "shell/dialog.h"
#include "shell/quit_signals.h"
#include "shell/updater/replacement.h"
#include "shell/updater/updater.h"
#include "system/desktop/instance.h"
#include "system/desktop/opener.h"
#include "shell/window.h"

namespace {

constexpr char kName[] = "Wintrope Launcher";
constexpr char kDescription[] = "Install and manage Wintrope on this computer";

// A fatal start-up error: its text through the standard log, status 1, no
// closing work.
[[noreturn]] void Fatal(const wl::base::Error& err) {
  wl::base::LogLine(wl::base::EscapeForLog(err.Text()));
  std::exit(1);
}

// The same for an error the user must act on before the launcher can start:
// without a window they would see nothing, so a small dialog says it too.
// Nothing is left to close, so a quit signal ends the dialog outright.
[[noreturn]] void FatalShown(const wl::base::Error& err, wl::shell::QuitSignals& quit_signals) {
  quit_signals.Release();
  wl::launcher::ReportFatal(err, [](const wl::launcher::FatalNotice& notice) {
    (void)wl::shell::ShowError({.title = kName,
                                .heading = notice.heading,
                                .message = notice.message,
                                .program_name = std::string(wl::deployment::Deployment::InstanceID())});
  });
  std::exit(1);
}

namespace program = wl::launcher::program_config;

// The launcher's own update configuration. A build that embeds neither the
// manifest address nor the key (a development build) runs with updates off;
// one that embeds a single one, or a bad one, does not start. Its manifests,
// releases and notes trust the build's further anchors too (the demo's CA).
wl::base::Result<wl::launcherupdates::bridge::Options> LauncherUpdates(const std::string& version,
                                                                       wl::launcherupdates::SelfUpdater* updater) {
  wl::launcherupdates::bridge::Options o{.updater = updater};
  if (program::kLauncherUpdateManifestUrl.empty() && program::kLauncherUpdatePublicKey.empty()) {
    o.config.current_version = version;
    return o;
  }
  auto config = wl::launcherupdates::ConfigFrom(program::kLauncherUpdateManifestUrl, program::kLauncherUpdatePublicKey,
                                                version);
  if (!config) return wl::base::Fail(config.error());
  o.config = std::move(*config);
  if (!program::kExtraTrustAnchors.empty()) {
    o.manifest_http = wl::launcherupdates::DefaultManifestClient();
    o.manifest_http->ca_pem = std::string(program::kExtraTrustAnchors);
    o.changelog_http = wl::base::http::Client{.timeout = std::chrono::seconds(30),
                                              .ca_pem = std::string(program::kExtraTrustAnchors)};
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::string v = std::string(program::kVersion) + "\n";
    std::fwrite(v.data(), 1, v.size(), stdout);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
#ifdef __linux__
  // The process holds SSH and sudo passwords: no core dump may keep them,
  // and no other process of the user's may read its memory.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Nor may a process it starts leave one: the web view's processes are
  // exec'd, so dumpable again, and the page holds the form's secrets. The
  // hard limit too, so that none can raise it again.
  const struct rlimit no_core = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
#endif
  wl::base::BoundAllocatorArenas();

  auto options = wl::deployment::DefaultOptions();
  if (!options) Fatal(options.error());
  // This build's own version: a second build of the program may be newer.
  options->launcher_version = std::string(program::kVersion);
  auto config = wl::base::ConfigFolder();
  if (!config) Fatal(config.error());
  auto home = wl::base::HomeFolder();
  if (!home) Fatal(home.error());
  const std::string settings_dir = wl::base::JoinPath(*config, "wintrope-launcher");
  const std::string data_dir = wl::base::JoinPath(*home, ".wintrope");
  const std::string version = options->launcher_version;
  const std::string instance_id(wl::deployment::Deployment::InstanceID());

  // Built first, destroyed last: the log file is closed after every other
  // step of the closing work has logged.
  wl::launcher::RunLog log(settings_dir);

  wl::syspath::Enrich();
  wl::base::Logf("launcher: started version={} data={}", version, wl::base::Quote(data_dir));

  // A replacement run of the self-updater (the staged new build) puts itself
  // in place of the installed program and ends here, before the
  // single-instance check: the old process it waits for still holds the lock.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<int> status = wl::shell::updater::HandleReplacement(args)) return *status;

  // From here a quit signal, at any moment, ends the run through the closing
  // work (once) rather than the process outright. While the instance is
  // being decided there is nothing to close: a process that waits for the
  // lock then ends at once, as a second one does.
  wl::shell::QuitSignals quit_signals;
  wl::base::ScopedContext deciding = wl::base::WithCancel(wl::base::Context::Background());
  std::optional<wl::shell::QuitSignals::Registration> quit_while_deciding(
      quit_signals.OnQuit(deciding.Canceller()));

  auto shell_log = wl::logging::WithoutCallFailures(wl::base::NewTextHandler(log.sink(), wl::base::Level::kInfo));

  // A second launcher hands its command line to the first and ends here,
  // before anything opens or writes a state file. The lock lies in the
  // settings folder, beside the state it guards.
  auto instance = wl::system::DecideInstance(
      {.dir = wl::system::InstanceDirFor(settings_dir),
       .args = std::move(args),
       .log = shell_log,
       .cancel = deciding.ctx()});
  if (!instance) FatalShown(instance.error(), quit_signals);
  if (instance->second()) std::_Exit(0);
  quit_while_deciding.reset();

  // From here on the run goes on until the window closes. Everything built
  // after this line is destroyed before it writes "launcher: stopped"; the
  // instance lock is held until after it.
  wl::launcher::StoppedLine stopped;

  auto local = wl::deployment::Open(std::move(*options));
  if (!local) FatalShown(local.error(), quit_signals);

  wl::shell::App app({.name = kName,
                  .description = kDescription,
                  .id = instance_id,
                  .log = shell_log,
                  .marshal = wl::formerrors::Marshal});
  // A quit signal, before the run too, ends it as closing the window does.
  wl::shell::QuitSignals::Registration quit_on_signal = quit_signals.OnQuit([&app] { app.Quit(); });
  // Once the run begins to end, a later start waits for the lock and runs
  // after this one, rather than handing its command line to a process that
  // is going away.
  wl::base::DoneRegistration stop_listening = app.context().OnDone([&instance] { instance->lock->StopListening(); });
  wl::system::XdgOpener opener({.log = shell_log});
  wl::shell::updater::Updater updater({.quit = [&app] { app.Quit(); }});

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

  auto updates = LauncherUpdates(version, &updater);
  if (!updates) Fatal(updates.error());

  auto services = wl::launcher::BuildServices(app, {.data_dir = data_dir,
                                                .settings_dir = settings_dir,
                                                .opener = &opener,
                                                .clipboard = &window.clipboard(),
                                                .local = local->get(),
                                                .marshal = wl::formerrors::Marshal,
                                                .updates = std::move(*updates)});
  if (!services) FatalShown(services.error(), quit_signals);

  // From here the services run threads of their own (the automatic update
  // check among them): a failure goes through the closing work like a normal
  // end, since exit() would destroy what those threads use under them.
  wl::base::Error failed;
#ifdef WL_LAUNCHER_TEST_DOOR
  auto front = wl::launcher::WithTestDoor(window, version);
  if (!front) failed = front.error();
  if (!failed) failed = app.Run(**front);
#else
  failed = app.Run(window);
#endif
  if (failed) wl::base::LogLine(wl::base::EscapeForLog(failed.Text()));

  // The closing work: what was built is destroyed in the reverse order of
  // building, so the terminal registry ends first and the log file last.
  std::fflush(stdout);
  return failed ? 1 : 0;
}
