/*
 * Fetches the signed manifest of one release channel over HTTPS and passes it to VerifyManifest,
 * which picks the image for the wanted architecture. New checks the settings once and fixes the
 * redirect rule and the body cap in the client it returns. Resolve then refuses a bad channel or
 * architecture before any request, and checks the transport, the status and the size before the
 * signature.
 */
#include "launcher/headlessreleases/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "base/encoding.h"
#include "base/text.h"
#include "launcher/buildconfig/buildconfig.h"
#include "launcher/headlessreleases/manifest.h"

namespace wl::headlessreleases {
namespace {

constexpr auto kTimeLimit = std::chrono::seconds(30);
// Counts requests, the first one included, so five requests allow four redirects.
constexpr int kMaxRequests = 5;
constexpr size_t kMaxManifestBytes = 1 << 20;

// The size test comes first so that the index after the host is in range. The slash test stops a
// longer host that merely begins with the registry's. Exactly two path parts may follow, so a tag,
// a digest or a third part fails.
bool IsRepository(std::string_view repository) {
  static const RE2* path = new RE2("[a-z0-9]+(?:[._-][a-z0-9]+)*/[a-z0-9]+(?:[._-][a-z0-9]+)*");
  std::string_view host = RegistryHost();
  if (host.empty() || repository.size() <= host.size() + 1 || !base::HasPrefix(repository, host) ||
      repository[host.size()] != '/') {
    return false;
  }
  return RE2::FullMatch(repository.substr(host.size() + 1), *path);
}


// The search of the raw text catches a bare "?" or "#" at the end, which leaves the parsed query
// or fragment empty.
bool IsDirectoryUrl(std::string_view url) {
  auto u = base::http::Url::Parse(url);
  return u && u->scheme == "https" && !u->host.empty() && !u->HasUserinfo() && u->query.empty() &&
         u->fragment.empty() && url.find_first_of("?#") == std::string_view::npos;
}

// Strict: the text must be the canonical encoding of what it decodes to, so
// stray padding bits or a second spelling of one key are refused.
std::optional<std::string> DecodeKey(std::string_view text) {
  auto key = base::Base64Decode(text);
  if (!key || key->size() != 32 || base::Base64Encode(*key) != text) return std::nullopt;
  return key;
}

}  // namespace

std::string_view RegistryHost() { return buildconfig::kReleaseRegistryHost; }

base::http::Client DefaultHttp() {
  return base::http::Client{.timeout = kTimeLimit, .ca_pem = std::string(buildconfig::kExtraTrustAnchors)};
}

base::Result<Client> New(std::string url, std::string repository, std::string public_key,
                         std::optional<base::http::Client> http) {
  if (!IsRepository(repository)) return base::Fail("invalid Wintrope release repository");
  if (!IsDirectoryUrl(url)) {
    return base::Fail("Wintrope release URL must be an HTTPS directory without credentials, query, or fragment");
  }
  auto key = DecodeKey(public_key);
  if (!key) return base::Fail("invalid Wintrope release verification key");

  Client c;
  c.http_ = http ? *http : DefaultHttp();
  // The cap and the redirect rule below replace whatever the caller's client had; its other
  // settings stay.
  c.http_.max_body_bytes = kMaxManifestBytes;
  // Taken before url is moved from, and captured by value because the rule outlives this call.
  const std::string origin = base::http::Url::Parse(url)->HostPort();
  c.http_.redirect = [origin](int requests, const base::http::Url&, const base::http::Url& next) {
    if (requests >= kMaxRequests || next.scheme != "https" || next.HostPort() != origin || next.HasUserinfo()) {
      return base::New("Wintrope release redirect left the configured HTTPS origin");
    }
    return base::Error();
  };
  c.url_ = std::move(url);
  c.repository_ = std::move(repository);
  c.key_ = std::move(*key);
  return c;
}

base::Result<Release> Client::Resolve(const base::Context& ctx, std::string_view channel,
                                      std::string_view architecture) const {
  if (channel != "stable" && channel != "alpha" && channel != "beta") {
    return base::Fail("unsupported Wintrope release channel");
  }
  if (architecture != "amd64" && architecture != "arm64") {
    return base::Fail(fmt::format("Wintrope is not available for Docker architecture {}", base::Quote(architecture)));
  }

  // The channel's manifest inside the folder, however many "/"s end its address.
  std::string_view dir = url_;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // Without the final "/", resolving a relative name would replace the folder's last segment
  // instead of adding to it.
  auto address = base::http::Resolve(std::string(dir) + "/", std::string(channel) + ".json");
  if (!address) return base::Fail(base::Wrap(address.error(), "check Wintrope release"));
  // Applies even when the client has no limit of its own.
  base::ScopedContext limited = base::WithTimeout(ctx, kTimeLimit);
  auto answer = http_.Get(limited.ctx(), *address, {{"Accept", "application/json"}});
  if (!answer) {
    bool body_failed = base::As<base::http::BodyReadError>(answer.error()) != nullptr;
    return base::Fail(base::Wrap(answer.error(), body_failed ? "read Wintrope release" : "check Wintrope release"));
  }
  if (answer->status != 200) {
    return base::Fail(fmt::format("Wintrope release information is unavailable (HTTP {})", answer->status));
  }
  // Checked before verification, since a cut body would otherwise be reported as a bad signature.
  if (answer->body_truncated) return base::Fail("Wintrope release information is too large");
  return VerifyManifest(answer->body, channel, architecture, repository_, key_);
}

}  // namespace wl::headlessreleases
