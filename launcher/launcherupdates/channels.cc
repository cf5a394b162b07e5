#include "launcher/launcherupdates/channels.h"

#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "launcher/launcherupdates/embedded.h"
#include "launcher/launcherupdates/publickey.h"
#include "launcher/launcherupdates/version.h"
#include "common/formerrors/formerrors.h"

namespace wl::launcherupdates {
namespace {

base::Error refusal(std::string field, std::string message) {
  formerrors::List list;
  list.Add(std::move(field), std::move(message));
  return list.ToError();
}

}  // namespace

bool ChannelOffered(std::string_view current_version, std::string_view channel) {
  if (channel == kStable) return true;
  if (channel != kBeta && channel != kAlpha) return false;
  auto [own, err] = VersionChannel(current_version);
  return !err && own != kStable;
}

std::vector<Channel> OfferedChannels(std::string_view current_version) {
  std::vector<Channel> out;
  for (auto c : kChannels) {
    if (ChannelOffered(current_version, c)) out.emplace_back(c);
  }
  return out;
}

base::Result<std::string> ConfiguredUpdates(std::string_view manifest_url, std::string_view public_key_base64) {
  if (manifest_url.empty() || public_key_base64.empty()) {
    return base::Fail("production Launcher update manifest and public key are not embedded");
  }
  auto url = base::http::Url::Parse(manifest_url);
  if (!url || url->scheme != "https" || url->host.empty() || url->HasUserinfo()) {
    return base::Fail("embedded Launcher update manifest URL must be public HTTPS");
  }
  auto key = base::Base64Decode(public_key_base64);
  if (!key || !ValidEd25519PublicKey(*key)) {
    return base::Fail(
        "embedded Launcher update public key must be standard base64 encoding of an Ed25519 public-key file");
  }
  return *key;
}

base::Result<Config> EmbeddedConfig(const std::string& current_version) {
  auto key = ConfiguredUpdates(kEmbeddedManifestURL, kEmbeddedPublicKey);
  if (!key) return base::Fail(key.error());
  Config c;
  c.enabled = true;
  c.manifest_url = std::string(kEmbeddedManifestURL);
  c.public_key = std::move(*key);
  c.current_version = current_version;
  return c;
}

ChannelPreferences StoredChannels(const std::string& path) {
  ChannelPreferences p;
  p.read = [path]() -> base::Result<std::string> {
    auto bytes = base::ReadFile(path);
    if (!bytes) {
      if (base::IsNotExist(bytes.error())) return std::string();
      return base::Fail(bytes.error());
    }
    auto doc = base::Parse(*bytes);
    if (!doc) return base::Fail(base::Wrap(doc.error(), "decode " + path));
    if (doc->is_null()) return std::string();
    if (!doc->is_object()) return base::Fail("decode " + path + ": not a JSON object");
    const base::Json* v = doc->contains("channel") ? &(*doc)["channel"] : base::FindKeyCaseInsensitive(*doc, "channel");
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return base::Fail("decode " + path + ": \"channel\" is not a text");
    return v->get<std::string>();
  };
  p.write = [path](const std::string& channel) -> base::Error {
    base::OrderedJson doc;
    doc["channel"] = channel;
    return base::WriteFileAtomic(path, base::Dump(doc));
  };
  return p;
}

// Made once, with English texts; never changed afterwards.
const base::Error& ChannelRefusal() {
  static const base::Error e = refusal("channel", "This Launcher build doesn’t offer that release channel.");
  return e;
}
const base::Error& BusyRefusal() {
  static const base::Error e =
      refusal("", "Another Launcher update action is still running. Try again when it finishes.");
  return e;
}
const base::Error& NothingToDownloadRefusal() {
  static const base::Error e = refusal("", "There’s no Launcher update to download. Check for updates again.");
  return e;
}
const base::Error& NotDownloadedRefusal() {
  static const base::Error e = refusal("", "The Launcher update isn’t downloaded yet. Download it first.");
  return e;
}

}  // namespace wl::launcherupdates
