// Release notes of one version, as Markdown, from the release service that
// publishes the manifests: the notes live beside the manifests' folder, so
// their address comes from a manifest address, and only that origin is
// trusted to answer.
//
// Read logs nothing; callers treat every error as "no notes". Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http.h"

namespace wl::releasechangelog {

// The Markdown notes of version, from the release service of release_url (an
// https address whose path holds "/updates"): a GET of the path before the
// first "/updates", then "/changelog/" and the version, limited to 5 seconds.
// Redirects stay on the release address's origin, at most four; the answer
// must be 200, text/markdown and at most 1 MiB. Without http, a client with a
// 5-second limit is used; a given one is copied and keeps its settings but
// the redirect rule and the body cap. A version that is empty, "." or "..",
// or holds a character outside [0-9A-Za-z.+-], is refused before any request.
base::Result<std::string> Read(const base::Context& ctx, std::string_view release_url, std::string_view version,
                               std::optional<base::http::Client> http = std::nullopt);

}  // namespace wl::releasechangelog
