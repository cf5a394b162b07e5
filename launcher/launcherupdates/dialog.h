// The update dialog's model as the interface draws it. Records only; the
// owner fills them (view.h).
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace wl::launcherupdates {

// "close", "check", "download", "restart".
struct Action {
  std::string kind;
  std::string label;
  bool enabled = false;
  std::string disabled_reason;  // never set; left out when empty
};

// "working", "success", "failure".
struct Feedback {
  std::string kind;
  std::string message;
  int progress = 0;            // percent; left out when 0
  bool progress_known = false;  // left out when false
};

// "checking", "current", "failed", "update", or "" for no dialog.
struct Dialog {
  std::string kind;
  bool open = false;
  std::string title;
  std::string description;
  std::optional<launcherupdates::Feedback> feedback;
  std::optional<Action> primary_action;
  std::optional<Action> secondary_action;
};

struct Notice {
  std::string title;
  std::string message;
};

void to_json(base::OrderedJson& j, const Action& a);
void to_json(base::OrderedJson& j, const Feedback& f);
void to_json(base::OrderedJson& j, const Dialog& d);
void to_json(base::OrderedJson& j, const Notice& n);

}  // namespace wl::launcherupdates
