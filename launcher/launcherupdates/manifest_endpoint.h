// One channel's manifest endpoint over HTTPS: asks the release service for
// the channel's signed manifest and downloads the release's artifact.
//
// The manifest's file name is outside input and never names a path here; the
// artifact's bytes go to the caller's writer, capped at the manifest's size.
// Thread-safe: immutable after construction.
#pragma once

#include <memory>
#include <string>

#include "base/http.h"
#include "launcher/launcherupdates/updater.h"

namespace wl::launcherupdates {

// The manifest client: 30 minutes for a whole call, at most 10 redirects and
// only to https, bodies up to 8 MiB.
base::http::Client DefaultManifestClient();

base::Result<std::unique_ptr<ManifestEndpoint>> NewManifestEndpoint(const std::string& address,
                                                                    const std::string& channel,
                                                                    const base::http::Client& client);

// Endpoints that share one client.
ManifestEndpointFactory ManifestEndpoints(base::http::Client client);

}  // namespace wl::launcherupdates
