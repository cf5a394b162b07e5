#include "launcher/deployment/status_watch.h"

#include <utility>

#include "launcher/docker/context_files.h"

namespace wl::deployment {

template <class T>
T StatusRound::Answer(std::optional<T>& slot, const std::function<T()>& ask) {
  if (slot) return *slot;
  // Kept answers that lack this one (another kind of status asked less):
  // this round is asked, and keeps nothing.
  asked_ = true;
  T answer = ask();
  if (!answer) failed_ = true;
  slot = answer;
  return answer;
}

base::Result<docker::Client> StatusRound::Connect(const std::function<base::Result<docker::Client>()>& ask) {
  return Connect([&ask](std::string*) { return ask(); });
}

base::Result<docker::Client> StatusRound::Connect(
    const std::function<base::Result<docker::Client>(std::string* endpoint)>& ask) {
  const bool fresh = !answers_.client;
  base::Result<docker::Client> client =
      Answer<base::Result<docker::Client>>(answers_.client, [&] { return ask(&reached_endpoint_); });
  // The stream of the engine this status reached: a new endpoint (another
  // context, another engine) moves the follower to it.
  if (fresh && client && events_) {
    const docker::Client engine = *client;
    events_->Follow(engine.Endpoint(), [engine](const base::Context& ctx, base::Writer* progress,
                                                const std::vector<std::string>& args) {
      return engine.RunWithProgress(ctx, progress, args);
    });
  }
  return client;
}

base::Result<std::optional<docker::Container>> StatusRound::InspectManaged(
    const std::function<base::Result<std::optional<docker::Container>>()>& ask) {
  return Answer(answers_.container, ask);
}

base::Result<std::vector<std::string>> StatusRound::ImageIDs(
    const std::function<base::Result<std::vector<std::string>>()>& ask) {
  return Answer(answers_.images, ask);
}

StatusWatch::StatusWatch(StatusWatchOptions options)
    : client_config_(std::move(options.client_config)),
      max_age_(options.max_age),
      client_files_(std::move(options.client_files)),
      failure_max_age_(options.failure_max_age),
      events_(options.events ? std::move(options.events) : std::make_unique<docker::EventFollower>()),
      now_(options.now ? std::move(options.now) : [] { return base::Clock::now(); }) {}

StatusRound StatusWatch::Begin(const LauncherState& launcher) {
  // Read before the queries: whatever changes after this moment changes the
  // generation or the files after it too, and the next round sees it.
  const docker::EngineEvents::State events = events_->state();
  StatusRound round;
  round.events_ = events_.get();
  round.key_.generation = events.generation;
  round.key_.context_files = docker::ContextFilesFingerprint(client_config_);
  if (client_files_) round.key_.client_files = client_files_();
  round.key_.record = launcher.record;
  round.key_.last_failure = launcher.last_failure.get();
  round.asked_at_ = now_();
  std::shared_ptr<const StatusRound> kept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    round.key_.launcher_changes = launcher_changes_;
    kept = kept_;
  }
  round.busy_ = launcher.busy;
  // The engine the last round reached: its socket is watched from here on.
  if (kept) {
    round.watched_endpoint_ = kept->resting_ ? kept->reached_endpoint_
                                             : (kept->answers_.client && *kept->answers_.client
                                                    ? (*kept->answers_.client)->Endpoint()
                                                    : "");
  }
  round.endpoint_files_ = docker::EndpointFingerprint(round.watched_endpoint_);
  // An action running changes Docker under the status: nothing is kept then.
  round.may_keep_ = events.live && !launcher.busy;
  if (kept && kept->resting_) {
    // No stream follows an engine that does not answer: its events say
    // nothing here, the files do.
    StatusRound::Key now = round.key_, then = kept->key_;
    now.generation = then.generation = 0;
    if (!launcher.busy && now == then && round.endpoint_files_ == kept->endpoint_files_ &&
        round.asked_at_ - kept->asked_at_ < failure_max_age_) {
      round.answers_ = kept->answers_;
      round.asked_at_ = kept->asked_at_;
      round.reused_ = true;
    }
  } else if (round.may_keep_ && kept && kept->key_ == round.key_ && round.asked_at_ - kept->asked_at_ < max_age_) {
    round.answers_ = kept->answers_;
    round.asked_at_ = kept->asked_at_;
    round.reused_ = true;
  }
  return round;
}

void StatusWatch::Finish(StatusRound&& round, const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.rounds;
    if (round.reused()) ++counts_.reused;
  }
  if (round.reused_ || ctx.Err()) return;
  if (round.failed_) {
    if (round.busy_ || !round.ConnectionFailed()) return;
    auto kept = std::make_shared<StatusRound>(std::move(round));
    kept->events_ = nullptr;
    kept->resting_ = true;
    // A socket marked for another endpoint than the one reached says nothing
    // of it: such a failure is asked once more, watching the right socket.
    if (kept->reached_endpoint_ != kept->watched_endpoint_) kept->endpoint_files_ = "unknown";
    std::lock_guard<std::mutex> lock(mu_);
    kept_ = std::move(kept);
    return;
  }
  if (!round.may_keep_) return;
  auto kept = std::make_shared<StatusRound>(std::move(round));
  kept->events_ = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  kept_ = std::move(kept);
}

StatusWatch::Counts StatusWatch::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

void StatusWatch::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  ++launcher_changes_;
  kept_.reset();
}

}  // namespace wl::deployment
