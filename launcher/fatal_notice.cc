#include "launcher/fatal_notice.h"

#include "base/file_error.h"
#include "base/log.h"
#include "base/text.h"

namespace wl::launcher {

FatalNotice DescribeFatal(const base::Error& err) {
  FatalNotice n{.heading = "Wintrope Launcher cannot start", .message = err.Text()};
  if (const base::FileError* file = base::As<base::FileError>(err)) {
    n.message = "Wintrope Launcher couldn’t use its file " + file->path() + ": " + err.Text() +
                "\n\nMove this file somewhere else, or put back a good copy of it, then start Wintrope Launcher "
                "again. Without the file it starts afresh, without what the file held; keep the moved file to "
                "restore it later.";
  }
  return n;
}

void ReportFatal(const base::Error& err, const std::function<void(const FatalNotice&)>& show) {
  base::LogLine(base::EscapeForLog(err.Text()));
  if (show) show(DescribeFatal(err));
}

}  // namespace wl::launcher
