// What a server offers before Wintrope is set up on it: the prerequisite
// checks, run one short command each over a connection.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/remotedeployment/connection.h"
#include "shell/record.h"

namespace wl::remotedeployment {

inline constexpr std::string_view kCheckPassed = "passed";
inline constexpr std::string_view kCheckBlocked = "blocked";
inline constexpr std::string_view kCheckInfo = "info";
inline constexpr std::string_view kCheckWarning = "warning";
inline constexpr std::string_view kCheckAction = "action";

struct Check {
  std::string name;
  std::string status;  // one of kCheck*
  std::string message;
  friend bool operator==(const Check&, const Check&) = default;
};

struct Inspection {
  bool ready = false;
  std::string summary;
  std::vector<Check> checks;  // never null in JSON
  friend bool operator==(const Inspection&, const Inspection&) = default;
};

// Runs the probes in order on connection. A probe's failure is a finding;
// the only error is the context's, when it has ended by the last probe.
// installed: the server already runs Wintrope (lower size thresholds).
base::Result<Inspection> Inspect(const base::Context& ctx, Connection& connection, std::string_view sudo_password,
                                 bool installed);

// The os-release text as keys and values.
std::map<std::string, std::string> ReleaseValues(std::string_view text);
// The free KiB in "df -Pk" output; "unexpected disk capacity output".
base::Result<uint64_t> AvailableDisk(std::string_view text);

}  // namespace wl::remotedeployment

template <>
struct wl::shell::Record<wl::remotedeployment::Check> {
  static constexpr std::string_view kName = "Check";
  static constexpr auto kKeys = std::tuple(Key("name", &remotedeployment::Check::name),
                                           Key("status", &remotedeployment::Check::status),
                                           Key("message", &remotedeployment::Check::message));
};

template <>
struct wl::shell::Record<wl::remotedeployment::Inspection> {
  static constexpr std::string_view kName = "Inspection";
  static constexpr auto kKeys = std::tuple(Key("ready", &remotedeployment::Inspection::ready),
                                           Key("summary", &remotedeployment::Inspection::summary),
                                           Key("checks", &remotedeployment::Inspection::checks));
};
