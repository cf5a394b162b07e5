// Docker's answers to the status queries, kept until something may have
// changed them, so that a window polling every 2 seconds does not start the
// Docker client several times a poll while nothing happens.
//
// Only the engine's answers are kept: the connection (context, endpoint,
// engine checks), the managed container's inspection and the image listing.
// Everything else in a status (the record, the busy text, the build output,
// the last failure, the browser probe, the checks and the view) is read or
// computed anew at every poll from those answers.
//
// Kept answers are given again only while all of these hold:
// - the engine's event stream is followed (docker::EngineEvents live), and
//   no event that may change the engine's answers came since they were asked;
// - the client's context files are unchanged (docker/context_files.h);
// - the launcher changed nothing: the record is the same, the last failure
//   the same, no action runs (busy text empty), and no busy text was set or
//   cleared since (Invalidate);
// - they are less than a minute old;
// - none of them was a failure, and the status that asked them was not cut
//   short by its context.
// Otherwise the status runs its queries, and their answers are kept when the
// stream was followed when they were asked.
//
// A connection that failed (no client found, the engine not answering or
// refused, a context that cannot be used) rests too, though no stream follows
// an engine then: the failure is given again while the client's programs
// where discovery looks (client_files), the context files and the socket of
// the endpoint it reached are unchanged, the launcher changed nothing, and it
// is less than failure_max_age old. A new endpoint is asked once more before
// it rests, so that its socket's mark was taken before the query.
//
// Thread-safe; any number of rounds may run at once. Locks: mu_ is held only
// to copy or swap the kept answers, never across Docker, file or HTTP work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/deployment/failures.h"
#include "launcher/deployment/record.h"
#include "launcher/docker/client.h"
#include "launcher/docker/events.h"

namespace wl::deployment {

struct StatusWatchOptions {
  // The Docker client's configuration folder, whose context files are
  // watched. Default: "" (none; the minute's refresh still holds).
  std::string client_config;
  // The oldest answers given again. Default: 60 s.
  std::chrono::seconds max_age{60};
  // The engine's event stream. Default: a docker::EventFollower.
  std::unique_ptr<docker::EngineEvents> events;
  // Default: base::Clock::now.
  std::function<base::Clock::time_point()> now;
  // A mark of the client programs discovery may find (Host's
  // ClientFingerprint). Default: none (only the other marks and the age).
  std::function<std::string()> client_files;
  // The oldest failed connection given again. Default: 30 s.
  std::chrono::seconds failure_max_age{30};
};

// What the launcher itself holds at the start of a status.
struct LauncherState {
  Record record;
  std::shared_ptr<const ActionFailure> last_failure;
  bool busy = false;
};

// The answers of one status: kept ones, or asked now.
class StatusRound {
 public:
  // Each gives the kept answer, or asks through ask and keeps what it says
  // for the end of the round.
  base::Result<docker::Client> Connect(const std::function<base::Result<docker::Client>()>& ask);
  // The same with an ask that writes the endpoint it reached, known also when
  // the connection then failed.
  base::Result<docker::Client> Connect(const std::function<base::Result<docker::Client>(std::string* endpoint)>& ask);
  base::Result<std::optional<docker::Container>> InspectManaged(
      const std::function<base::Result<std::optional<docker::Container>>()>& ask);
  base::Result<std::vector<std::string>> ImageIDs(const std::function<base::Result<std::vector<std::string>>()>& ask);

  // Every answer of this round was kept from an earlier one.
  bool reused() const { return reused_ && !asked_; }

 private:
  friend class StatusWatch;
  struct Key {
    uint64_t generation = 0;
    std::string context_files;
    std::string client_files;
    uint64_t launcher_changes = 0;
    Record record;
    const ActionFailure* last_failure = nullptr;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Answers {
    std::optional<base::Result<docker::Client>> client;
    std::optional<base::Result<std::optional<docker::Container>>> container;
    std::optional<base::Result<std::vector<std::string>>> images;
  };
  template <class T>
  T Answer(std::optional<T>& slot, const std::function<T()>& ask);

  // Only the connection was asked, and it failed.
  bool ConnectionFailed() const { return answers_.client && !*answers_.client && !answers_.container && !answers_.images; }

  Key key_;
  base::Clock::time_point asked_at_;
  Answers answers_;
  // The endpoint whose socket's mark was taken as the round began (the kept
  // round's), and that mark; the endpoint the connection reached.
  std::string watched_endpoint_;
  std::string endpoint_files_;
  std::string reached_endpoint_;
  bool resting_ = false;  // a kept failed connection
  bool busy_ = false;
  bool reused_ = false;
  bool asked_ = false;
  bool may_keep_ = false;
  bool failed_ = false;
  docker::EngineEvents* events_ = nullptr;
};

class StatusWatch {
 public:
  explicit StatusWatch(StatusWatchOptions options);

  // Starts one status's round, with the kept answers when they still hold.
  StatusRound Begin(const LauncherState& launcher);
  // Keeps the round's answers for the next rounds when they may be kept;
  // ctx is the status's.
  void Finish(StatusRound&& round, const base::Context& ctx);
  // The launcher did something that may change Docker's answers (an action's
  // busy text set or cleared): nothing kept before is given again.
  void Invalidate();

  const docker::EngineEvents& events() const { return *events_; }
  // Rounds begun, and those among them that reused every answer.
  struct Counts {
    uint64_t rounds = 0;
    uint64_t reused = 0;
  };
  Counts counts() const;

 private:
  const std::string client_config_;
  const std::chrono::seconds max_age_;
  const std::function<std::string()> client_files_;
  const std::chrono::seconds failure_max_age_;
  const std::unique_ptr<docker::EngineEvents> events_;
  const std::function<base::Clock::time_point()> now_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  uint64_t launcher_changes_ = 0;
  Counts counts_;
  std::shared_ptr<const StatusRound> kept_;
};

}  // namespace wl::deployment
