// The time stamp of the launcher's own log lines: each write gets the local
// time in RFC 3339 form with milliseconds (wl::base::Rfc3339Millis) and a blank in
// front, joined into one buffer so that a line is still one write below.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/log.h"

namespace wl::logtime {

using Now = std::function<std::chrono::system_clock::time_point()>;

// A writer that prefixes every write to out (which must outlive it) with the
// time of the call. Its count excludes the prefix (never below 0); its error
// is out's. Holds no lock; as thread-safe as out. `now` is the clock
// (default: the system clock).
std::unique_ptr<base::Writer> NewWriter(base::Writer& out, Now now = std::chrono::system_clock::now);

}  // namespace wl::logtime
