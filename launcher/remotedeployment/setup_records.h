// Where each server's setup stands: its record, kept in memory and in the
// setup file (server_setup.json), written whole at every change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/staged_file.h"
#include "launcher/headlessreleases/release.h"
#include "launcher/remotedeployment/channels.h"
#include "launcher/remotedeployment/inspection.h"
#include "shell/record.h"

namespace wl::remotedeployment {

using headlessreleases::Release;

// Setup states, and phases.
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateCreating = "creating";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateReconnecting = "reconnecting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateRemoved = "removed";
inline constexpr std::string_view kStateDisconnected = "disconnected";  // the interface's copy only
inline constexpr std::string_view kPhaseCreate = "create";
inline constexpr std::string_view kPhaseConnect = "connect";
inline constexpr std::string_view kPhasePrepare = "prepare";
inline constexpr std::string_view kPhaseDownload = "download";
inline constexpr std::string_view kPhaseStart = "start";
inline constexpr std::string_view kPhaseReady = "ready";

// A host key shown to the user to confirm.
struct HostKey {
  std::string address;  // the endpoint
  std::string algorithm;
  std::string fingerprint;
  bool changed = false;
  std::string message;  // left out when empty
  friend bool operator==(const HostKey&, const HostKey&) = default;
};

struct SetupStatus {
  std::string state;
  std::string attempt;
  std::string phase;
  std::string message;
  std::string details;
  std::string log;
  std::vector<Check> checks;
  Release release;
  bool installed = false;
  std::string action;
  Release running;
  std::string running_channel;
  Release previous;
  std::string previous_channel;
  std::string managed_by;
  std::string channel;
  std::string cloud_provider;
  bool unconfirmed = false;  // the interface's copy only
  std::string host_key;
  bool connected = false;       // the interface's copy only
  bool newer_launcher = false;  // the interface's copy only
  std::vector<Channel> channels;              // the interface's copy only
  std::optional<HostKey> changed_host_key;    // the interface's copy only; left out when none
  std::vector<std::string> removed;
  friend bool operator==(const SetupStatus&, const SetupStatus&) = default;
};

// One entry of the server list.
struct Server {
  std::string id;
  friend bool operator==(const Server&, const Server&) = default;
};

using SetupMap = std::map<std::string, SetupStatus, std::less<>>;

// The setup file at path: empty when missing; a read failure unchanged,
// "read server setup: %w" for text that is not the map, "invalid server
// setup state" for null. Records of earlier launchers are brought up to
// date: their repairing or switching flag becomes the action, and a ready
// record is installed, running its release when it names none.
base::Result<SetupMap> ReadSetups(const std::string& path);
// The file's exact text for setups: compact, ids in order, every record with
// all its keys in order; the interface's fields false, null or left out.
std::string SetupFileText(const SetupMap& setups);
// Writes that text through WriteAuth; the writer's errors, unwrapped.
base::Error WriteSetups(const std::string& path, const SetupMap& setups, base::FileCalls* calls = nullptr);
// The record without what only the interface's copy holds.
SetupStatus StoredSetup(SetupStatus record);

}  // namespace wl::remotedeployment

template <>
struct wl::shell::Record<wl::remotedeployment::HostKey> {
  using H = remotedeployment::HostKey;
  static constexpr std::string_view kName = "HostKey";
  static constexpr auto kKeys =
      std::tuple(Key("address", &H::address), Key("algorithm", &H::algorithm), Key("fingerprint", &H::fingerprint),
                 Key("changed", &H::changed), Key("message", &H::message).OmitEmpty());
};

template <>
struct wl::shell::Record<wl::remotedeployment::SetupStatus> {
  using S = remotedeployment::SetupStatus;
  static constexpr std::string_view kName = "SetupStatus";
  static constexpr auto kKeys = std::tuple(
      Key("state", &S::state), Key("attempt", &S::attempt), Key("phase", &S::phase), Key("message", &S::message),
      Key("details", &S::details), Key("log", &S::log), Key("checks", &S::checks), Key("release", &S::release),
      Key("installed", &S::installed), Key("action", &S::action), Key("running", &S::running),
      Key("runningChannel", &S::running_channel), Key("previous", &S::previous),
      Key("previousChannel", &S::previous_channel), Key("managedBy", &S::managed_by), Key("channel", &S::channel),
      Key("cloudProvider", &S::cloud_provider), Key("unconfirmed", &S::unconfirmed), Key("hostKey", &S::host_key),
      Key("connected", &S::connected), Key("newerLauncher", &S::newer_launcher), Key("channels", &S::channels),
      Key("changedHostKey", &S::changed_host_key).OmitEmpty(), Key("removed", &S::removed).NullWhenEmpty());
};

template <>
struct wl::shell::Record<wl::remotedeployment::Server> {
  static constexpr std::string_view kName = "Server";
  static constexpr auto kKeys = std::tuple(Key("id", &remotedeployment::Server::id));
};
