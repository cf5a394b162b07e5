#include "launcher/logging/bridge/service.h"

#include "base/files.h"
#include "base/text.h"
#include "launcher/logging/failed.h"
#include "launcher/logging/file.h"
#include "launcher/logging/tail.h"

namespace wl::logging::bridge {

namespace {

constexpr int64_t kRecentBytes = 65536;

}  // namespace

base::Result<Recent> Service::GetRecent() const {
  auto tail = Tail(settings_, kRecentBytes);
  if (!tail) return base::Fail(logging::Failed(tail.error(), "read-log"));
  return bridge::Recent{tail->text, tail->cut, LogPath(settings_)};
}

void Service::Failed(const std::string& place, const std::string& message) const {
  // Only the log line is wanted: the page already shows its own failure.
  (void)logging::Failed(base::New(message), base::CutText(place, kMaxFailedPlace),
                        "in", "window");
}

shell::Service Service::Bind() const {
  shell::Service s("LogService");
  s.Add("Recent", [this]() { return GetRecent(); });
  s.Add("Failed", {"place", "message"}, [this](std::string place, std::string message) { Failed(place, message); });
  return s;
}

}  // namespace wl::logging::bridge
