// Starting Docker Desktop when its engine is the selected one and stopped:
// Docker's own client asks Desktop to start, and the call returns without
// waiting for the engine; the status poll shows when Docker is ready.
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/words.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {

base::Error Deployment::StartDocker(const base::Context& ctx) {
  std::unique_lock<std::mutex> operation = TryOperation();
  if (!operation.owns_lock()) return AnotherActionRuns();
  if (base::Error e = ctx.Err()) return e;

  base::Result<docker::Client> client = Connect(ctx);
  if (client) return base::Error();
  // Only Desktop's own engine, and only when it is not running: any other
  // engine is not ours to start.
  const auto* unavailable = base::As<docker::EngineUnavailableError>(client.error());
  if (!unavailable || !unavailable->desktop || !unavailable->stopped) return client.error();

  base::Result<docker::Command> command = options_.host->Discover();
  if (!command) return command.error();
  // The desktop plugin acts on the application, not on an engine: no host.
  base::Result<std::string> started = (*command)(ctx, nullptr, {"desktop", "start", "--detach"});
  if (!started) {
    return ProblemWith(
        "Docker Desktop didn’t start. Open it from your applications and finish its setup; Wintrope will check "
        "again automatically.",
        started.error());
  }
  return base::Error();
}

}  // namespace wl::deployment
