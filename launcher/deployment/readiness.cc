#include "launcher/deployment/readiness.h"

#include <chrono>
#include <utility>

#include "base/http.h"
#include "base/text.h"
#include "launcher/deployment/words.h"

namespace wl::deployment {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(1);

// Docker's text for a time it never stamped: a run that never started or
// never ended.
constexpr std::string_view kNever = "0001-01-01T00:00:00Z";

// The line the server writes when another process holds its data folder.
constexpr std::string_view kClaimHeld = "claim Wintrope home: Wintrope home is already owned by another process";

}  // namespace

base::Result<std::string> ProbeBrowser(const base::Context& ctx, const std::string& address) {
  base::http::Client client;
  client.timeout = kProbeLimit;
  client.allow_http = true;
  // The user's proxy (common in companies) cannot reach this computer's
  // loopback, and one that answers 200 would say ready for nothing.
  client.use_proxy = false;
  // No redirect rule: a redirect is itself the answer. No body: the status
  // says all, and a large page must not slow the probe.
  client.redirect = nullptr;
  client.max_body_bytes = 0;
  // Every call has a connection of its own that ends with it, so nothing is
  // kept alive between probes.
  base::Result<base::http::Response> answer = client.Get(ctx, address);
  if (!answer) return base::Fail(answer.error());
  std::string status = base::http::StatusText(answer->status);
  if (answer->status != 200) return base::Fail("unexpected HTTP status: " + status);
  return status;
}

std::string PreviousRunEnd(const std::optional<docker::Container>& before_start) {
  if (!before_start || before_start->state.finished_at == kNever) return "";
  return before_start->state.finished_at;
}

bool Readiness::CheckHttp(const base::Context& ctx, const std::string& address) const {
  if (address.empty()) return false;
  return host_.ProbeBrowser(ctx, address).has_value();
}

base::Result<std::string> Readiness::ProbeHttp(const base::Context& ctx, const std::string& address) const {
  return host_.ProbeBrowser(ctx, address);
}

base::Error Readiness::WaitForBrowser(const base::Context& parent, const docker::Client& client,
                                      const std::string& logs_since) const {
  const base::ScopedContext limited = base::WithTimeout(parent, limits_.wait);
  const base::Context& ctx = limited.ctx();

  auto next_tick = base::Clock::now();
  for (;;) {
    base::Result<std::optional<docker::Container>> found = checks_.InspectRunnable(ctx, client);
    if (!found) {
      // A query cut short by the limit or the caller is the wait running out,
      // not a Docker failure.
      if (ctx.Done()) break;
      return found.error();
    }
    const std::optional<docker::Container>& c = *found;
    if (!c || !c->state.running || c->state.status == "restarting") {
      return StartupFailure(
          ctx, client, c, logs_since,
          base::English(
              "Wintrope stopped before it was ready. Check its container logs in Docker. Your data is kept."));
    }
    if (!c->state.health) {
      return Problem(base::English("This image has no health check. Choose a Wintrope image in Advanced."));
    }
    const std::string& health = c->state.health->status;
    if (health == "unhealthy") {
      return StartupFailure(ctx, client, c, logs_since,
                            base::English("Wintrope’s startup health check failed. Check its container logs in "
                                          "Docker. Your data is kept."));
    }
    if (health == "healthy" && CheckHttp(ctx, checks_.container().url())) return base::Error();

    // The next tick of a ticker; a pass that took longer skips the ticks it
    // missed.
    auto now = base::Clock::now();
    do {
      next_tick += limits_.tick;
    } while (next_tick <= now);
    if (ctx.SleepFor(next_tick - now)) break;
  }
  return Problem(base::English(
      "Wintrope’s browser address didn’t become available. Check its container in Docker Desktop. Your data is kept."));
}

base::Error Readiness::StartupFailure(const base::Context& ctx, const docker::Client& client,
                                      const std::optional<docker::Container>& container, const std::string& logs_since,
                                      const std::string& message) const {
  // A container that never ran has no log to read.
  if (container && !container->state.started_at.empty() && container->state.started_at != kNever) {
    docker::LogText logs = client.ContainerLogs(ctx, container->id, logs_since);
    if (!logs.err && logs.text.find(kClaimHeld) != std::string::npos) {
      base::Result<std::string> stopped = client.Run(ctx, {"container", "stop", "--time", "45", container->id});
      if (!stopped) {
        return ProblemWith(base::English("Wintrope Desktop or another Wintrope is already using your Wintrope "
                                         "folder. Stop Wintrope’s container in Docker, quit the other Wintrope, "
                                         "then try again. Your data is kept."),
                           stopped.error());
      }
      return Problem(base::English(
          "Wintrope Desktop or another Wintrope is already using your Wintrope folder. Quit it, then try again. Your "
          "data is kept."));
    }
  }
  return Problem(message);
}

}  // namespace wl::deployment
