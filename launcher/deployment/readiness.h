// When a started container counts as ready: Docker reports it healthy and
// Wintrope answers 200 at its browser address on the loopback. And, when a
// start failed, why: the server's own line about a data folder that another
// program holds.
//
// Locks: none of its own. It reads the immutable checks and asks the host,
// both thread-safe, so one Readiness serves any number of callers at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/deployment/checks.h"
#include "launcher/deployment/host.h"
#include "launcher/docker/client.h"
#include "launcher/docker/container.h"

namespace wl::deployment {

struct ReadinessLimits {
  // The wait's own time limit, whatever the caller's. Default: 6 minutes.
  base::Clock::duration wait = std::chrono::seconds(360);
  // From one pass of the wait to the next. Default: 1 second.
  base::Clock::duration tick = std::chrono::seconds(1);
};

class Readiness {
 public:
  // checks and host must outlive the readiness.
  Readiness(const ContainerChecks& checks, const Host& host, ReadinessLimits limits = {})
      : checks_(checks), host_(host), limits_(limits) {}

  // The readiness test of an address: the host's probe answered 200. An
  // empty address is never ready.
  bool CheckHttp(const base::Context& ctx, const std::string& address) const;
  // The support report's probe: the host's status text, or its failure.
  base::Result<std::string> ProbeHttp(const base::Context& ctx, const std::string& address) const;

  // Follows a started container once a tick, for at most the wait limit,
  // until Docker reports it healthy and Wintrope answers at its browser
  // address; otherwise the reason as a field error. logs_since is where the
  // log of this start begins (PreviousRunEnd of the container before the
  // start); a failed start is explained from the lines after it.
  base::Error WaitForBrowser(const base::Context& ctx, const docker::Client& client,
                             const std::string& logs_since) const;
  // The error of a failed start: stops the container when its log since
  // logs_since shows that another program holds the data folder.
  base::Error StartupFailure(const base::Context& ctx, const docker::Client& client,
                             const std::optional<docker::Container>& container, const std::string& logs_since,
                             const std::string& message) const;

 private:
  const ContainerChecks& checks_;
  const Host& host_;
  const ReadinessLimits limits_;
};

// Where the log of a start begins, given the container as inspected before
// the start: the end of its previous run in Docker's form, or "" (the whole
// log) when it never ran or there was none. Docker stamps a run's start only
// after the server's first lines, so the start itself is too late a mark.
std::string PreviousRunEnd(const std::optional<docker::Container>& before_start);

// One GET of a browser address over plain HTTP: a limit of 1 second, a
// connection of its own, redirects not followed and the body not read.
// Status 200 gives the status text ("200 OK"); another status fails with
// "unexpected HTTP status: %s".
base::Result<std::string> ProbeBrowser(const base::Context& ctx, const std::string& address);

}  // namespace wl::deployment
