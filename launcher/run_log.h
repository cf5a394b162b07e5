// The launcher's log for one run, and its last line.
//
// The entry point's closing work is the destruction of what it built, in the
// reverse order of building: the terminal registry first (it is built
// last), then the managers, then the StoppedLine, then the RunLog, which
// closes the log file last. A fatal error ends the process without unwinding,
// so none of it runs then.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "launcher/logging/file.h"

namespace wl::launcher {

// The log file ("logs/launcher.log" in the settings folder) with a copy of each
// line on standard error, or standard error alone when the file cannot be
// opened (said on standard error with the standard log's default prefix).
// The standard log writes into it through the time-stamp writer while it
// lives.
class RunLog {
 public:
  explicit RunLog(const std::string& settings_dir);
  // Points the standard log back at standard error, then closes the file.
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // The file and standard error, without time stamps: the shell's records
  // carry their own.
  base::Writer& sink() const { return *sink_; }

 private:
  std::unique_ptr<logging::File> file_;
  std::unique_ptr<base::Writer> copy_;
  std::unique_ptr<base::Writer> stamped_;
  base::Writer* sink_;
};

// Logs "launcher: stopped" when destroyed. Built once the run is sure to go
// on, before everything whose closing the line follows.
class StoppedLine {
 public:
  StoppedLine() = default;
  ~StoppedLine() { base::LogLine("launcher: stopped"); }
  StoppedLine(const StoppedLine&) = delete;
  StoppedLine& operator=(const StoppedLine&) = delete;
};

}  // namespace wl::launcher
