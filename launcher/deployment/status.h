// The status snapshot the interface polls: whether Docker answers, the
// container's state, whether Wintrope answers in the browser, the running
// operation, the images, what the user may do and the view to draw.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "shell/record.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/failures.h"
#include "launcher/deployment/presentation.h"
#include "launcher/deployment/record.h"

namespace wl::deployment {

// Something the user should know that stops nothing.
struct Warning {
  std::string message;  // "message"
  std::string details;  // "details"?

  friend bool operator==(const Warning&, const Warning&) = default;
};

// The guided Windows setup's flags; only on Windows with a setup host.
struct SetupStatus {
  bool active = false;          // "active": a setup is unfinished
  bool automatic = false;       // "automatic": it continues by itself
  bool can_configure = false;    // "canConfigure": StartOnLogin may still be chosen
  bool start_on_login = false;    // "startOnLogin": the stored choice

  friend bool operator==(const SetupStatus&, const SetupStatus&) = default;
};

struct Status {
  std::shared_ptr<const ActionFailure> last_failure;  // "lastFailure"?
  std::vector<Warning> warnings;                     // "warnings"?
  // Not sent; for the view: the container may be stopped, or repaired,
  // although a check failed.
  bool can_stop = false;
  bool can_repair = false;
  std::optional<SetupStatus> setup;          // "setup"?
  deployment::View view;                    // "view"
  bool docker_ready = false;                 // "dockerReady"
  std::string docker_context;                // "dockerContext"
  std::string container_state = "absent";    // "containerState": "absent", "unavailable" or Docker's word
  bool browser_ready = false;                // "browserReady"
  std::string busy;                         // "busy"
  std::string message;                      // "message"
  std::string image_id;                      // "imageID": the existing container's image
  std::string previous_image_id;              // "previousImageID"
  std::vector<Channel> channels;            // "channels"
  std::string default_channel;               // "defaultChannel"
  std::string update_channel;                // "updateChannel"
  std::optional<PreparedImage> installed;   // "installed", null when absent
  std::optional<PreparedImage> prepared;    // "prepared", null when absent
  std::optional<PreparedImage> previous;    // "previous", null when absent
  bool can_apply = false;                    // "canApply"
  bool can_revert = false;                   // "canRevert"
  std::string launcher_version;              // "launcherVersion"
  std::string url;                          // "url"
  bool can_build = false;                    // "canBuild": always false
  bool can_reset = false;                    // "canReset": always false
  std::string build_output;                  // "buildOutput"
};

// The marks that go with a snapshot into the view.
struct StatusMarks {
  bool installed = false;    // the record still names an installed image
  bool recoverable = false;  // Docker lost it, but it came from a verified release
};

// Which of the snapshot's images Docker still has, and what may be done with
// them. container: the image of the existing container, or none. list is
// asked only when an image needs checking; allows tells the offered
// channels. Returns the failure that ends the status (a failed listing
// without a container), else none; a failed listing with a container is a
// warning.
base::Error ReconcileImages(Status& s, StatusMarks& marks, const std::optional<std::string>& container,
                            const std::function<base::Result<std::vector<std::string>>()>& list,
                            const std::function<bool(std::string_view)>& allows);

}  // namespace wl::deployment

template <>
struct wl::shell::Record<wl::deployment::Warning> {
  static constexpr std::string_view kName = "Warning";
  static constexpr auto kKeys = std::tuple(Key("message", &deployment::Warning::message),
                                           Key("details", &deployment::Warning::details).OmitEmpty());
};

template <>
struct wl::shell::Record<wl::deployment::SetupStatus> {
  using S = deployment::SetupStatus;
  static constexpr std::string_view kName = "LocalSetupStatus";
  static constexpr auto kKeys = std::tuple(Key("active", &S::active), Key("automatic", &S::automatic),
                                           Key("canConfigure", &S::can_configure),
                                           Key("startOnLogin", &S::start_on_login));
};

// "DeploymentStatus" towards the interface; can_stop and can_repair stay in
// the launcher.
template <>
struct wl::shell::Record<wl::deployment::Status> {
  using S = deployment::Status;
  static constexpr std::string_view kName = "DeploymentStatus";
  static constexpr auto kKeys = std::tuple(
      Key("lastFailure", &S::last_failure).OmitEmpty(), Key("warnings", &S::warnings).OmitEmpty(),
      Key("setup", &S::setup).OmitEmpty(), Key("view", &S::view), Key("dockerReady", &S::docker_ready),
      Key("dockerContext", &S::docker_context), Key("containerState", &S::container_state),
      Key("browserReady", &S::browser_ready), Key("busy", &S::busy), Key("message", &S::message),
      Key("imageID", &S::image_id), Key("previousImageID", &S::previous_image_id), Key("channels", &S::channels),
      Key("defaultChannel", &S::default_channel), Key("updateChannel", &S::update_channel),
      Key("installed", &S::installed), Key("prepared", &S::prepared), Key("previous", &S::previous),
      Key("canApply", &S::can_apply), Key("canRevert", &S::can_revert), Key("launcherVersion", &S::launcher_version),
      Key("url", &S::url), Key("canBuild", &S::can_build), Key("canReset", &S::can_reset),
      Key("buildOutput", &S::build_output));
};
