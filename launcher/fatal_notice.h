// What a fatal start-up error tells the user. Without a window the user who
// starts the launcher would see nothing happen, so the entry point shows it
// in a small dialog as well as logging it.
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"

namespace wl::launcher {

struct FatalNotice {
  std::string heading;
  // The error's text; for one of the launcher's own files also which file
  // and what to do about it.
  std::string message;
};

FatalNotice DescribeFatal(const base::Error& err);

// Logs the error's text (the fatal line), then hands the notice to show,
// which returns once the user has closed it.
void ReportFatal(const base::Error& err, const std::function<void(const FatalNotice&)>& show);

}  // namespace wl::launcher
