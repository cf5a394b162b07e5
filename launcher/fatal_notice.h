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
  // The error's text; for one of the launcher's own files instead which
  // file (or the file in place of its folder) is wrong, how, and what to do
  // about it, without the parser's own words.
  std::string message;
};

FatalNotice DescribeFatal(const base::Error& err);

// The fatal log line: the error's text; for one of the launcher's own files
// followed by the file, when the text does not name it, and what to do.
std::string FatalLine(const base::Error& err);

// Logs the fatal line, then hands the notice to show, which returns once
// the user has closed it.
void ReportFatal(const base::Error& err, const std::function<void(const FatalNotice&)>& show);

}  // namespace wl::launcher
