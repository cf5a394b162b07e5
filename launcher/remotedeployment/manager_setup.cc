/*
 * Starts server setups, tracks them and reports on them. StartSetup, Repair and SwitchChannel all
 * end in BeginSetup, which checks the saved connection, stores a record in state "running" and
 * hands the work to a detached thread that calls RunSetup. setups_ holds the records and mirrors a
 * file, while workers_ holds the setups in progress; both are guarded by mu_, and methods ending
 * in Locked expect the caller to hold it. A record can say "running" when no worker exists, so
 * readers go through SetupStatusLocked, which reconciles the two.
 */
#include <fmt/format.h>

#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "base/thread.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/connection_failures.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/setup_worker.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {
namespace {

// The attempt identifier: as long as a server's, from the same alphabet.
constexpr size_t kAttemptLength = 26;

// What an empty channel in a record stands for.
constexpr std::string_view kLatest = "latest";

}  // namespace

base::Error WaitContext(const base::Context& ctx, base::Clock::duration d) { return ctx.SleepFor(d); }

remotedeployment::SetupStatus Manager::SetupStatus(std::string_view id) const {
  std::lock_guard lock(mu_);
  return SetupStatusLocked(id);
}

// Returns a copy of the stored record with the derived fields worked out afresh on each call;
// setups_ is not changed. The caller holds mu_.
remotedeployment::SetupStatus Manager::SetupStatusLocked(std::string_view id) const {
  remotedeployment::SetupStatus s;
  // A saved server without a record still has a connection, an identity to
  // confirm and perhaps a changed key to review.
  if (auto it = setups_.find(id); it != setups_.end()) {
    s = it->second;
  } else {
    s.state = kStateIdle;
  }
  s.channels = OfferedChannels(options_.release_channels);
  s.newer_launcher = NewerLauncher(s.managed_by);
  if (s.channel.empty()) s.channel = kLatest;
  const bool worker = workers_.contains(id);
  s.connected = worker || HasTunnelLocked(id);
  if (const SavedConnection* saved = saved_.Find(id)) {
    const std::optional<std::string> endpoint = CanonicalEndpoint(saved->request);
    // Unconfirmed means that neither the trust file nor the setup record has a key for the server.
    // An address without a canonical endpoint cannot have a trust line, so then the record alone
    // decides.
    s.unconfirmed = (!endpoint || !trust_.Line(*endpoint)) && s.host_key.empty();
  }
  if (auto note = changed_.find(id); note != changed_.end()) {
    s.changed_host_key = HostKey{.address = note->second.endpoint,
                                 .algorithm = note->second.key.type,
                                 .fingerprint = note->second.key.Fingerprint(),
                                 .changed = true,
                                 .message = HostKeyChangedMessage()};
  }
  // Only the returned copy changes. After a restart in the middle of a setup, the stored state is
  // still "running" but workers_ is empty, so the user sees "disconnected" and is asked to
  // connect.
  if (!worker && (s.state == kStateRunning || s.state == kStateReconnecting)) {
    s.state = kStateDisconnected;
    s.message = "Connect to your server to continue setup.";
  }
  return s;
}

// The returned function reads workers_ without locking, so it may be called only while mu_ is held
// and the manager exists.
SavedServers::SetupRunning Manager::SetupRunningLocked() const {
  return [this](std::string_view id) { return workers_.contains(id); };
}

base::Error Manager::StartSetup(std::string_view id) { return BeginSetup(id, "", true, false); }

base::Error Manager::Repair(std::string_view id) {
  bool installed = false;
  {
    // The lock covers just this lookup, because BeginSetup takes mu_ itself.
    std::lock_guard lock(mu_);
    auto it = setups_.find(id);
    installed = it != setups_.end() && it->second.installed;
  }
  if (!installed) return formerrors::FormWide("Set up Wintrope on your server before repairing it.");
  return BeginSetup(id, "repair", true, false);
}

