// The test host: the launcher's own wiring behind the loopback test door
// instead of the window, so that a browser driven by tests reaches the real
// services. Never installed.
//
//   uihost --data DIR --settings DIR [local deployment flags]
//       Serves until SIGTERM, SIGINT or the end of standard input, then runs
//       the closing work. Prints one line {"url":...,"token":...} on standard
//       output once the door listens; the token goes in X-Wintrope-Bridge.
//   uihost --window --data DIR --settings DIR [--assets DIR]
//       Shows the real window instead (for the window tests under Xvfb); with
//       --assets it serves that folder's files instead of the embedded ones.
//   uihost --print-bridge-types
//       Prints the page's declarations of the bound methods (without Demo).
//
// The local deployment starts from the launcher's defaults, with its
// settings record in the settings folder; the flags point it elsewhere:
//   --state FILE             the settings record
//   --release-url URL        the release service's manifest folder
//   --release-key KEY        the release key (standard base64)
//   --image-repository REPO  the server image's repository
//   --release-ca FILE        one more trust anchor for release requests
//   --minimum-engine N       the oldest Docker engine major version accepted
//   --docker-path DIRS       where the Docker client is looked for (a PATH)
//   --simulated-windows FILE the host user is a Windows one and the guided
//                            setup runs on the simulated computer of FILE
//                            (made when missing), whose Docker Desktop is the
//                            Docker client on this process's PATH and the
//                            engine at --simulated-engine (default
//                            /var/run/docker.sock), in $HOME/.docker
//   --resume-setup           ignored, as by the launcher: the argument of
//                            the run-once entry that brings it back after a
//                            restart of the computer
//
// The launcher's own updates are off unless
//   --launcher-release FILE  the stand-in self-updater offers the release of
//                            FILE ({"version","name","notes"}); its download
//                            waits for StandInUpdater.FinishDownload and a
//                            restart is printed as {"restart":true}
//   --launcher-version V     the launcher's own version (default the build's)
//
// The cloud accounts reach their providers' public APIs; for the providers'
// fakes on loopback:
//   --hetzner-api URL        the Hetzner API root
//   --digitalocean-api URL   the DigitalOcean API root
//   --cloud-ca FILE          one more trust anchor for the providers' requests
//   --ssh-redirect FROM=TO   an SSH dial of the endpoint FROM (address:port)
//                            connects to TO instead, the host key judged for
//                            FROM: a created server reached at the server
//                            test host's relay
//
// Besides the launcher's services it binds "Demo", a service for the tests
// alone: a long call that reports how its context ended, a field-error
// failure, what the clipboard holds, and a report line from a test page.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "base/text.h"
#include "launcher/app.h"
#include "launcher/deployment/deployment.h"
#include "launcher/docker/discover.h"
#include "launcher/windowssetup/simulated_desktop.h"
#include "launcher/windowssetup/simulated_host.h"
#include "launcher/headlessreleases/client.h"
#include "launcher/logging/quieter.h"
#include "launcher/run_log.h"
#include "launcher/uihost/standin_updater.h"
#include "common/formerrors/formerrors.h"
#include "shell/http_door.h"
#include "shell/window.h"
#include "shell/quit_signals.h"
#include "shell/typescript.h"

namespace {

// How the last Demo.Sleep went.
struct LastSleep {
  bool started = false;
  bool done = false;
  std::string ended;
  int64_t elapsed_ms = 0;
};

struct SleepRecord {
  std::mutex mu;
  LastSleep last;
};

}  // namespace

template <>
struct wl::shell::Record<LastSleep> {
  static constexpr std::string_view kName = "LastSleep";
  static constexpr auto kKeys = std::tuple(Key("started", &LastSleep::started), Key("done", &LastSleep::done),
                                           Key("ended", &LastSleep::ended), Key("elapsedMs", &LastSleep::elapsed_ms));
};

