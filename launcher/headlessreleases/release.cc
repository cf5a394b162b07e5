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

}  // namespace wl::headlessreleases
