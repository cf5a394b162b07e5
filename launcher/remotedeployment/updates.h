// Server updates: the newest release of a server's channel, and whether it
// may replace the running one.
#pragma once

#include <string>

#include "launcher/remotedeployment/setup_records.h"
#include "shell/record.h"

namespace wl::remotedeployment {

// The result of a check for updates.
struct Update {
  Release release;
  bool available = false;
  std::string changelog;
  friend bool operator==(const Update&, const Update&) = default;
};

// Whether candidate may replace running: another image, and a version that
// ranks above the running one's (or the running release has none).
bool Available(const Release& candidate, const Release& running);

}  // namespace wl::remotedeployment

template <>
struct wl::shell::Record<wl::remotedeployment::Update> {
  using U = remotedeployment::Update;
  static constexpr std::string_view kName = "ServerUpdate";
  static constexpr auto kKeys = std::tuple(Key("release", &U::release), Key("available", &U::available),
                                           Key("changelog", &U::changelog));
};
