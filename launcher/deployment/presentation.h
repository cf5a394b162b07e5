// What the home screen says about Wintrope on this computer. The launcher
// decides it from the status; the interface draws it unchanged and sends the
// primary action's id back.
#pragma once

#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "shell/record.h"

namespace wl::deployment {

struct Status;

struct View {
  bool start_failed = false;            // "startFailed"
  std::string title;                   // "title"
  std::string description;             // "description"
  std::string details;                 // "details"?
  std::string primary_action = "open";  // "primaryAction"
  std::string primary_label;            // "primaryLabel"
  bool can_repair = false;              // "canRepair"
  bool can_open_terminal = false;        // "canOpenTerminal"
  bool can_maintain = false;            // "canMaintain"
  bool can_start = false;               // "canStart"
  bool can_stop = false;                // "canStop"
  bool waiting_for_docker = false;       // "waitingForDocker"

  friend bool operator==(const View&, const View&) = default;
};

// The view of a status snapshot. installed: the settings record still names
// an installed image; recoverable: Docker lost the installed image, but it
// came from a verified release; failure: what stopped the status, or none.
View Present(bool installed, bool recoverable, const base::Error& failure, const Status& snapshot);

}  // namespace wl::deployment

template <>
struct wl::shell::Record<wl::deployment::View> {
  using V = deployment::View;
  static constexpr std::string_view kName = "View";
  static constexpr auto kKeys =
      std::tuple(Key("startFailed", &V::start_failed), Key("title", &V::title), Key("description", &V::description),
                 Key("details", &V::details).OmitEmpty(), Key("primaryAction", &V::primary_action),
                 Key("primaryLabel", &V::primary_label), Key("canRepair", &V::can_repair),
                 Key("canOpenTerminal", &V::can_open_terminal), Key("canMaintain", &V::can_maintain),
                 Key("canStart", &V::can_start), Key("canStop", &V::can_stop),
                 Key("waitingForDocker", &V::waiting_for_docker));
};
