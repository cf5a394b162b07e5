#include "launcher/headlessreleases/manifest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ed25519.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/headlessreleases/version.h"

namespace wl::headlessreleases {
namespace {

using Json = base::OrderedJson;


struct Envelope {
  std::optional<std::string> payload;
  std::optional<std::string> signature;
};

struct Image {
  std::string os, arch, digest;
};

struct Payload {
  bool schema_is_one = false;
  std::string product, version, channel, repository;
  std::vector<Image> images;
};

bool KeyIs(const std::string& key, std::string_view field) { return base::AsciiLower(key) == base::AsciiLower(field); }

// A text field: null leaves it as it was; anything but a string fails.
bool DecodeText(const Json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool DecodeBase64(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = base::Base64Decode(value.get_ref<const std::string&>());
  return out.has_value();
}

std::optional<Envelope> DecodeEnvelope(std::string_view body) {
  auto doc = base::ParseOrdered(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  Envelope e;
  for (const auto& [key, value] : doc->items()) {
    bool ok = true;
    if (KeyIs(key, "Payload")) {
      ok = DecodeBase64(value, e.payload);
    } else if (KeyIs(key, "Signature")) {
      ok = DecodeBase64(value, e.signature);
    }
    if (!ok) return std::nullopt;
  }
  return e;
}

bool DecodeImage(const Json& value, Image& out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [key, field] : value.items()) {
    bool ok = true;
    if (KeyIs(key, "OS")) {
      ok = DecodeText(field, out.os);
    } else if (KeyIs(key, "Arch")) {
      ok = DecodeText(field, out.arch);
    } else if (KeyIs(key, "Digest")) {
      ok = DecodeText(field, out.digest);
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<Payload> DecodePayload(std::string_view bytes) {
  auto doc = base::ParseOrdered(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  Payload p;
  for (const auto& [key, value] : doc->items()) {
    bool ok = true;
    if (KeyIs(key, "schemaVersion")) {
      // A whole number only: 1.0 is not a schema version.
      if (value.is_number_integer()) {
        p.schema_is_one = value == 1;
      } else {
        ok = value.is_null();
      }
    } else if (KeyIs(key, "Product")) {
      ok = DecodeText(value, p.product);
    } else if (KeyIs(key, "Version")) {
      ok = DecodeText(value, p.version);
    } else if (KeyIs(key, "Channel")) {
      ok = DecodeText(value, p.channel);
    } else if (KeyIs(key, "Repository")) {
      ok = DecodeText(value, p.repository);
    } else if (KeyIs(key, "Images")) {
      if (value.is_array()) {
        p.images.assign(value.size(), Image{});
        for (size_t i = 0; ok && i < value.size(); ++i) ok = DecodeImage(value[i], p.images[i]);
      } else if (value.is_null()) {
        p.images.clear();
      } else {
        ok = false;
      }
    }
    if (!ok) return std::nullopt;
  }
  return p;
}

bool IsDigest(std::string_view d) {
  constexpr std::string_view kPrefix = "sha256:";
  if (d.size() != kPrefix.size() + 64 || !base::HasPrefix(d, kPrefix)) return false;
  for (char c : d.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<Release> VerifyManifest(std::string_view body, std::string_view channel, std::string_view architecture,
                                     std::string_view repository, std::string_view public_key) {
  auto envelope = DecodeEnvelope(body);
  if (!envelope || !envelope->signature ||
      !base::VerifyEd25519(envelope->payload.value_or(""), *envelope->signature, public_key)) {
    return base::Fail("Wintrope could not verify this release's publisher signature; nothing was installed");
  }

  auto payload = DecodePayload(envelope->payload.value_or(""));
  if (!payload || !payload->schema_is_one || payload->product != kProduct || payload->repository != repository ||
      payload->channel != channel) {
    return base::Fail("Wintrope release does not match this product, repository, or channel");
  }

  auto v = ParseVersion(payload->version);
  if (!v || headlessreleases::ChannelOf(*v) != channel) {
    return base::Fail("invalid Wintrope release version for this channel");
  }

  // Every entry is checked, not only the requested one: a manifest with one
  // bad entry is a bad manifest.
  std::set<std::string> seen;
  const Image* match = nullptr;
  for (const Image& image : payload->images) {
    bool known_arch = image.arch == "amd64" || image.arch == "arm64";
    if (image.os != "linux" || !known_arch || !seen.insert(image.arch).second || !IsDigest(image.digest)) {
      return base::Fail("invalid or duplicate Wintrope release image");
    }
    if (image.arch == architecture) match = &image;
  }
  if (!match) return base::Fail(fmt::format("Wintrope release has no Linux {} image", architecture));
  return Release{payload->version, std::string(architecture), payload->repository + "@" + match->digest};
}

}  // namespace wl::headlessreleases
