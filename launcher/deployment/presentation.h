// What the home screen says about Wintrope on this computer. The launcher
// decides it from the status; the interface draws it unchanged and sends the
// primary action's id back.
#pragma once

#include <string>

#include "base/errors.h"
#include "base/json.h"

namespace wl::deployment {

struct Status;

struct View {
  bool StartFailed = false;            // "startFailed"
  std::string Title;                   // "title"
  std::string Description;             // "description"
  std::string Details;                 // "details"?
  std::string PrimaryAction = "open";  // "primaryAction"
  std::string PrimaryLabel;            // "primaryLabel"
  bool CanRepair = false;              // "canRepair"
  bool CanOpenTerminal = false;        // "canOpenTerminal"
  bool CanMaintain = false;            // "canMaintain"
  bool CanStart = false;               // "canStart"
  bool CanStop = false;                // "canStop"
  bool WaitingForDocker = false;       // "waitingForDocker"

  friend bool operator==(const View&, const View&) = default;
};
void to_json(base::OrderedJson& j, const View& v);

// The view of a status snapshot. installed: the settings record still names
// an installed image; recoverable: Docker lost the installed image, but it
// came from a verified release; failure: what stopped the status, or none.
View present(bool installed, bool recoverable, const base::Error& failure, const Status& snapshot);

}  // namespace wl::deployment
