// Release channels, the update configuration a build embeds, and the user's
// stored choice of channel in "updates.json".
//
// A release build offers "stable" alone, so editing the preference file never
// moves it to a pre-release channel; a pre-release build offers all three.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace wl::launcherupdates {

// "stable", "beta" or "alpha".
using Channel = std::string;

inline constexpr std::string_view kStable = "stable";
inline constexpr std::string_view kBeta = "beta";
inline constexpr std::string_view kAlpha = "alpha";
// Most stable first.
inline constexpr std::array<std::string_view, 3> kChannels = {kStable, kBeta, kAlpha};

// The stored preference. Either function may be empty.
struct ChannelPreferences {
  // The stored text; "" when nothing is stored.
  std::function<base::Result<std::string>()> read;
  std::function<base::Error(const std::string& channel)> write;
};

struct Config {
  // The stored preference; none by default (main sets it).
  std::optional<ChannelPreferences> channels;
  // Default false; EmbeddedConfig sets true.
  bool enabled = false;
  // The stable channel's manifest address. Default "".
  std::string manifest_url;
  // The publisher's key as embedded: the PEM file's bytes. Default "".
  std::string public_key;
  // The launcher's own version. Default "".
  std::string current_version;
  // Period of automatic checks. Default 6 hours.
  std::chrono::nanoseconds check_interval = std::chrono::hours(6);
};

// Whether a build of version current_version offers channel.
bool ChannelOffered(std::string_view current_version, std::string_view channel);
// The offered channels, most stable first.
std::vector<Channel> OfferedChannels(std::string_view current_version);

// Validates an embedded manifest address and base64 public key; gives the key's
// decoded bytes.
base::Result<std::string> ConfiguredUpdates(std::string_view manifest_url, std::string_view public_key_base64);

// The configuration over the values built into this program. An error ends the
// launcher's start.
base::Result<Config> EmbeddedConfig(const std::string& current_version);
// The same over the given values: the entry point's own copy of them, which a
// second build of the program (a newer version, a test build) sets apart.
base::Result<Config> ConfigFrom(std::string_view manifest_url, std::string_view public_key_base64,
                                const std::string& current_version);

// Read and Write over the preference file at path: {"channel":"beta"}. The
// first use removes ".updates-*" files that interrupted writes left beside it.
ChannelPreferences StoredChannels(const std::string& path);

// Prepared field-error lists, recognised by identity (base::Is).
const base::Error& ChannelRefusal();
const base::Error& BusyRefusal();
const base::Error& NothingToDownloadRefusal();
const base::Error& NotDownloadedRefusal();

}  // namespace wl::launcherupdates
