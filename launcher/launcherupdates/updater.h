// What the launcher expects of the window shell's self-updater: its release
// record, its per-channel manifest endpoints and the provider interface it
// asks for releases. The updater itself is a platform piece of the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace wl::launcherupdates
