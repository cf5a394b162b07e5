#include "testing/releaseservice/payload.h"

#include "base/json.h"

namespace wl::releaseservice {

std::string Payload::Json() const {
  base::OrderedJson images = base::OrderedJson::array();
  for (const ImageEntry& i : Images) images.push_back({{"OS", i.OS}, {"Arch", i.Arch}, {"Digest", i.Digest}});
  return base::Dump(base::OrderedJson{{"schemaVersion", schemaVersion},
                                      {"Product", Product},
                                      {"Version", Version},
                                      {"Channel", Channel},
                                      {"Repository", Repository},
                                      {"Images", images}});
}

std::string Digest(char digit) { return "sha256:" + std::string(64, digit); }

}  // namespace wl::releaseservice
