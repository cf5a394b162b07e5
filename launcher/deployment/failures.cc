#include "launcher/deployment/failures.h"

#include <fmt/format.h>

#include <ctime>

#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/words.h"

namespace wl::deployment {

void to_json(base::OrderedJson& j, const ActionFailure& f) {
  j = base::OrderedJson{{"action", f.Action}, {"at", f.At}, {"message", f.Message}, {"summary", f.Summary}};
}

bool startsWintrope(std::string_view action) {
  return action == "apply" || action == "start" || action == "repair" || action == "revert";
}

std::string actionSummary(std::string_view action) {
  if (startsWintrope(action)) return base::English("Wintrope couldn’t start");
  if (action == "setup") return base::English("Wintrope setup couldn’t finish");
  if (action == "open") return base::English("Wintrope couldn’t be opened");
  if (action == "stop") return base::English("Stop didn’t complete. Try again.");
  if (action == "download") return base::English("Download didn’t complete. Try again.");
  return base::English("The last action didn’t complete. Try again.");
}

std::string rfc3339Seconds(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

ActionFailure actionFailure(std::string_view action, std::chrono::system_clock::time_point started,
                            const base::Error& err) {
  return ActionFailure{.Action = std::string(action),
                       .At = rfc3339Seconds(started),
                       .Message = err.Text(),
                       .Summary = actionSummary(action),
                       .words = launcherWords(err),
                       .details = rawError(err)};
}

void Deployment::recordActionResult(std::string_view action, std::chrono::system_clock::time_point started,
                                    const base::Error& err) {
  std::shared_ptr<const ActionFailure> failure;
  if (err) failure = std::make_shared<const ActionFailure>(actionFailure(action, started, err));
  std::lock_guard<std::mutex> lock(mu_);
  if (failure) {
    lastFailure_ = std::move(failure);
  } else if (startsWintrope(action) || action == "setup" || (lastFailure_ && lastFailure_->Action == action)) {
    lastFailure_.reset();
  }
}

void Deployment::forgetFailedStart() {
  std::lock_guard<std::mutex> lock(mu_);
  if (lastFailure_ && startsWintrope(lastFailure_->Action)) lastFailure_.reset();
}

std::shared_ptr<const ActionFailure> Deployment::lastFailure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastFailure_;
}

}  // namespace wl::deployment
