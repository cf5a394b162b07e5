// The guided Windows setup, one step per request of the interface.
#pragma once

#include <string>

#include "shell/record.h"

namespace wl::deployment {

struct SetupRequest {
  std::string action;          // "action": "begin", "continue", "restart" or "open_docker"
  bool start_on_login = false;  // "startOnLogin": Docker Desktop starts when the user signs in

  friend bool operator==(const SetupRequest&, const SetupRequest&) = default;
};

}  // namespace wl::deployment

template <>
struct wl::shell::Record<wl::deployment::SetupRequest> {
  static constexpr std::string_view kName = "SetupRequest";
  static constexpr auto kKeys = std::tuple(Key("action", &deployment::SetupRequest::action),
                                           Key("startOnLogin", &deployment::SetupRequest::start_on_login));
};
