/*
 * Routes the standard log through a time-stamp writer to the log file and standard error, or to
 * standard error alone if the file cannot be opened, until destruction.
 */
#include "launcher/run_log.h"

#include "base/log.h"
#include "base/text.h"
#include "common/logtime/logtime.h"

namespace wl::launcher {

RunLog::RunLog(const std::string& settings_dir) : sink_(&base::StderrWriter()) {
  if (auto f = logging::File::Open(settings_dir)) {
    file_ = std::move(*f);
    copy_ = file_->AlsoTo(base::StderrWriter());
    sink_ = copy_.get();
  } else {
    base::Logf("launcher: persistent logging unavailable: {}", base::EscapeForLog(f.error().Text()));
  }
  stamped_ = logtime::NewWriter(*sink_);
  base::SetLogOutput(stamped_.get(), false);
}

RunLog::~RunLog() {
  // Must come first: the log still points at stamped_, which is destroyed after this body.
  base::SetLogOutput(nullptr, true);
  if (file_) (void)file_->Close();
}

}  // namespace wl::launcher
