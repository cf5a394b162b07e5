/*
 * Plays out a launcher update with fixed progress figures and no real download. ReadRelease turns
 * a JSON file into the release that Check offers once Configure has succeeded. DownloadAndInstall
 * blocks partway until a test calls the FinishDownload method that Bind exposes; the two meet in
 * finish_, guarded by mu_ and signalled through cv_.
 */
#include "launcher/uihost/standin_updater.h"

#include <cstdio>

#include "base/files.h"
#include "base/json.h"

namespace wl::uihost {

base::Error StandInUpdater::Configure(launcherupdates::SelfUpdaterSettings settings) {
  if (settings.providers.size() != 1 || settings.public_key.size() != 32) {
    return base::New("the stand-in updater wants one provider and a raw key");
  }
  std::lock_guard lock(mu_);
  configured_ = true;
  return {};
}

base::Result<std::optional<launcherupdates::UpdaterRelease>> StandInUpdater::Check(const base::Context&) {
  std::lock_guard lock(mu_);
  if (!configured_) return base::Fail("the stand-in updater is not configured");
  return release_;
}

base::Error StandInUpdater::DownloadAndInstall(const base::Context& ctx,
                                               const launcherupdates::InstallObserver& observer) {
  if (observer.progress) observer.progress(16, 40);
  {
    // The lock ends with this block, so the observer's later callbacks run without mu_ held.
    std::unique_lock lock(mu_);
    if (!ctx.Wait(lock, cv_, [&] { return finish_; })) return ctx.Err();
    // Cleared so that the next download waits for its own call; a finish set before a download
    // starts lets that one through at once.
    finish_ = false;
  }
  if (observer.progress) observer.progress(40, 40);
  if (observer.verifying) observer.verifying();
  if (observer.installing) observer.installing();
  return {};
}

base::Error StandInUpdater::Restart(const base::Context&) {
  std::string line = base::Dump(base::Json{{"restart", true}}) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

shell::Service StandInUpdater::Bind() {
  shell::Service s("StandInUpdater");
  s.Add("FinishDownload", [this] {
    std::lock_guard lock(mu_);
    finish_ = true;
    cv_.notify_all();
  });
  return s;
}

base::Result<launcherupdates::UpdaterRelease> ReadRelease(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = base::Parse(*text);
  if (!doc || !doc->is_object()) return base::Fail("the launcher release file holds no JSON object");
  launcherupdates::UpdaterRelease r;
  // A missing name or notes stays empty; only the version is required.
  r.version = doc->value("version", "");
  r.name = doc->value("name", "");
  r.notes = doc->value("notes", "");
  r.channel = "stable";
  if (r.version.empty()) return base::Fail("the launcher release file names no version");
  return r;
}

}  // namespace wl::uihost
