// The record of a failed action, and the rules that name and word it.
// FailureMemory (failure_memory.h) keeps the last one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"
#include "shell/record.h"

namespace wl::deployment {

struct ActionFailure {
  std::string action;   // "action": an action name, "setup" or "open"
  std::string at;       // "at": when the action started, UTC, RFC 3339, whole seconds
  std::string message;  // "message": the full error text
  std::string summary;  // "summary": the short sentence for the user
  std::string words;    // not sent: the failure's launcher words, or ""
  std::string details;  // not sent: the text without those words

  friend bool operator==(const ActionFailure&, const ActionFailure&) = default;
};

// Whether the action is one of those that start Wintrope: "apply", "start",
// "repair" and "revert".
bool StartsWintrope(std::string_view action);

// The user's sentence for a failure of the action.
std::string ActionSummary(std::string_view action);

// The record of a failure of action, started at started, with err.
ActionFailure NewActionFailure(std::string_view action, std::chrono::system_clock::time_point started,
                            const base::Error& err);

// The time in UTC as "2026-12-14T12:47:38Z".
std::string Rfc3339Seconds(std::chrono::system_clock::time_point t);

}  // namespace wl::deployment

// words and details stay in the launcher.
template <>
struct wl::shell::Record<wl::deployment::ActionFailure> {
  static constexpr std::string_view kName = "ActionFailure";
  static constexpr auto kKeys = std::tuple(Key("action", &deployment::ActionFailure::action),
                                           Key("at", &deployment::ActionFailure::at),
                                           Key("message", &deployment::ActionFailure::message),
                                           Key("summary", &deployment::ActionFailure::summary));
};
