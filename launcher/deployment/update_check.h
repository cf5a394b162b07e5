// Whether a newer server image than the installed one is published on the
// installed image's channel. The check changes nothing.
#pragma once

#include <string>

#include "launcher/headlessreleases/release.h"
#include "shell/record.h"

namespace wl::deployment {

// A result without a release (nothing installed, or a failure) has every
// field empty or false.
struct ImageUpdate {
  std::string changelog;               // "changelog": Markdown, or "" when unreadable
  std::string channel;                 // "channel": as the user names it ("latest")
  headlessreleases::Release release;  // "release": the newest verified release
  bool available = false;              // "available": it is not the installed image's release

  friend bool operator==(const ImageUpdate&, const ImageUpdate&) = default;
};

}  // namespace wl::deployment

template <>
struct wl::shell::Record<wl::deployment::ImageUpdate> {
  static constexpr std::string_view kName = "ImageUpdate";
  static constexpr auto kKeys = std::tuple(Key("changelog", &deployment::ImageUpdate::changelog),
                                           Key("channel", &deployment::ImageUpdate::channel),
                                           Key("release", &deployment::ImageUpdate::release),
                                           Key("available", &deployment::ImageUpdate::available));
};
