#include "launcher/headlessreleases/release.h"

#include "base/version.h"

namespace wl::headlessreleases {

base::Error Release::CheckPrevious(const Release& previous) const {
  if (previous.version.empty()) return base::Error();
  auto candidate = base::ParseVersion(version);
  if (!candidate) return candidate.error();
  auto kept = base::ParseVersion(previous.version);
  if (!kept) return base::New("retained Wintrope release version is invalid");
  int order = base::CompareVersion(*candidate, *kept);
  if (order < 0) return base::New("refusing an older Wintrope release; the existing version has been retained");
  if (order > 0) return base::Error();
  // Equal precedence with another text (build metadata) or another digest
  // means the publisher changed what this version names.
  if (version != previous.version || reference != previous.reference) {
    return base::New("this published Wintrope version has changed; the existing version has been retained");
  }
  return base::Error();
}

void to_json(base::OrderedJson& j, const Release& r) {
  j = base::OrderedJson{{"version", r.version}, {"architecture", r.architecture}, {"reference", r.reference}};
}

void from_json(const base::OrderedJson& j, Release& r) {
  if (!j.is_object()) {
    throw base::OrderedJson::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
  }
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  r.version = text("version");
  r.architecture = text("architecture");
  r.reference = text("reference");
}

}  // namespace wl::headlessreleases
