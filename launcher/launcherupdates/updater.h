// What the launcher expects of the window shell's self-updater: its release
// record, its per-channel manifest endpoints, the provider interface it asks
// for releases, and the updater's own operations. The updater itself is a
// platform piece of the shell (shell/updater).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"

namespace wl::launcherupdates {

// The system a release is asked for ("windows"/"amd64", "linux"/"amd64").
struct UpdateRequest {
  std::string current_version;
  std::string platform;
  std::string arch;
};

// The manifest's artifact that fits the requested system, as the endpoint
// decoded it.
struct Artifact {
  std::string url;            // resolved against the manifest's address
  std::string filename;
  std::string filetype;
  int64_t size = 0;
  std::string platform;
  std::string arch;
  std::string digest_algo;     // lower case: "sha256" or "sha512"
  std::string digest;         // bytes
  std::string signature_algo;  // lower case; "" when the manifest names none
  std::string signature;      // bytes; "" when the manifest has none
};

struct UpdaterRelease {
  std::string version;  // without a leading "v"
  std::string channel;  // the channel whose manifest was read, once the provider set it
  std::string name;
  std::string notes;
  std::string published_at;
  std::string platform;  // of the request the release answers
  std::string arch;
  launcherupdates::Artifact artifact;
  base::Json metadata = base::Json::object();
};

// Bytes written so far and the total (0 or less when unknown).
using DownloadProgress = std::function<void(int64_t written, int64_t total)>;
using DownloadWriter = std::function<base::Error(std::string_view bytes)>;

// One channel's signed manifest: asked for a release newer than the request's
// version, and the downloader of that release's artifact.
class ManifestEndpoint {
 public:
  virtual ~ManifestEndpoint() = default;
  virtual base::Result<std::optional<UpdaterRelease>> Check(const base::Context& ctx, const UpdateRequest& request) = 0;
  virtual base::Error Download(const base::Context& ctx, const UpdaterRelease& release, const DownloadWriter& writer,
                               const DownloadProgress& progress) = 0;
};

// Makes the endpoint of one channel over its manifest address.
using ManifestEndpointFactory =
    std::function<base::Result<std::unique_ptr<ManifestEndpoint>>(const std::string& address,
                                                                  const std::string& channel)>;

// A source of releases for the updater.
class UpdateProvider {
 public:
  virtual ~UpdateProvider() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<std::optional<UpdaterRelease>> Check(const base::Context& ctx, const UpdateRequest& request) = 0;
  virtual base::Error Download(const base::Context& ctx, const std::optional<UpdaterRelease>& release,
                               const DownloadWriter& writer, const DownloadProgress& progress) = 0;
};

// What the updater reports while it downloads and installs a release, on the
// thread of that call. Each member may be empty.
struct InstallObserver {
  // Bytes written so far and the total (the manifest's size; 0 or less when
  // unknown). Throttled: not every block is reported, the last one is.
  DownloadProgress progress;
  // Before the digest and signature checks of the downloaded file.
  std::function<void()> verifying;
  // Before the verified program is staged beside the running one's folder
  // check: a failure after this is the install's, not the download's.
  std::function<void()> installing;
};

struct SelfUpdaterSettings {
  // The running launcher's version. Required.
  std::string current_version;
  // Asked in order; the first release found is taken. The launcher gives one,
  // the channel provider.
  std::vector<std::unique_ptr<UpdateProvider>> providers;
  // The publisher's Ed25519 key, 32 raw bytes: the artifact's signature over
  // its digest must verify with it. Required.
  std::string public_key;
  // The updater's own periodic check; zero (the default) runs none, as the
  // update service runs its own.
  std::chrono::seconds check_interval{0};
  // How long the replacement process waits for this process to end; zero
  // (the default) takes the updater's own default, 60 seconds.
  std::chrono::milliseconds replacement_timeout{0};
  // The system releases are asked for; "" (the default) takes the running
  // one's: "linux" or "windows", "amd64" or "arm64".
  std::string platform;
  std::string arch;
  // Default "stable".
  std::string channel = "stable";
  // The updater's built-in update window. Default false: the launcher has
  // its own dialogs.
  bool update_window = false;
};

// The window shell's self-updater as the update runtime drives it.
//
// Thread-safe; the update owner runs one operation at a time anyway. Errors
// name the step that failed in the updater's own words.
class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // Once, before the other operations; a second call fails, since a running
  // call may still use the first settings' providers.
  virtual base::Error Configure(SelfUpdaterSettings settings) = 0;
  // Asks the providers for a newer release and keeps it as pending; none
  // found clears the pending one.
  virtual base::Result<std::optional<UpdaterRelease>> Check(const base::Context& ctx) = 0;
  // Downloads the pending release through its provider, checks its digest
  // and signature and stages it. The running program is not touched.
  virtual base::Error DownloadAndInstall(const base::Context& ctx, const InstallObserver& observer) = 0;
  // Starts the staged program as the replacement process, which waits for
  // this process to end, replaces the program file and starts it; then asks
  // the application to quit. An error leaves everything as it was.
  virtual base::Error Restart(const base::Context& ctx) = 0;
  // At start: removes what an interrupted replacement left beside the
  // installed program and gives why the last replacement was not applied,
  // once ("" when it was, or when there was none).
  virtual std::string Recover() { return {}; }
};

}  // namespace wl::launcherupdates
