// Reading the end of the launcher log back, for the log view and the support
// reports. Reads at most the asked count from the end of each generation, so
// the cost does not grow with the log.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace wl::logging {

struct TailText {
  std::string text;
  // True when older lines were left out; the text then begins with a whole line.
  bool cut = false;
};

// The last `max` bytes of the log of the settings folder (file.h) across
// "launcher.log" and its older generation. Takes no lock: a rotation seen
// half done gives a shorter text.
base::Result<TailText> Tail(const std::string& settings_folder, int64_t max);

}  // namespace wl::logging
