// Commands as root on a server, and the launcher's mark there: the version
// of the launcher that last set the server up.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/remotedeployment/connection.h"

namespace wl::remotedeployment {

inline constexpr std::string_view kLauncherMarkPath = "/var/lib/wintrope-launcher/launcher-version";

// Runs commands as root through one connection, under one context: directly
// when the user is root, else through sudo, fed the sudo password on
// standard input (never in a command). Holds no lock; used by the task that
// made it. The connection must outlive it.
class RootRunner {
 public:
  base::Result<std::string> Run(std::string_view command) const;

 private:
  friend base::Result<RootRunner> RootRun(const base::Context&, Connection&, std::string_view, bool);
  RootRunner(const base::Context& ctx, Connection& connection, std::string sudo_password, bool root, bool lasting)
      : ctx_(ctx), connection_(&connection), sudo_password_(std::move(sudo_password)), root_(root), lasting_(lasting) {}

  base::Context ctx_;
  Connection* connection_;
  std::string sudo_password_;
  bool root_;
  bool lasting_;
};

// Asks the server once who the user is ("id -u") and gives the runner. A
// sudo password with a line break is refused before anything runs: the rest
// would reach the command's input. lasting: the runner's commands run
// without the probe limit.
base::Result<RootRunner> RootRun(const base::Context& ctx, Connection& connection, std::string_view sudo_password,
                                 bool lasting = false);

// s in single quotes for a POSIX shell, each quote inside as '"'"'.
std::string ShellQuote(std::string_view s);

// The mark's version, trimmed; empty when there is none. Fails only when the
// runner does.
base::Result<std::string> RecordedLauncher(const RootRunner& runner);

// Whether version is newer than the launcher's own (launcher_version); an
// empty or unreadable version never is.
bool NewerLauncher(std::string_view version, std::string_view launcher_version);
std::string NewerLauncherMessage(std::string_view version, std::string_view launcher_version);
// A field-error list with that message as its one form-wide entry.
base::Error NewerLauncherProblem(std::string_view version, std::string_view launcher_version);

}  // namespace wl::remotedeployment
