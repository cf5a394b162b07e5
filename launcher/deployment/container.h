// The one Docker container the launcher owns on this computer: its fixed
// names, mounts, environment and published port, and the arguments that
// create it. Computed once when the deployment opens; immutable afterwards,
// so it may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "launcher/deployment/hostuser.h"

namespace wl::deployment {

// The ownership label on the container and its home volume.
inline constexpr std::string_view kOwnerLabelKey = "com.wintrope.launcher";
inline constexpr std::string_view kOwnerLabelValue = "headless-v1";
// Where the host-identity file appears inside the container.
inline constexpr std::string_view kIdentityMountPath = "/run/wintrope/host-identity.json";

struct ContainerConfig {
  std::string name = "wintrope-launcher-headless";
  // The volume that holds the rest of the container user's home.
  std::string volume = "wintrope-launcher-headless-home";
  // The loopback port on this computer.
  std::string port = "8787";
  // The container user's home inside the container.
  std::string home = "/home/wintrope";
  // The data folder on this computer (~/.wintrope), mounted into the home.
  std::string data;
  // The host-identity file beside the settings record.
  std::string identity_file;
  int64_t uid = 1000;
  int64_t gid = 1000;
  // IANA name; empty when unknown.
  std::string time_zone;
  // "windows" or "linux".
  std::string launcher_platform;
  std::string launcher_version;

  // The six entries the runtime check requires exactly once.
  std::vector<std::string> environment() const;
  // Every entry given at creation: the six, the tool folders, TZ when known,
  // and the deployment, platform and version entries.
  std::vector<std::string> CreateEnvironment() const;
  // The client arguments of "container create" for an immutable image ID.
  std::vector<std::string> CreateArgs(const std::string& image_id) const;
  // The three --mount specifications: home volume, data folder, identity file.
  std::vector<std::string> MountSpecs() const;
  // "http://127.0.0.1:" and the port.
  std::string url() const;
  // The data folder's mount point inside the container.
  std::string DataMountPath() const { return home + "/.wintrope"; }
};

// The definition for a host user, a settings-record path and a launcher
// version. Errors: "invalid container home path", "a non-root host UID/GID is
// required", "Wintrope data home must be an absolute path without line breaks".
base::Result<ContainerConfig> ConfigureContainer(const HostUser& user, const std::string& state_path,
                                                 const std::string& launcher_version);

// Whether Docker's report of a bind source names the expected host folder,
// also in the forms under which Docker Desktop reports host folders.
bool BindSourceMatches(std::string_view reported, std::string_view expected, std::string_view platform);

// Lexical clean-up of a slash-separated path: repeated slashes, "." and ".."
// resolved, no trailing slash; "" becomes ".".
std::string CleanPosixPath(std::string_view path);

// One line of comma-separated fields, as Docker's --mount option reads it: a
// field with a comma, a quotation mark or a line break, or that begins with
// white space, is quoted, with its quotation marks doubled.
std::string CsvLine(const std::vector<std::string>& fields);

// The application identifier of the single-instance lock.
inline constexpr std::string_view kInstanceID = "com.wintrope.launcher";

}  // namespace wl::deployment