namespace {

wl::shell::Service DemoService(wl::shell::App& app, wl::system::MemoryClipboard* clipboard, SleepRecord& sleep) {
  wl::shell::Service s("Demo");
  s.Add("Sleep", {"ms"}, [&sleep](const wl::base::Context& ctx, int64_t ms) -> wl::base::Error {
    {
      std::lock_guard lock(sleep.mu);
      sleep.last = LastSleep{.started = true};
    }
    auto t0 = std::chrono::steady_clock::now();
    wl::base::Error err = ctx.SleepFor(std::chrono::milliseconds(ms));
    std::lock_guard lock(sleep.mu);
    sleep.last.done = true;
    sleep.last.ended = err.Text();
    sleep.last.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return err;
  });
  s.Add("LastSleep", [&sleep]() {
    std::lock_guard lock(sleep.mu);
    return sleep.last;
  });
  s.Add("Invalid", {"field", "message"}, [](std::string field, std::string message) -> wl::base::Error {
    return wl::base::Wrap(wl::formerrors::ForField(std::move(field), std::move(message)), "check the form");
  });
  s.Add("Clipboard", [clipboard]() { return clipboard ? clipboard->Text() : std::string(); });
  s.Add("Report", {"text"}, [](std::string text) {
    std::string line = wl::base::Dump(wl::base::Json{{"report", text}}) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  s.Add("Emit", {"name", "data"}, [&app](std::string name, wl::base::Json data) { app.events().Emit(std::move(name), std::move(data)); });
  s.WithMarshaller(wl::formerrors::Marshal);
  return s;
}

}  // namespace

// The files of a folder, as the shell's asset table.
struct Folder {
  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
  std::vector<wl::shell::Asset> table;
};

bool LoadFolder(const std::string& dir, Folder& out) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    auto bytes = wl::base::ReadFile(e.path().string());
    if (!bytes) return false;
    out.files.emplace_back("/" + std::filesystem::relative(e.path(), dir).string(), std::move(*bytes));
  }
  for (const auto& [path, bytes] : out.files) out.table.push_back({path, bytes});
  return !ec;
}

constexpr std::string_view kUsage =
    "usage: uihost [--window [--assets DIR]] --data DIR --settings DIR [--state FILE] [--release-url URL]\n"
    "              [--release-key KEY] [--image-repository REPO] [--release-ca FILE] [--minimum-engine N]\n"
    "              [--docker-path DIRS] [--simulated-windows FILE [--simulated-engine SOCKET]] [--resume-setup]\n"
    "              [--launcher-release FILE [--launcher-version V]]\n"
    "              [--hetzner-api URL] [--digitalocean-api URL] [--cloud-ca FILE] [--ssh-redirect FROM=TO]\n"
    "       uihost --print-bridge-types\n";

// Ends the run at the end of standard input. Its thread cannot be woken, so
// it outlives the watcher and the application: it reaches the application
// through a link that destroying the watcher cuts.
class InputWatcher {
 public:
  explicit InputWatcher(wl::shell::App& app) : link_(std::make_shared<Link>()) {
    link_->app = &app;
    std::thread([link = link_] {
      char buf[256];
      while (::read(0, buf, sizeof(buf)) > 0) {
      }
      link->Quit();
    }).detach();
  }
  ~InputWatcher() {
    std::lock_guard lock(link_->mu);
    link_->app = nullptr;
  }
  InputWatcher(const InputWatcher&) = delete;
  InputWatcher& operator=(const InputWatcher&) = delete;

 private:
  struct Link {
    std::mutex mu;
    wl::shell::App* app = nullptr;
    void Quit() {
      std::lock_guard lock(mu);
      if (app) app->Quit();
    }
  };
  std::shared_ptr<Link> link_;
};

// Where the test's local deployment differs from the launcher's; empty
// keeps the default.
struct LocalFlags {
  std::string state, release_url, release_key, image_repository, release_ca, docker_path;
  std::optional<int> minimum_engine;
  std::string simulated_windows, simulated_engine = "/var/run/docker.sock";
};

