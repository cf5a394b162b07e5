// The launcher's one update provider: reads the signed manifest of every
// channel from "stable" up to the one the user follows and returns the newest
// release whose signed identity binds its version, channel and artifact
// digest to the publisher's key.
//
// Thread-safe: nothing changes after construction; the effective channel is
// read through its function (the owner's lock) at the start of each call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcherupdates/channels.h"
#include "launcher/launcherupdates/updater.h"

namespace wl::launcherupdates {

// The 32 raw bytes of an embedded key: raw, or a PKIX file bare or in PEM.
base::Result<std::string> ReleasePublicKey(std::string_view bytes);

// The manifest address of channel: the stable address with the last element
// of its path replaced by the channel name.
base::Result<std::string> ChannelManifestUrl(const std::string& stable_url, std::string_view channel);

// The channels a follower of channel reads, most stable first.
std::vector<Channel> ChannelsToRead(std::string_view channel);

base::Error VerifyReleaseIdentity(const UpdaterRelease& release, std::string_view key);

class ChannelProvider final : public UpdateProvider {
 public:
  std::string Name() const override { return "wintrope-launcher-channels"; }
  base::Result<std::optional<UpdaterRelease>> Check(const base::Context& ctx, const UpdateRequest& request) override;
  base::Error Download(const base::Context& ctx, const std::optional<UpdaterRelease>& release,
                       const DownloadWriter& writer, const DownloadProgress& progress) override;

 private:
  friend base::Result<std::unique_ptr<ChannelProvider>> NewChannelProvider(const std::string&,
                                                                           std::function<Channel()>,
                                                                           std::string_view,
                                                                           const ManifestEndpointFactory&);
  ChannelProvider() = default;

  std::string key_;
  std::map<Channel, std::unique_ptr<ManifestEndpoint>> providers_;
  std::function<Channel()> channel_;
};

// make_endpoint builds each channel's endpoint (the shell's updater supplies
// it, with its web client).
base::Result<std::unique_ptr<ChannelProvider>> NewChannelProvider(const std::string& manifest_url,
                                                                  std::function<Channel()> channel,
                                                                  std::string_view public_key,
                                                                  const ManifestEndpointFactory& make_endpoint);

}  // namespace wl::launcherupdates
