// The guided Windows setup, one step per request of the interface: the
// request, the phases and warnings of the setup record (record.h), and which
// Docker failures the setup may handle.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "shell/record.h"

namespace wl::deployment {

struct SetupRequest {
  std::string action;          // "action": "begin", "continue", "restart" or "open_docker"
  bool start_on_login = false;  // "startOnLogin": Docker Desktop starts when the user signs in

  friend bool operator==(const SetupRequest&, const SetupRequest&) = default;
};

// The phases of SetupRecord::phase.
inline constexpr std::string_view kSetupWorking = "working";
inline constexpr std::string_view kSetupRestart = "restart";
inline constexpr std::string_view kSetupDocker = "docker";
inline constexpr std::string_view kSetupComplete = "complete";
inline constexpr std::string_view kSetupFailed = "failed";

// The warnings a setup record may carry.
inline constexpr std::string_view kResumeNotSetWarning =
    "Setup won’t resume automatically after a Windows restart. Open Wintrope Launcher yourself to continue.";
inline constexpr std::string_view kResumeNotClearedWarning =
    "Launcher couldn’t clear automatic setup resumption. It may reopen when you next sign into Windows; Wintrope can "
    "still be used.";
inline constexpr std::string_view kStartOnLoginWarning =
    "Automatic startup couldn’t be configured. Check Docker Desktop’s startup setting, or start it manually after "
    "signing into Windows.";

// Whether the guided setup may handle a computer whose engine connection
// ended with err: a connected engine, Docker not found, or Docker Desktop's
// engine not answering (its context, or the default named pipe) unless it
// refused access. Every other failure is not the setup's to mend.
bool SetupEligible(const base::Error& err);

}  // namespace wl::deployment

template <>
struct wl::shell::Record<wl::deployment::SetupRequest> {
  static constexpr std::string_view kName = "SetupRequest";
  static constexpr auto kKeys = std::tuple(Key("action", &deployment::SetupRequest::action),
                                           Key("startOnLogin", &deployment::SetupRequest::start_on_login));
};
