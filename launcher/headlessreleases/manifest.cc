/*
 * Turns a signed release document into the Release for one channel and architecture, or into the
 * error of the first check that fails. VerifyManifest unwraps the envelope, checks the signature
 * over the decoded payload bytes, and hands those same bytes to the payload decoder only after
 * that. The decoders answer malformed input with an empty optional and no reason, so the texts a
 * user sees are chosen in VerifyManifest alone. Decoding checks only the shape of the data;
 * whether the values are the right ones is decided afterwards.
 */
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
#include "base/json_reader.h"
#include "base/text.h"
#include "base/version.h"

namespace wl::headlessreleases {
namespace {

using Json = base::OrderedJson;


// Optional members keep one that was absent or null apart from one that decoded to no bytes. An
// absent signature is refused outright, while an absent payload is verified as the empty string.
struct Envelope {
  std::optional<std::string> payload;
  std::optional<std::string> signature;
};

struct Image {
  std::string os, arch, digest;
};

// The defaults are values that the later checks refuse: without a schemaVersion the flag stays
// false, and without a Product the text stays empty and differs from kProduct.
struct Payload {
  bool schema_is_one = false;
  std::string product, version, channel, repository;
  std::vector<Image> images;
};

// The two documents are read member by member: every member whose key equals
// a field's name without regard to case is read in turn, so the later of two
// spellings counts; null leaves a field as it was; a member of another type
// fails the document.
bool KeyIs(std::string_view key, std::string_view field) { return base::EqualFold(key, field); }

bool DecodeBase64(base::OrderedJsonReader& r, const Json& value, std::optional<std::string>& out,
                  std::string_view field) {
  if (value.is_null()) return true;
  std::string text;
  if (!r.ReadValue(value, &text, field)) return false;
  // Text that is not base64 empties out, even when an earlier spelling had filled it, and the
  // false result then fails the whole envelope.
  out = base::Base64Decode(text);
  return out.has_value();
}

std::optional<Envelope> DecodeEnvelope(std::string_view body) {
  // Unsigned, so only its two members are built.
  auto doc = base::ParseOrdered(
      body, [](std::string_view key) { return KeyIs(key, "Payload") || KeyIs(key, "Signature"); });
  // Members that the filter passes over must still be well-formed: a body opening with {"x":[1,},
  // is refused here.
  if (!doc || !doc->is_object()) return std::nullopt;
  base::OrderedJsonReader r;
  Envelope e;
  for (const auto& [key, value] : doc->items()) {
    bool ok = true;
    if (KeyIs(key, "Payload")) {
      ok = DecodeBase64(r, value, e.payload, "Payload");
    } else if (KeyIs(key, "Signature")) {
      ok = DecodeBase64(r, value, e.signature, "Signature");
    }
    if (!ok) return std::nullopt;
  }
  return e;
}

bool DecodeImage(base::OrderedJsonReader& r, const Json& value, Image& out) {
  // A null entry stays an Image of empty strings, which VerifyManifest refuses because its os is
  // not "linux".
  if (value.is_null()) return true;
  if (!value.is_object()) {
    r.Mismatch(value, base::JsonKind::kObject, "Images");
    return false;
  }
  for (const auto& [key, field] : value.items()) {
    bool ok = true;
    if (KeyIs(key, "OS")) {
      ok = r.ReadValue(field, &out.os, "OS");
    } else if (KeyIs(key, "Arch")) {
      ok = r.ReadValue(field, &out.arch, "Arch");
    } else if (KeyIs(key, "Digest")) {
      ok = r.ReadValue(field, &out.digest, "Digest");
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<Payload> DecodePayload(std::string_view bytes) {
  auto doc = base::ParseOrdered(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  base::OrderedJsonReader r;
  Payload p;
  for (const auto& [key, value] : doc->items()) {
    bool ok = true;
    if (KeyIs(key, "schemaVersion")) {
      // A whole number only: 1.0 is not a schema version.
      if (value.is_number_integer()) {
        // Assigned rather than only set, so a later spelling with the value 2 takes back an
        // earlier 1.
        p.schema_is_one = value == 1;
      } else if (!value.is_null()) {
        r.Mismatch(value, base::JsonKind::kInteger, "schemaVersion");
        ok = false;
      }
    } else if (KeyIs(key, "Product")) {
      ok = r.ReadValue(value, &p.product, "Product");
    } else if (KeyIs(key, "Version")) {
      ok = r.ReadValue(value, &p.version, "Version");
    } else if (KeyIs(key, "Channel")) {
      ok = r.ReadValue(value, &p.channel, "Channel");
    } else if (KeyIs(key, "Repository")) {
      ok = r.ReadValue(value, &p.repository, "Repository");
    } else if (KeyIs(key, "Images")) {
      if (value.is_array()) {
        // A second Images member replaces the first list whole; entries of the two are not merged.
        p.images.assign(value.size(), Image{});
        for (size_t i = 0; ok && i < value.size(); ++i) ok = DecodeImage(r, value[i], p.images[i]);
      } else if (value.is_null()) {
        p.images.clear();
      } else {
        r.Mismatch(value, base::JsonKind::kArray, "Images");
        ok = false;
      }
    }
    if (!ok) return std::nullopt;
  }
  return p;
}

bool IsDigest(std::string_view d) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length must be exactly 7 + 64 = 71 characters, and the loop below takes lower-case hex
  // only, so one digest has one spelling.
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

  auto v = base::ParseVersion(payload->version);
  // The declared channel was compared above; this ties the version to it as well. A payload that
  // says "stable" but carries 1.5.0-beta.1 is refused, because its version's channel is "beta".
  if (!v || v->Channel() != channel) {
    return base::Fail("invalid Wintrope release version for this channel");
  }

  // Every entry is checked, not only the requested one: a manifest with one
  // bad entry is a bad manifest.
  std::set<std::string> seen;
  // Points into payload->images, which must therefore stay unchanged until the digest has been
  // copied into the result.
  const Image* match = nullptr;
  for (const Image& image : payload->images) {
    bool known_arch = image.arch == "amd64" || image.arch == "arm64";
    // The architecture alone is a sufficient key for duplicates, since an entry for another system
    // than linux fails before the insert. Two amd64 entries are refused even when their digests
    // agree.
    if (image.os != "linux" || !known_arch || !seen.insert(image.arch).second || !IsDigest(image.digest)) {
      return base::Fail("invalid or duplicate Wintrope release image");
    }
    if (image.arch == architecture) match = &image;
  }
  if (!match) return base::Fail(fmt::format("Wintrope release has no Linux {} image", architecture));
  return Release{payload->version, std::string(architecture), payload->repository + "@" + match->digest};
}

}  // namespace wl::headlessreleases
