/*
 * Lists the release channels on offer and judges a switch against that list, which the caller
 * obtains first and passes in.
 */
#include "launcher/remotedeployment/channels.h"

#include "common/formerrors/formerrors.h"

namespace wl::remotedeployment {

std::vector<Channel> OfferedChannels(const ReleaseChannels& release_channels) {
  // An empty std::function tests false and gives the fallback. A set option that returns no
  // channels gives an empty list, so every name is then refused.
  if (release_channels) return release_channels();
  return {Channel{.name = "latest", .label = "Latest", .description = ""}};
}

bool OffersChannel(const std::vector<Channel>& offered, std::string_view name) {
  for (const Channel& c : offered) {
    if (c.name == name) return true;
  }
  return false;
}

base::Error CheckChannelSwitch(const std::vector<Channel>& offered, std::string_view name, bool setup_running) {
  if (!OffersChannel(offered, name)) return formerrors::FormWide("This Launcher doesn't offer that release channel.");
  if (setup_running) return formerrors::FormWide("Wait for setup to finish before switching release channel.");
  return {};
}

}  // namespace wl::remotedeployment
