// The update dialog's model as the interface draws it. Records only; the
// owner fills them (view.h).
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace wl::launcherupdates {

// "close", "check", "download", "restart".
struct Action {
  std::string Kind;
  std::string Label;
  bool Enabled = false;
  std::string DisabledReason;  // never set; left out when empty
};

// "working", "success", "failure".
struct Feedback {
  std::string Kind;
  std::string Message;
  int Progress = 0;            // percent; left out when 0
  bool ProgressKnown = false;  // left out when false
};

// "checking", "current", "failed", "update", or "" for no dialog.
struct Dialog {
  std::string Kind;
  bool Open = false;
  std::string Title;
  std::string Description;
  std::optional<launcherupdates::Feedback> Feedback;
  std::optional<Action> PrimaryAction;
  std::optional<Action> SecondaryAction;
};

struct Notice {
  std::string Title;
  std::string Message;
};

void to_json(base::OrderedJson& j, const Action& a);
void to_json(base::OrderedJson& j, const Feedback& f);
void to_json(base::OrderedJson& j, const Dialog& d);
void to_json(base::OrderedJson& j, const Notice& n);

}  // namespace wl::launcherupdates
