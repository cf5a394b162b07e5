// Signed server-image releases from the release service: the settings, and
// the client that fetches one channel's manifest and verifies it.
//
// A Client holds nothing that changes after New, so one Client serves
// concurrent Resolve calls from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http.h"
#include "launcher/headlessreleases/release.h"

namespace wl::headlessreleases {

// Filled from the embedded build configuration; all empty in a build without
// release values, which then offers no downloads.
struct Config {
  // The release service's folder of manifests: an HTTPS address whose path is
  // "/api/headless/v1/updates". Default "".
  std::string url;
  // The image repository on the publisher's registry, e.g.
  // "<registry host>/wintrope/headless". Default "".
  std::string repository;
  // The publisher's Ed25519 public key, 32 bytes in standard base64 (44
  // characters). Default "".
  std::string public_key;

  bool Enabled() const { return !url.empty() && !repository.empty() && !public_key.empty(); }
};

// The publisher's registry host, a setting of the build: every release
// repository names it.
std::string_view RegistryHost();

class Client {
 public:
  // channel "stable", "alpha" or "beta"; architecture "amd64" or "arm64", as
  // the Docker engine names it. The whole exchange is limited to 30 seconds.
  base::Result<Release> Resolve(const base::Context& ctx, std::string_view channel,
                                std::string_view architecture) const;

 private:
  friend base::Result<Client> New(std::string url, std::string repository, std::string public_key,
                                  std::optional<base::http::Client> http);
  Client() = default;

  std::string url_;
  std::string repository_;
  std::string key_;  // 32 raw bytes
  base::http::Client http_;
};

// Checks, in order, the repository, the URL (https, a host, no user
// information, query or fragment) and the key (strict base64 of exactly 32
// bytes). http is copied; without one, DefaultHttp() is used. Either way its redirect rule becomes this package's: at most four
// redirects, each to https on exactly the configured host and port, without
// user information.
base::Result<Client> New(std::string url, std::string repository, std::string public_key,
                         std::optional<base::http::Client> http = std::nullopt);

// The release service's client when the caller gives none: a 30-second limit,
// and the build's embedded trust anchors (the demo stack's CA) beside the
// system's. Release notes from the same service need the same trust.
base::http::Client DefaultHttp();

}  // namespace wl::headlessreleases
