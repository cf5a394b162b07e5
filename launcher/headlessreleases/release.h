// A verified server-image release, and the rule that decides whether a newly
// published one may replace the release the launcher keeps.
//
// Immutable once made; safe to share between threads.
#pragma once

#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "shell/record.h"

namespace wl::headlessreleases {

struct Release {
  std::string version;       // as published
  std::string architecture;  // "amd64" or "arm64"
  std::string reference;     // repository "@" digest: the image pinned by digest

  // This release (the candidate) against previous, the one that is kept. No
  // error: the candidate may replace it. An empty previous accepts anything;
  // an older candidate, or one of equal precedence whose version text or
  // reference differs, is refused.
  base::Error CheckPrevious(const Release& previous) const;

  friend bool operator==(const Release&, const Release&) = default;
};

}  // namespace wl::headlessreleases

// {"version", "architecture", "reference"}, in the settings record and
// towards the interface. Read back, missing or null keys leave the field
// empty; a value that is not an object, or a key that is not text, throws
// nlohmann's type_error.
template <>
struct wl::shell::Record<wl::headlessreleases::Release> {
  static constexpr std::string_view kName = "Release";
  static constexpr auto kKeys = std::tuple(Key("version", &headlessreleases::Release::version),
                                           Key("architecture", &headlessreleases::Release::architecture),
                                           Key("reference", &headlessreleases::Release::reference));
};
