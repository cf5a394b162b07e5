/*
 * Decides which channels a build offers, validates the embedded manifest address and key, and
 * keeps the user's chosen channel in a small JSON file. Configuration runs from EmbeddedConfig
 * through ConfigFrom to ConfiguredUpdates, and the first value that fails ends it with an error.
 * StoredChannels returns a read and a write closure that share one cleanup flag, so whichever is
 * called first clears the leftovers. The stored text is handed back as found: whether the build
 * offers it is left to ChannelOffered.
 */
#include "launcher/launcherupdates/channels.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/version.h"
#include "common/formerrors/formerrors.h"
#include "launcher/buildconfig/buildconfig.h"
#include "launcher/launcherupdates/publickey.h"

namespace wl::launcherupdates {
namespace {

// The preference write's staged files: hidden, and found again by the name
// when a crash left one behind.
constexpr std::string_view kStagePrefix = ".updates-";
// {"channel":"alpha"} and room for a hand-edited file; the file is read at
// every status poll.
constexpr size_t kMaxPreferenceBytes = 4096;

// Removes staged files of earlier writes. Only this launcher writes the
// preference, under its owner's lock, so none of them is still being written.
void RemoveStaleStaged(const std::string& dir) {
  // A folder that is missing or can't be listed sets ec, which ends the loop without an exception.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;  // best effort: a file that stays is only clutter
    if (!it->path().filename().string().starts_with(kStagePrefix)) continue;
    // symlink_status does not follow links, so a link or folder bearing the prefix is left alone.
    if (it->symlink_status(ignored).type() == std::filesystem::file_type::regular) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

bool ChannelOffered(std::string_view current_version, std::string_view channel) {
  if (channel == kStable) return true;
  if (channel != kBeta && channel != kAlpha) return false;
  // The build's own version decides: 0.3.0-alpha.1 offers all three channels, 0.2.2 only stable. A
  // version that can't be parsed, such as "dev", counts as a release build.
  base::Result<std::string> own = base::VersionChannel(current_version);
  return own && *own != kStable;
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
  // The key file's bytes in whatever form they were embedded, not yet reduced to the raw 32-byte
  // key.
  return *key;
}

base::Result<Config> EmbeddedConfig(const std::string& current_version) {
  return ConfigFrom(buildconfig::kLauncherUpdateManifestUrl, buildconfig::kLauncherUpdatePublicKey, current_version);
}

base::Result<Config> ConfigFrom(std::string_view manifest_url, std::string_view public_key_base64,
                                const std::string& current_version) {
  auto key = ConfiguredUpdates(manifest_url, public_key_base64);
  if (!key) return base::Fail(key.error());
  Config c;
  // Set only once both values have passed; channels and check_interval keep their defaults.
  c.enabled = true;
  c.manifest_url = std::string(manifest_url);
  c.public_key = std::move(*key);
  c.current_version = current_version;
  return c;
}

ChannelPreferences StoredChannels(const std::string& path) {
  ChannelPreferences p;
  // Shared because std::function copies its closure: each copy must see the same flag. A second
  // cleanup could delete a file that a write has just staged.
  auto cleaned = std::make_shared<std::once_flag>();
  auto clean = [path, cleaned] { std::call_once(*cleaned, [&] { RemoveStaleStaged(base::DirName(path)); }); };
  p.read = [path, clean]() -> base::Result<std::string> {
    clean();
    // Not a FIFO or device in its place: the read runs under the owner's lock.
    auto bytes = base::ReadRegularFile(path, kMaxPreferenceBytes);
    if (!bytes) {
      // No file is the normal state before the first choice and reads as "", while other read
      // errors are passed on.
      if (base::IsNotExist(bytes.error())) return std::string();
      return base::Fail(bytes.error());
    }
    auto doc = base::Parse(*bytes);
    if (!doc) return base::Fail(base::Wrap(doc.error(), "decode " + path));
    if (doc->is_null()) return std::string();
    if (!doc->is_object()) return base::Fail("decode " + path + ": not a JSON object");
    base::JsonReader r;
    std::string channel = r.Text(*doc, "channel");
    if (!r.ok()) return base::Fail("decode " + path + ": \"channel\" is not a text");
    return channel;
  };
  p.write = [path, clean](const std::string& channel) -> base::Error {
    // Must come before the write, whose own staged file bears the prefix that the cleanup removes.
    clean();
    base::OrderedJson doc;
    doc["channel"] = channel;
    return base::WriteFileAtomic(path, base::Dump(doc), kStagePrefix);
  };
  return p;
}

// Made once, with English texts; never changed afterwards.
const base::Error& ChannelRefusal() {
  // A function-local static is built once, even with concurrent first calls, and the returned
  // reference stays valid afterwards.
  static const base::Error e =
      formerrors::ForField("channel", "This Launcher build doesn’t offer that release channel.");
  return e;
}
const base::Error& BusyRefusal() {
  static const base::Error e =
      formerrors::FormWide("Another Launcher update action is still running. Try again when it finishes.");
  return e;
}
const base::Error& NothingToDownloadRefusal() {
  static const base::Error e =
      formerrors::FormWide("There’s no Launcher update to download. Check for updates again.");
  return e;
}
const base::Error& NotDownloadedRefusal() {
  static const base::Error e = formerrors::FormWide("The Launcher update isn’t downloaded yet. Download it first.");
  return e;
}

}  // namespace wl::launcherupdates