base::Error Manager::SwitchChannel(std::string_view id, std::string_view channel) {
  {
    std::lock_guard lock(mu_);
    if (base::Error err =
            CheckChannelSwitch(OfferedChannels(options_.release_channels), channel, workers_.contains(id))) {
      return err;
    }
    remotedeployment::SetupStatus record;
    if (auto it = setups_.find(id); it != setups_.end()) record = it->second;
    // Checked before the record is touched, so a server managed by a newer launcher keeps its
    // channel and release.
    if (NewerLauncher(record.managed_by)) return NewerLauncherProblem(record.managed_by, options_.launcher_version);
    // An empty channel is "latest": switching to it keeps the pinned release.
    if ((record.channel.empty() ? kLatest : std::string_view(record.channel)) != channel) {
      record.channel = channel;
      // The next setup resolves the newest release of the new channel.
      record.release = {};
      // The new channel is saved before BeginSetup makes its own checks, so it stays in the record
      // even if those refuse to start a setup.
      if (base::Error err = StoreSetupLocked(id, std::move(record))) return err;
    }
  }
  return BeginSetup(id, "switch", true, false);
}

std::vector<Server> Manager::Servers() const {
  std::lock_guard lock(mu_);
  std::vector<Server> servers;
  for (const auto& [id, record] : setups_) {
    // Leaves out servers whose setup has not begun and records that no longer have a saved
    // connection.
    if (record.state.empty() || record.state == kStateIdle || saved_.Find(id) == nullptr) continue;
    servers.push_back(Server{.id = id});
  }
  return servers;
}

std::string Manager::SupportReport(std::string_view id) const {
  remotedeployment::SetupStatus s;
  SavedConnection saved;
  {
    // Takes one consistent copy of status and connection, then builds the text without the lock.
    std::lock_guard lock(mu_);
    s = SetupStatusLocked(id);
    if (const SavedConnection* found = saved_.Find(id)) saved = *found;
  }
  std::string report = fmt::format(
      "Remote server: {}\nSSH user: {}\nSetup: {} / {}\nRelease: {}\nImage: {}\nData folder: /var/lib/wintrope\n\n",
      Endpoint(saved.request), saved.request.user, s.state, s.phase, s.release.version, s.release.reference);
  for (const Check& check : s.checks) report += fmt::format("{}: {} — {}\n", check.name, check.status, check.message);
  report += "\n" + s.details + "\n\n" + s.log;
  if (options_.log) {
    // Read without the lock: it reads files.
    std::string tail;
    base::Result<logging::TailText> read = options_.log();
    if (read) {
      if (read->cut) tail = "[truncated; most recent log follows]\n";
      tail += read->text;
    } else {
      tail = fmt::format("\nError: {}\n", read.error().Text());
    }
    report += "\n\n--- Launcher log ---\n" + tail;
  }
  // Redaction comes last and covers the whole report, so secrets in the details, the setup log or
  // the launcher's log are all replaced. Text added after this call would not be.
  return RedactSetupLog(report, saved.request);
}

base::Error Manager::BeginSetup(std::string_view id, std::string_view action, bool start, bool fresh) {
  base::Result<std::optional<OpenedKey>> opened = OpenSavedKey(base::Context::Background(), id);
  if (!opened) return opened.error();
  const KeyOpener open_key = WithOpened(std::move(*opened));
  std::lock_guard lock(mu_);
  if (closed_) return base::New("launcher is stopping");
  // A setup already in progress counts as success, so a repeated request neither starts a second
  // worker nor changes the running one's action.
  if (workers_.contains(id)) return {};
  remotedeployment::SetupStatus record;
  if (auto it = setups_.find(id); it != setups_.end()) record = it->second;
  if (removing_.contains(id) || record.state == kStateRemoved) {
    return formerrors::FormWide("Wintrope was removed from this server.");
  }
  const SavedConnection* saved = saved_.Find(id);
  if (saved == nullptr) return formerrors::FormWide("Enter your server's connection details again.");
  // The secrets a restart dropped come first, so that a key whose
  // passphrase is not in memory asks for it rather than failing to open.
  base::Result<Request> valid = Validate(saved->request, open_key);
  // Gathers the problems of sign-in, connection details and the dedicated box, so the user sees
  // them together instead of one per attempt.
  if (base::Error err = Together(
          {start ? SignInReady(*saved, open_key) : base::Error(), valid ? base::Error() : valid.error(),
           saved->request.dedicated
               ? base::Error()
               : formerrors::ForField("dedicated", "Confirm that this server is dedicated to Wintrope.")})) {
    return err;
  }
  // Dereferencing the endpoint relies on the validation above having passed, so this check has to
  // stay after it.
  if (!trust_.Line(*CanonicalEndpoint(*valid)) && record.host_key.empty()) {
    return formerrors::FormWide("Confirm your server's identity before setting it up.");
  }
  if (NewerLauncher(record.managed_by)) return NewerLauncherProblem(record.managed_by, options_.launcher_version);
  if (!options_.resolve_release) return base::New("published Wintrope releases are not configured");

  base::Result<std::string> attempt = base::RandomBase32(kAttemptLength);
  if (!attempt) return base::Wrap(attempt.error(), "begin server setup");
  // The log and checks of the previous attempt stay until the worker
  // replaces them.
  record.attempt = std::move(*attempt);
  record.action = action;
  record.state = kStateRunning;
  record.phase = kPhaseConnect;
  record.message = "Connecting to your server…";
  record.details.clear();
  if (base::Error err = saved_.SetAdding("")) return err;
  if (base::Error err = StoreSetupLocked(id, std::move(record))) return err;
  // The record is stored first, so the worker finds its attempt, action and phase in place.
  // Without `start` the record stays "running" with no worker, which SetupStatusLocked shows as
  // disconnected.
  if (start) StartWorkerLocked(id, fresh);
  return {};
}

