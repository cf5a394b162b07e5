/*
 * Writes a release payload as JSON with its keys in a fixed order, and makes digest text for its
 * images.
 */
#include "testing/releaseservice/payload.h"

#include "base/json.h"

namespace wl::releaseservice {

std::string Payload::Json() const {
  // Starting from an array makes an empty image list come out as [] and not null.
  base::OrderedJson entries = base::OrderedJson::array();
  for (const ImageEntry& i : images) entries.push_back({{"OS", i.os}, {"Arch", i.arch}, {"Digest", i.digest}});
  return base::Dump(base::OrderedJson{{"schemaVersion", schema_version},
                                      {"Product", product},
                                      {"Version", version},
                                      {"Channel", channel},
                                      {"Repository", repository},
                                      {"Images", entries}});
}

// The digit is not checked.
std::string Digest(char digit) { return "sha256:" + std::string(64, digit); }

}  // namespace wl::releaseservice
