// Where the launcher keeps its own state files, and their move there from
// the data folder that earlier launchers used.
//
// The data folder is Wintrope's own and is mounted into the local container,
// where code the user did not write runs as root; the saved servers (with
// their private login keys), the setup records (whose host keys vouch for a
// server) and the cloud records (whose ids the launcher deletes by) must not
// be readable or writable there. They live in the "state" folder beside the
// settings file instead, which no container mounts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace wl::launcher {

// The launcher's own state folder: "state" in the settings folder.
std::string StateFolder(std::string_view settings_dir);

// The files that moved, in the order they are moved.
const std::vector<std::string>& StateFileNames();

struct MoveStateOptions {
  // The old place: "state" in the data folder. Required.
  std::string from;
  // The new place: StateFolder. Required; made with mode 0700.
  std::string to;
  // Writes one log line. Default: the launcher log.
  std::function<void(std::string_view line)> log;
  // Test seam: called at each step with its name and the file's (default:
  // nothing): "moving" (before the old file is opened), "opened" (before its
  // bytes are read), "staged", "copied", "removed", "removing-older",
  // "marking".
  std::function<void(std::string_view step, std::string_view name)> at;
};

// Moves each state file found at the old place into the new one, once: a
// file absent there is copied atomically from the descriptor read, then the
// old name removed; a file at both places keeps the new one and loses the
// old. The old place is the container's to write: a link there is never
// followed, nothing is opened before it is known to be a regular file of the
// user's, and nothing found there is a reason to refuse the start: what is
// not the user's is left where it is for good, and what may be the user's
// but cannot be taken (no access, too large) is left until the next start,
// each with a "state left=" line; an old name is removed only while it is
// still the file read. The temporary files that earlier launchers left there
// are removed, a bounded number, with one line. Once nothing is left to try
// again a mark is left in the new folder, and from then on the old place is
// not touched at all, whoever writes there. A kill at any point leaves each
// file whole at one place at least; the next start finishes the move. The
// error (a failed write at the new place) names both paths of the file that
// failed.
base::Error MoveStateFiles(const MoveStateOptions& options);

}  // namespace wl::launcher
