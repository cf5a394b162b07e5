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
  std::string CurrentVersion;
  std::string Platform;
  std::string Arch;
};

// The manifest's artifact that fits the requested system, as the endpoint
// decoded it.
struct Artifact {
  std::string URL;            // resolved against the manifest's address
  std::string Filename;
  std::string Filetype;
  int64_t Size = 0;
  std::string Platform;
  std::string Arch;
  std::string DigestAlgo;     // lower case: "sha256" or "sha512"
  std::string Digest;         // bytes
  std::string SignatureAlgo;  // lower case; "" when the manifest names none
  std::string Signature;      // bytes; "" when the manifest has none
};

struct UpdaterRelease {
  std::string Version;  // without a leading "v"
  std::string Channel;  // the channel whose manifest was read, once the provider set it
  std::string Name;
  std::string Notes;
  std::string PublishedAt;
  std::string Platform;  // of the request the release answers
  std::string Arch;
  launcherupdates::Artifact Artifact;
  base::Json Metadata = base::Json::object();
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