// This computer, as the simulated Windows computer's launcher sees it: the
// machine identity is a Windows one; the rest is this computer's.
class SimulatedWindowsHost final : public wl::deployment::Host {
 public:
  explicit SimulatedWindowsHost(std::shared_ptr<const wl::deployment::Host> base) : base_(std::move(base)) {}
  wl::base::Result<wl::docker::Command> Discover() const override { return base_->Discover(); }
  wl::base::Result<wl::deployment::HostIdentity> ReadIdentity(const wl::base::Context&) const override {
    return wl::deployment::CanonicalIdentity("windows", "4c4c4544-0039-5710-8052-b4c04f384e32");
  }
  wl::base::Result<std::string> ProbeBrowser(const wl::base::Context& ctx, const std::string& address) const override {
    return base_->ProbeBrowser(ctx, address);
  }
  std::string ClientConfigFolder() const override { return base_->ClientConfigFolder(); }
  std::string ClientFingerprint() const override { return base_->ClientFingerprint(); }

 private:
  std::shared_ptr<const wl::deployment::Host> base_;
};

struct HostOptions {
  std::string data, settings, assets_dir;
  std::string launcher_release, launcher_version;
  bool window_mode = false;
  LocalFlags local;
  // The cloud providers' API roots by key, and their extra trust anchor.
  std::map<std::string, std::string, std::less<>> cloud_api_bases;
  std::string cloud_ca;
  std::map<std::string, std::string, std::less<>> ssh_redirects;
};

// The process's environment with PATH replaced.
std::vector<std::string> WithPath(const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("PATH=" + path);
  return env;
}

// The launcher's default options, changed by the flags.
wl::base::Result<std::unique_ptr<wl::deployment::Deployment>> OpenLocal(const HostOptions& options) {
  auto o = wl::deployment::DefaultOptions();
  if (!o) return wl::base::Fail(o.error());
  const LocalFlags& f = options.local;
  o->state_path = f.state.empty() ? wl::base::JoinPath(options.settings, "deployment.json") : f.state;
  if (!f.release_url.empty()) o->headless_releases.url = f.release_url;
  if (!f.release_key.empty()) o->headless_releases.public_key = f.release_key;
  if (!f.image_repository.empty()) o->headless_releases.repository = f.image_repository;
  if (!f.release_ca.empty()) {
    wl::base::http::Client http = wl::headlessreleases::DefaultHttp();
    http.ca_file = f.release_ca;
    o->release_http = std::move(http);
  }
  if (f.minimum_engine) o->minimum_engine_major = *f.minimum_engine;
  if (!f.docker_path.empty()) {
    o->host = std::make_shared<wl::deployment::SystemHost>(wl::docker::Environ{.environment = WithPath(f.docker_path)});
  }
  if (!f.simulated_windows.empty()) {
    auto client = wl::docker::Executable();
    if (!client) return wl::base::Fail(wl::base::Wrap(client.error(), "the simulated Docker Desktop's client"));
    wl::windowssetup::SimulatedHostOptions simulated;
    wl::windowssetup::AttachSimulatedDesktop(
        simulated, {.home = o->host_user.home, .client = *client, .engine_socket = f.simulated_engine});
    auto machine = wl::windowssetup::SimulatedHost::Open(f.simulated_windows, std::move(simulated));
    if (!machine) return wl::base::Fail(machine.error());
    o->windows_setup = std::move(*machine);
    o->host_user.platform = "windows";
    o->host = std::make_shared<SimulatedWindowsHost>(std::move(o->host));
  }
  return wl::deployment::Open(std::move(*o));
}

// The providers' HTTP client with the fakes' trust anchor; none keeps the
// clients' own.
std::optional<wl::base::http::Client> CloudHttp(const std::string& ca_file) {
  if (ca_file.empty()) return std::nullopt;
  wl::base::http::Client http;
  http.ca_file = ca_file;
  return http;
}

