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
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/failures.h"
#include "launcher/deployment/presentation.h"
#include "launcher/deployment/record.h"

namespace wl::deployment {

// Something the user should know that stops nothing.
struct Warning {
  std::string Message;  // "message"
  std::string Details;  // "details"?

  friend bool operator==(const Warning&, const Warning&) = default;
};
void to_json(base::OrderedJson& j, const Warning& w);

struct Status {
  std::shared_ptr<const ActionFailure> LastFailure;  // "lastFailure"?
  std::vector<Warning> Warnings;                     // "warnings"?
  // Not sent; for the view: the container may be stopped, or repaired,
  // although a check failed.
  bool canStop = false;
  bool canRepair = false;
  deployment::View View;                    // "view"
  bool DockerReady = false;                 // "dockerReady"
  std::string DockerContext;                // "dockerContext"
  std::string ContainerState = "absent";    // "containerState": "absent", "unavailable" or Docker's word
  bool BrowserReady = false;                // "browserReady"
  std::string Busy;                         // "busy"
  std::string Message;                      // "message"
  std::string ImageID;                      // "imageID": the existing container's image
  std::string PreviousImageID;              // "previousImageID"
  std::vector<Channel> Channels;            // "channels"
  std::string DefaultChannel;               // "defaultChannel"
  std::string UpdateChannel;                // "updateChannel"
  std::optional<PreparedImage> Installed;   // "installed", null when absent
  std::optional<PreparedImage> Prepared;    // "prepared", null when absent
  std::optional<PreparedImage> Previous;    // "previous", null when absent
  bool CanApply = false;                    // "canApply"
  bool CanRevert = false;                   // "canRevert"
  std::string LauncherVersion;              // "launcherVersion"
  std::string URL;                          // "url"
  bool CanBuild = false;                    // "canBuild": always false
  bool CanReset = false;                    // "canReset": always false
  std::string BuildOutput;                  // "buildOutput"
};
void to_json(base::OrderedJson& j, const Status& s);

// The marks that go with a snapshot into the view.
struct statusMarks {
  bool installed = false;    // the record still names an installed image
  bool recoverable = false;  // Docker lost it, but it came from a verified release
};

// Which of the snapshot's images Docker still has, and what may be done with
// them. container: the image of the existing container, or none. list is
// asked only when an image needs checking; allows tells the offered
// channels. Returns the failure that ends the status (a failed listing
// without a container), else none; a failed listing with a container is a
// warning.
base::Error reconcileImages(Status& s, statusMarks& marks, const std::optional<std::string>& container,
                            const std::function<base::Result<std::vector<std::string>>()>& list,
                            const std::function<bool(std::string_view)>& allows);

}  // namespace wl::deployment
