// LogService: the launcher log shown to the interface, and the interface's own
// failures taken into it. Holds no state besides the settings folder; safe for
// concurrent calls.
#pragma once

#include <string>

#include "base/errors.h"
#include "shell/record.h"
#include "shell/service.h"

namespace wl::logging::bridge {

struct Recent {
  std::string text;
  bool earlier = false;
  std::string path;
};

// The most bytes of a failure report's place that go into the log: a place
// is a name. The message is cut as every value from outside is
// (base::EscapeForLog): a report is a line, and a page's reports of any size
// up to the body limit would rotate the user's log history away in a few
// calls.
inline constexpr size_t kMaxFailedPlace = 256;

class Service {
 public:
  // settings: the settings folder, whose logs folder holds launcher.log.
  explicit Service(std::string settings) : settings_(std::move(settings)) {}

  base::Result<bridge::Recent> GetRecent() const;
  // Never fails: the page has nothing to do about a failure to log. A longer
  // message or place is cut, with a marker that gives its length.
  void Failed(const std::string& place, const std::string& message) const;

  // The bound form, named "LogService".
  shell::Service Bind() const;

 private:
  std::string settings_;
};

}  // namespace wl::logging::bridge

template <>
struct wl::shell::Record<wl::logging::bridge::Recent> {
  static constexpr std::string_view kName = "Recent";
  static constexpr auto kKeys = std::tuple(Key("text", &logging::bridge::Recent::text),
                                           Key("earlier", &logging::bridge::Recent::earlier),
                                           Key("path", &logging::bridge::Recent::path));
};
