/*
 * Finds the newest release that the selected channel may install and accepts it only when a
 * publisher signature ties it to that channel. Check asks the endpoint of each readable channel in
 * turn, tests the version, the signature's form and the signed identity, and keeps the highest
 * version. Download tests the channel again, so a release found before a switch can be refused
 * after it. The key and the endpoints are set once by NewChannelProvider, while the selected
 * channel is asked for at each call.
 */
#include "launcher/launcherupdates/channel_provider.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/http.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "base/version.h"
#include "launcher/launcherupdates/publickey.h"

namespace wl::launcherupdates {
namespace {

constexpr std::string_view kProduct = "wintrope-launcher";
constexpr size_t kSignatureSize = 64;

// The standard base64 bytes of a text member; false when they do not decode.
bool BytesOf(base::JsonReader& r, const base::Json& obj, std::string_view key, std::string& out) {
  auto decoded = base::Base64Decode(r.Text(obj, key));
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

// Keys are matched without regard to case; a member of the wrong type fails
// the identity as a bad signature does.
bool IdentityHolds(const UpdaterRelease& release, std::string_view key) {
  base::JsonReader r;
  const base::Json* identity = r.Member(release.metadata, "wintropeRelease");
  if (!identity || !identity->is_object()) return false;
  std::string payload, signature;
  if (!BytesOf(r, *identity, "Payload", payload) || !BytesOf(r, *identity, "Signature", signature) || !r.ok()) {
    return false;
  }
  // Verifies the payload's exact bytes before parsing them, so no field of the document counts
  // until the signature holds.
  if (!base::VerifyEd25519(payload, signature, key)) return false;

  auto doc = base::Parse(payload);
  if (!doc || !doc->is_object()) return false;
  if (r.Int(*doc, "schemaVersion") != 1) return false;
  std::string product = r.Text(*doc, "Product"), version = r.Text(*doc, "Version"), channel = r.Text(*doc, "Channel");
  if (!r.ok()) return false;
  // Ties the signed document to this release: one validly signed for another version or channel
  // does not pass. Check must have set release.channel by now.
  if (product != kProduct || version != release.version || channel != release.channel) return false;

  const Artifact& a = release.artifact;
  // Without this, an entry with an empty digest could match a release that names no digest.
  if (a.digest.empty()) return false;
  const base::Json* artifacts = r.Member(*doc, "Artifacts");
  if (!artifacts || !artifacts->is_array()) return false;
  bool found = false;
  // Goes on after a match, so a malformed entry fails the whole document wherever it stands.
  for (const auto& entry : *artifacts) {
    if (!entry.is_object()) return false;
    std::string platform = r.Text(entry, "Platform"), arch = r.Text(entry, "Arch"), algo = r.Text(entry, "DigestAlgo");
    std::string digest;
    if (!BytesOf(r, entry, "Digest", digest) || !r.ok()) return false;
    // An entry with an empty Arch fits any architecture of its platform.
    if (platform == release.platform && (arch.empty() || arch == release.arch) && algo == a.digest_algo &&
        digest == a.digest) {
      found = true;
    }
  }
  return found;
}

}  // namespace

base::Result<std::string> ReleasePublicKey(std::string_view bytes) {
  auto key = ParseEd25519PublicKey(bytes);
  if (!key) return base::Fail("invalid Launcher release identity public key");
  return key;
}

base::Result<std::string> ChannelManifestUrl(const std::string& stable_url, std::string_view channel) {
  // The stable address is used exactly as configured, without being parsed.
  if (channel == kStable) return stable_url;
  auto url = base::http::Url::Parse(stable_url);
  if (!url) return base::Fail(url.error());
  std::string& path = url->path;
  // Replaces what follows the last slash: a path ending in updates/stable ends in updates/beta for
  // beta. A path without a slash is replaced whole.
  size_t slash = path.rfind('/');
  path = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + std::string(channel);
  return url->String();
}

// The less stable channels also read the more stable ones, so alpha can be offered a newer stable
// release. An unknown name reads stable only.
std::vector<Channel> ChannelsToRead(std::string_view channel) {
  if (channel == kAlpha) return {"stable", "beta", "alpha"};
  if (channel == kBeta) return {"stable", "beta"};
  return {"stable"};
}

base::Error VerifyReleaseIdentity(const UpdaterRelease& release, std::string_view key) {
  if (!IdentityHolds(release, key)) {
    return base::New("Launcher release identity does not match its publisher signature");
  }
  return base::Error();
}

base::Result<std::unique_ptr<ChannelProvider>> NewChannelProvider(const std::string& manifest_url,
                                                                  std::function<Channel()> channel,
                                                                  std::string_view public_key,
                                                                  const ManifestEndpointFactory& make_endpoint) {
  auto key = ReleasePublicKey(public_key);
  if (!key) return base::Fail(key.error());
  std::unique_ptr<ChannelProvider> p(new ChannelProvider());
  p->key_ = std::move(*key);
  p->channel_ = std::move(channel);
  // Makes an endpoint for each channel, not just the current one, because the selected channel can
  // change while the provider lives.
  for (auto c : kChannels) {
    auto address = ChannelManifestUrl(manifest_url, c);
    if (!address) return base::Fail(address.error());
    auto endpoint = make_endpoint(*address, std::string(c));
    if (!endpoint) return base::Fail(endpoint.error());
    p->providers_[std::string(c)] = std::move(*endpoint);
  }
  return p;
}

base::Result<std::optional<UpdaterRelease>> ChannelProvider::Check(const base::Context& ctx,
                                                                  const UpdateRequest& request) {
  std::optional<UpdaterRelease> best;
  // The channel is asked for once per check, so a switch made meanwhile counts from the next
  // check.
  for (const Channel& c : ChannelsToRead(channel_())) {
    auto found = providers_.at(c)->Check(ctx, request);
    // One channel's failure fails the whole check, even when best already holds a release from
    // another.
    if (!found) return base::Fail(found.error());
    if (!found->has_value()) continue;
    UpdaterRelease release = std::move(**found);

    base::Result<std::string> own = base::VersionChannel(release.version);
    if (!own) return base::Fail(fmt::format("invalid Launcher release version {}", base::Quote(release.version)));
    // A version must come from its own channel's endpoint: 1.3.0-alpha.1 at the stable address is
    // an error, not a release to skip.
    if (*own != c) return base::Fail(fmt::format("Launcher release {} does not belong to {}", release.version, c));

    const Artifact& a = release.artifact;
    // Tests only the form of the signature, since the artifact has not been downloaded yet.
    if (a.signature.size() != kSignatureSize || (a.signature_algo != "ed25519" && a.signature_algo != "ed25519ph")) {
      return base::Fail(fmt::format("Launcher release {} requires an Ed25519 publisher signature", release.version));
    }
    // Set before the identity check, which compares it with the signed channel, and used later by
    // Download to choose the endpoint.
    release.channel = c;
    if (base::Error err = VerifyReleaseIdentity(release, key_)) return base::Fail(err);

    // A comparison that fails counts as equal, and on equal versions the release already held
    // stays.
    if (!best || base::CompareVersions(release.version, best->version).value_or(0) > 0) best = std::move(release);
  }
  return best;
}

base::Error ChannelProvider::Download(const base::Context& ctx, const std::optional<UpdaterRelease>& release,
                                      const DownloadWriter& writer, const DownloadProgress& progress) {
  if (!release) return ChannelRefusal();
  // Asks for the channel anew: after a switch from beta to stable, a beta release found earlier is
  // refused.
  auto readable = ChannelsToRead(channel_());
  if (std::find(readable.begin(), readable.end(), release->channel) == readable.end()) return ChannelRefusal();
  return providers_.at(release->channel)->Download(ctx, *release, writer, progress);
}

}  // namespace wl::launcherupdates
