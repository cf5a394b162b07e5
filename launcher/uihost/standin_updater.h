// The test host's stand-in for the shell's self-updater: it offers the one
// launcher release that a test names, downloads it in steps the test
// drives, and records a restart instead of performing it. Never installed.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "launcher/launcherupdates/updater.h"
#include "shell/service.h"

namespace wl::uihost {

class StandInUpdater final : public launcherupdates::SelfUpdater {
 public:
  // release: {"version", "name", "notes"}.
  explicit StandInUpdater(launcherupdates::UpdaterRelease release) : release_(std::move(release)) {}

  base::Error Configure(launcherupdates::SelfUpdaterSettings settings) override;
  base::Result<std::optional<launcherupdates::UpdaterRelease>> Check(const base::Context& ctx) override;
  // Reports 16 of 40 bytes, then waits for FinishDownload (or ctx's end)
  // before it reports the rest, verifying and installing.
  base::Error DownloadAndInstall(const base::Context& ctx, const launcherupdates::InstallObserver& observer) override;
  // Prints {"restart":true} on standard output; the process goes on.
  base::Error Restart(const base::Context& ctx) override;

  // "StandInUpdater" with FinishDownload, for the tests.
  shell::Service Bind();

 private:
  const launcherupdates::UpdaterRelease release_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool configured_ = false;
  bool finish_ = false;
};

// The release of a JSON file {"version", "name", "notes"}.
base::Result<launcherupdates::UpdaterRelease> ReadRelease(const std::string& path);

}  // namespace wl::uihost
