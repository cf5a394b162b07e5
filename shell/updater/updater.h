// The window shell's self-updater: asks its providers for a newer release,
// streams the pending one into a private staging folder, checks its digest
// and publisher signature, and at restart hands over to the staged build as
// the replacement process (replacement.h).
//
// The staging folder is 0700 and owned by this user (checked, never
// followed through a link); the download is a 0600 file under a fixed name,
// so the manifest's file name never becomes a path. Nothing the running
// program uses is touched before the process has ended.
//
// Thread-safe: mu_ guards the settings and the pending and staged releases;
// it is not held across a provider's check or download.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/launcherupdates/updater.h"

namespace wl::shell::updater {

struct UpdaterOptions {
  // The private folder the download is staged in. Default "":
  // DefaultStagingFolder().
  std::string staging_dir;
  // The installed program to replace. Default "": this process's program
  // with links resolved (/proc/self/exe; on Windows the module's path).
  std::string target;
  // Asks the application to quit once the replacement runs. Required for
  // Restart.
  std::function<void()> quit;
};

// $XDG_CACHE_HOME/wintrope-launcher/updates, else
// <home>/.cache/wintrope-launcher/updates; on Windows
// %LocalAppData%\Wintrope Launcher\updates.
base::Result<std::string> DefaultStagingFolder();

// The running system in the updater's words: "linux" (or "windows") and
// "amd64" or "arm64".
std::string_view RunningPlatform();
std::string_view RunningArch();

// Makes folder (and its missing parents) 0700, or checks the one there: a
// directory, no link, owned by this user, reachable by nobody else.
base::Error PrivateFolder(const std::string& folder);

class Updater final : public launcherupdates::SelfUpdater {
 public:
  explicit Updater(UpdaterOptions options);

  base::Error Configure(launcherupdates::SelfUpdaterSettings settings) override;
  base::Result<std::optional<launcherupdates::UpdaterRelease>> Check(const base::Context& ctx) override;
  base::Error DownloadAndInstall(const base::Context& ctx, const launcherupdates::InstallObserver& observer) override;
  base::Error Restart(const base::Context& ctx) override;
  std::string Recover() override;

 private:
  struct Staged {
    std::string version;
    std::string path;
    std::string digest_algo;
    std::string digest;  // bytes
  };
  base::Result<std::string> TargetPath() const;

  const UpdaterOptions options_;
  std::mutex mu_;
  std::optional<launcherupdates::SelfUpdaterSettings> settings_;
  std::optional<launcherupdates::UpdaterRelease> pending_;
  launcherupdates::UpdateProvider* pending_provider_ = nullptr;
  std::optional<Staged> staged_;
};

}  // namespace wl::shell::updater