int PrintBridgeTypes() {
  std::string dir = std::filesystem::temp_directory_path() / "wl-uihost-types-XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  wl::shell::App app({});
  wl::system::MemoryClipboard clipboard;
  wl::system::XdgOpener opener;
  int status = 1;
  {
    auto local = OpenLocal({.settings = dir});
    if (!local) {
      std::cerr << local.error().Text() << "\n";
    } else if (auto built = wl::launcher::BuildServices(app, {.data_dir = wl::base::JoinPath(dir, "data"),
                                                              .settings_dir = dir,
                                                              .opener = &opener,
                                                              .clipboard = &clipboard,
                                                              .local = local->get(),
                                                              .marshal = wl::formerrors::Marshal});
               !built) {
      std::cerr << built.error().Text() << "\n";
    } else {
      std::cout << wl::shell::TypeScriptDeclarations(app.services());
      status = 0;
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}

// A fatal error, as the launcher's: its text through the standard log,
// status 1, no closing work.
[[noreturn]] void Fatal(const wl::base::Error& err) {
  wl::base::LogLine(wl::base::EscapeForLog(err.Text()));
  std::fflush(stdout);
  ::_exit(1);
}

// Serves until the end; the closing work is the destruction of what was
// built, in the reverse order of building.
int Serve(const HostOptions& options) {
  const std::string& data = options.data;
  const std::string& settings = options.settings;
  const std::string& assets_dir = options.assets_dir;
  const bool window_mode = options.window_mode;
  Folder folder;
  if (!assets_dir.empty() && !LoadFolder(assets_dir, folder)) {
    std::cerr << "cannot read " << assets_dir << "\n";
    return 2;
  }
  wl::shell::Assets own_assets(folder.table);
  const wl::shell::Assets& assets = assets_dir.empty() ? wl::shell::EmbeddedAssets() : own_assets;

  ::signal(SIGPIPE, SIG_IGN);
  // As in the launcher, before any thread starts, so that what is measured
  // here (the tunnel's memory after bursts above all) is the launcher's.
  wl::base::BoundAllocatorArenas();
  // As in the launcher: a quit signal ends the run through the closing work.
  wl::shell::QuitSignals quit_signals;

  // The launcher's log set-up: the log file and standard error, the
  // standard log time-stamped, the shell's records without call failures.
  // Built first, so the log file closes last.
  wl::launcher::RunLog log(settings);
  wl::base::LogLine("launcher: started (test host)");

  // As in the launcher: opened before the shell, and a failure is fatal.
  auto local = OpenLocal(options);
  if (!local) Fatal(local.error());

  wl::shell::App app({.name = "Wintrope Launcher",
                  .description = "Install and manage Wintrope on this computer",
                  .id = "com.wintrope.launcher",
                  .log = wl::logging::WithoutCallFailures(wl::base::NewTextHandler(log.sink(), wl::base::Level::kInfo)),
                  .marshal = wl::formerrors::Marshal});
  wl::shell::QuitSignals::Registration quit_on_signal = quit_signals.OnQuit([&app] { app.Quit(); });
  wl::system::XdgOpener opener({.log = app.options().log});

  std::unique_ptr<wl::shell::Window> window;
  std::unique_ptr<wl::shell::HttpDoor> door;
  wl::system::MemoryClipboard memory_clipboard;
  wl::system::Clipboard* clipboard = &memory_clipboard;
  if (window_mode) {
    const wl::shell::Asset* icon = wl::shell::EmbeddedAssets().Find("/wintrope-logo.png");
    window = std::make_unique<wl::shell::Window>(wl::shell::WindowOptions{
        .title = "Wintrope Launcher",
        .background = {246, 247, 249, 255},
        .program_name = "com.wintrope.launcher",
        .application_name = "Wintrope Launcher",
        .icon_png = icon ? std::string(icon->bytes) : std::string(),
        .data_dir = settings,
        .assets = &assets,
        .opener = &opener,
    });
    clipboard = &window->clipboard();
  } else {
    auto d = wl::shell::HttpDoor::Listen({.assets = &assets});
    if (!d) Fatal(d.error());
    door = std::move(*d);
  }

  // The launcher's own updates, from the stand-in updater; it outlives the
  // services.
  std::unique_ptr<wl::uihost::StandInUpdater> updater;
  wl::launcherupdates::bridge::Options updates;
  if (!options.launcher_release.empty()) {
    auto release = wl::uihost::ReadRelease(options.launcher_release);
    if (!release) Fatal(release.error());
    updater = std::make_unique<wl::uihost::StandInUpdater>(std::move(*release));
    updates.updater = updater.get();
    updates.config.enabled = true;
    // Nothing answers there: the release notes stay the release's own.
    updates.config.manifest_url = "https://127.0.0.1:9/api/launcher/v1/updates/stable";
    updates.config.public_key = std::string(32, 'k');
    updates.config.current_version =
        options.launcher_version.empty() ? (*local)->options().launcher_version : options.launcher_version;
  }

  // As in the launcher: destroyed after the services, before the log.
  wl::launcher::StoppedLine stopped;
  auto built = wl::launcher::BuildServices(
      app, {.data_dir = data,
            .settings_dir = settings,
            .opener = &opener,
            .clipboard = clipboard,
            .local = local->get(),
            .marshal = wl::formerrors::Marshal,
            .updates = std::move(updates),
            .cloud_api_bases = options.cloud_api_bases,
            .cloud_http = CloudHttp(options.cloud_ca),
            .ssh_redirects = options.ssh_redirects});
  if (!built) Fatal(built.error());
  if (updater) {
    if (wl::base::Error err = app.Register(updater->Bind())) Fatal(err);
  }
  SleepRecord sleep;
  if (wl::base::Error err = app.Register(DemoService(app, window_mode ? nullptr : &memory_clipboard, sleep))) Fatal(err);

  std::optional<InputWatcher> input;
  if (door) {
    std::cout << wl::base::Dump(wl::base::Json{{"url", door->url()}, {"token", door->token()}}) << std::endl;
    input.emplace(app);
  }

  if (wl::base::Error err = window ? app.Run(*window) : app.Run(*door)) Fatal(err);
  return 0;
}

int main(int argc, char** argv) {
  HostOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--print-bridge-types") return PrintBridgeTypes();
    if (a == "--window") {
      options.window_mode = true;
    } else if (a == "--data" && i + 1 < argc) {
      options.data = argv[++i];
    } else if (a == "--settings" && i + 1 < argc) {
      options.settings = argv[++i];
    } else if (a == "--assets" && i + 1 < argc) {
      options.assets_dir = argv[++i];
    } else if (a == "--state" && i + 1 < argc) {
      options.local.state = argv[++i];
    } else if (a == "--release-url" && i + 1 < argc) {
      options.local.release_url = argv[++i];
    } else if (a == "--release-key" && i + 1 < argc) {
      options.local.release_key = argv[++i];
    } else if (a == "--image-repository" && i + 1 < argc) {
      options.local.image_repository = argv[++i];
    } else if (a == "--release-ca" && i + 1 < argc) {
      options.local.release_ca = argv[++i];
    } else if (a == "--docker-path" && i + 1 < argc) {
      options.local.docker_path = argv[++i];
    } else if (a == "--simulated-windows" && i + 1 < argc) {
      options.local.simulated_windows = argv[++i];
    } else if (a == "--simulated-engine" && i + 1 < argc) {
      options.local.simulated_engine = argv[++i];
    } else if (a == "--launcher-release" && i + 1 < argc) {
      options.launcher_release = argv[++i];
    } else if (a == "--launcher-version" && i + 1 < argc) {
      options.launcher_version = argv[++i];
    } else if (a == "--hetzner-api" && i + 1 < argc) {
      options.cloud_api_bases["hetzner"] = argv[++i];
    } else if (a == "--digitalocean-api" && i + 1 < argc) {
      options.cloud_api_bases["digitalocean"] = argv[++i];
    } else if (a == "--cloud-ca" && i + 1 < argc) {
      options.cloud_ca = argv[++i];
    } else if (a == "--ssh-redirect" && i + 1 < argc) {
      std::string_view v = argv[++i];
      size_t eq = v.find('=');
      if (eq == std::string_view::npos || v.find(':', eq) == std::string_view::npos) {
        std::cerr << kUsage;
        return 2;
      }
      options.ssh_redirects[std::string(v.substr(0, eq))] = std::string(v.substr(eq + 1));
    } else if (a == "--resume-setup") {
      // What resumes the setup is its stored record, not this argument.
    } else if (a == "--minimum-engine" && i + 1 < argc) {
      int n = 0;
      std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
        std::cerr << kUsage;
        return 2;
      }
      options.local.minimum_engine = n;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (options.data.empty() || options.settings.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // The closing work runs as Serve returns; the watcher threads may still
  // wait on a signal or on standard input, so the process ends without
  // waiting for them.
  int status = Serve(options);
  std::fflush(stdout);
  ::_exit(status);
}