// The caller holds mu_, so the new thread cannot remove its entry before this function has
// finished with workers_.
void Manager::StartWorkerLocked(std::string_view id, bool fresh) {
  // From the background, not the caller's context: the request that begins
  // a setup ends as soon as it returns.
  auto scope = std::make_shared<base::ScopedContext>(base::WithCancel(base::Context::Background()));
  auto done = std::make_shared<std::promise<void>>();
  // An owned copy, because the thread outlives the string behind `id`.
  const std::string key(id);
  workers_.insert_or_assign(key, SetupWorker{.cancel = scope->Canceller(),
                                             .done_promise = done,
                                             .done = done->get_future().share()});
  // Counted before the thread exists, since a quick worker could otherwise be done before it was
  // counted.
  ++workers_running_;
  base::Result<std::thread> task = base::StartThread([this, scope, done, key, fresh] {
    RunSetup(scope->ctx(), key, fresh);
    {
      std::lock_guard lock(mu_);
      // Another worker may hold the id by now: it keeps its entry.
      auto it = workers_.find(key);
      // The promise's address tells this worker's entry from that of a successor under the same
      // id.
      if (it != workers_.end() && it->second.done_promise == done) workers_.erase(it);
    }
    scope->Cancel();
    // Fulfilled only after the entry is erased, so whoever waits on `done` no longer finds this
    // worker in workers_.
    done->set_value();
    std::lock_guard lock(mu_);
    --workers_running_;
    // Notified with mu_ held, so a waiter cannot go on until this thread has released the lock,
    // its last use of the manager.
    workers_cv_.notify_all();
  });
  if (task) {
    task->detach();
    return;
  }
  // The record says "running" with no worker: the interface shows it as
  // disconnected, and connecting resumes it.
  workers_.erase(key);
  --workers_running_;
  options_.logger(fmt::format("launcher: remote deployment={} setup worker not started: {}", base::Quote(id),
                              task.error().Text()));
}

// Writes a changed copy to disk first and swaps it in only on success, so after a failed write
// memory still holds the old records. The caller holds mu_.
base::Error Manager::StoreSetupLocked(std::string_view id, remotedeployment::SetupStatus record) {
  SetupMap next = setups_;
  next.insert_or_assign(std::string(id), StoredSetup(std::move(record)));
  if (base::Error err = WriteSetups(options_.setup_path, next)) return base::Wrap(err, "save server setup");
  setups_ = std::move(next);
  return {};
}

base::Error Manager::UpdateSetup(std::string_view id,
                                 const std::function<void(remotedeployment::SetupStatus&)>& change) {
  std::lock_guard lock(mu_);
  remotedeployment::SetupStatus stored;
  if (auto it = setups_.find(id); it != setups_.end()) stored = it->second;
  remotedeployment::SetupStatus copy = stored;
  // Runs with mu_ held, so the callback must not call a method that locks it. For an id without a
  // record it gets a default one, which is then stored.
  change(copy);
  // Only real changes: the worker's polls of a long download leave one line.
  if (copy.state != stored.state || copy.phase != stored.phase || copy.details != stored.details) {
    options_.logger(fmt::format("launcher: remote deployment={} setup={} phase={} details={}", base::Quote(id),
                                copy.state, copy.phase, base::EscapeForLog(copy.details)));
  }
  return StoreSetupLocked(id, std::move(copy));
}

}  // namespace wl::remotedeployment
