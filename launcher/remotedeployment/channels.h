// The release channels of the server image that servers may follow: the
// local deployment's channels (without its build-only ones) when the
// launcher passes them, otherwise the single "latest".
//
// Plain values and functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "shell/record.h"

namespace wl::remotedeployment {

struct Channel {
  std::string name;
  std::string label;
  std::string description;

  friend bool operator==(const Channel&, const Channel&) = default;
};

// The manager's option: the channels offered, asked anew at every use. It
// is called under the manager's lock and must not call back into it.
using ReleaseChannels = std::function<std::vector<Channel>()>;

// The option's channels, or {"latest", "Latest", ""} without the option.
std::vector<Channel> OfferedChannels(const ReleaseChannels& release_channels);

// Whether a channel of exactly this name is offered.
bool OffersChannel(const std::vector<Channel>& offered, std::string_view name);

// The refusals of a switch of channel that come before any work on the
// server, as form-wide messages: a channel that is not offered, then a setup
// that is running for the server.
base::Error CheckChannelSwitch(const std::vector<Channel>& offered, std::string_view name, bool setup_running);

}  // namespace wl::remotedeployment

template <>
struct wl::shell::Record<wl::remotedeployment::Channel> {
  using C = remotedeployment::Channel;
  static constexpr std::string_view kName = "ServerChannel";
  static constexpr auto kKeys =
      std::tuple(Key("name", &C::name), Key("label", &C::label), Key("description", &C::description));
};
