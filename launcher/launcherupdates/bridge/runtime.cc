/*
 * Connects the launcher's update operations to the shell's self-updater. Start keeps the
 * application and configures the updater with a channel provider and release key; until it has
 * run, checks, downloads and restarts fail with an error. A check adds changelog text to the
 * release found, and a download passes progress on through a relay that is shut when the updater
 * returns.
 */
#include "launcher/launcherupdates/bridge/runtime.h"

#include <memory>
#include <mutex>

#include "base/log.h"
#include "common/releasechangelog/releasechangelog.h"
#include "launcher/launcherupdates/channel_provider.h"
#include "launcher/launcherupdates/manifest_endpoint.h"

namespace wl::launcherupdates::bridge {
namespace {

// What the observer passes on, and nothing once the download has returned:
// an updater thread that reports late finds the progress function gone.
class ProgressRelay {
 public:
  // Stores only the address, so the function must stay alive until Close.
  explicit ProgressRelay(const ProgressFunc& progress) : progress_(&progress) {}

  // Calls the function with the mutex held, so reports from several threads arrive one at a time.
  void Report(std::string_view stage, int64_t written, int64_t total) {
    std::lock_guard lock(mu_);
    if (progress_) (*progress_)(Progress{.stage = std::string(stage), .written = written, .total = total});
  }
  // Waits for a report in progress to finish; once it returns, the function is not called again
  // and may be destroyed.
  void Close() {
    std::lock_guard lock(mu_);
    progress_ = nullptr;
  }

 private:
  std::mutex mu_;
  const ProgressFunc* progress_;
};

}  // namespace

UpdateRuntime::UpdateRuntime(RuntimeOptions options) : options_(std::move(options)) {}

base::Error UpdateRuntime::Start(shell::App& app) {
  std::unique_lock lock(mu_);
  // Kept before the enabled test, so Application() works, and events can be sent, even when
  // updates are off or the configuration below fails.
  app_ = &app;
  const Config& c = options_.config;
  if (!c.enabled) return {};
  base::http::Client client = options_.manifest_http ? *options_.manifest_http : DefaultManifestClient();
  // Falls back to the stable channel if SetChannel was not called.
  std::function<Channel()> channel = channel_ ? channel_ : [] { return Channel(kStable); };
  auto provider = NewChannelProvider(c.manifest_url, channel, c.public_key, ManifestEndpoints(std::move(client)));
  if (!provider) return base::Wrap(provider.error(), "configure Launcher update endpoint");
  if (!options_.updater) return base::New("configure the shell's updater: this build has no self-updater");
  // Checked by the provider already; the updater takes the raw key.
  auto key = ReleasePublicKey(c.public_key);
  if (!key) return base::Wrap(key.error(), "configure the shell's updater");
  SelfUpdaterSettings settings;
  settings.current_version = c.current_version;
  settings.providers.push_back(std::move(*provider));
  settings.public_key = std::move(*key);
  return base::Wrap(options_.updater->Configure(std::move(settings)), "configure the shell's updater");
}

base::Result<shell::App*> UpdateRuntime::Application() const {
  std::shared_lock lock(mu_);
  if (!app_) return base::Fail("Launcher update runtime has not started");
  return app_;
}

// Three outcomes: an error, nullopt when the updater has found no release, or the release.
base::Result<std::optional<Release>> UpdateRuntime::Check(const base::Context& ctx) {
  if (auto app = Application(); !app) return base::Fail(app.error());
  if (!options_.updater) return base::Fail("Launcher updates are not available in this build");
  auto found = options_.updater->Check(ctx);
  if (!found) return base::Fail(found.error());
  if (!*found) return std::nullopt;
  const UpdaterRelease& r = **found;
  Release release{.version = r.version, .name = r.name, .notes = r.notes};
  auto notes = releasechangelog::Read(ctx, options_.config.manifest_url, r.version, options_.changelog_http);
  // The changelog is optional: if reading it fails, the failure is logged and the updater's own
  // notes stay in the release.
  if (notes) {
    release.notes = std::move(*notes);
  } else {
    base::Logf("launcherupdates: read changelog for {}: {}", r.version, notes.error().Text());
  }
  return release;
}

base::Error UpdateRuntime::Download(const base::Context& ctx, const ProgressFunc& progress) {
  if (auto app = Application(); !app) return app.error();
  if (!options_.updater) return base::New("Launcher updates are not available in this build");
  // Shared with the three callbacks, so a copy the updater still holds after this call finds a
  // living, closed relay.
  auto relay = std::make_shared<ProgressRelay>(progress);
  InstallObserver observer{
      .progress = [relay](int64_t written, int64_t total) { relay->Report(kStageDownloading, written, total); },
      .verifying = [relay] { relay->Report(kStageVerifying, 0, 0); },
      .installing = [relay] { relay->Report(kStageInstalling, 0, 0); },
  };
  base::Error err = options_.updater->DownloadAndInstall(ctx, observer);
  relay->Close();
  return err;
}

// Does not need Start. Returns an empty string when updates are disabled or there is no updater,
// just as when nothing went wrong.
std::string UpdateRuntime::Recover() {
  if (!options_.config.enabled || !options_.updater) return {};
  return options_.updater->Recover();
}

base::Error UpdateRuntime::Restart(const base::Context& ctx) {
  if (auto app = Application(); !app) return app.error();
  if (!options_.updater) return base::New("Launcher updates are not available in this build");
  return options_.updater->Restart(ctx);
}

}  // namespace wl::launcherupdates::bridge
