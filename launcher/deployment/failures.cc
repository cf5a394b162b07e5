/*
 * Turns an action's name, start time and error into the record that is kept and shown.
 * NewActionFailure gathers the parts: the summary depends on the action alone, while message,
 * words and details all come from the error. The time is cut to whole seconds in UTC.
 */
#include "launcher/deployment/failures.h"

#include <fmt/format.h>

#include <ctime>

#include "base/text.h"
#include "launcher/deployment/words.h"

namespace wl::deployment {

bool StartsWintrope(std::string_view action) {
  return action == "apply" || action == "start" || action == "repair" || action == "revert";
}

std::string ActionSummary(std::string_view action) {
  if (StartsWintrope(action)) return base::English("Wintrope couldn’t start");
  if (action == "setup") return base::English("Wintrope setup couldn’t finish");
  if (action == "open") return base::English("Wintrope couldn’t be opened");
  if (action == "stop") return base::English("Stop didn’t complete. Try again.");
  if (action == "download") return base::English("Download didn’t complete. Try again.");
  return base::English("The last action didn’t complete. Try again.");
}

std::string Rfc3339Seconds(std::chrono::system_clock::time_point t) {
  // The floor goes towards the past even before 1970: half a second before the epoch becomes -1,
  // so 23:59:59 of the day before, where a plain cast would give 0.
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // A tm counts years from 1900 and months from 0, so 126 and 11 print as 2026-12.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

ActionFailure NewActionFailure(std::string_view action, std::chrono::system_clock::time_point started,
                            const base::Error& err) {
  return ActionFailure{.action = std::string(action),
                       .at = Rfc3339Seconds(started),
                       .message = err.Text(),
                       .summary = ActionSummary(action),
                       .words = LauncherWords(err),
                       .details = RawError(err)};
}

}  // namespace wl::deployment
