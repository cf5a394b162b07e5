// The setup worker: carries one server's setup attempt through, over as many
// connections as it takes, and records every step in the server's setup
// record. It holds the manager's lock only to read or update that record,
// the sign-in and the trusted keys, never across SSH traffic or a pause.
#include "launcher/remotedeployment/setup_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/connection_failures.h"
#include "launcher/remotedeployment/diagnostics.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/setup_job.h"

namespace wl::remotedeployment {

namespace {

using std::chrono::seconds;

// The pause before the first connection of a fresh setup. It counts towards the startup limit, as
// RunSetup takes its start time before it.
constexpr seconds kFreshPause{20};
// Pauses after an interruption double from this value up to the longest: 10, 20, then 30 seconds
// from there on, since 40 is capped.
constexpr seconds kFirstRetryPause{10};
constexpr seconds kLongestRetryPause{30};
// Used instead of the growing pause while a created server has yet to accept a connection.
constexpr seconds kStartingPause{30};
constexpr seconds kPollPause{2};
// How long a created server may stay unreachable, six minutes, unless the options give a positive
// limit.
constexpr seconds kStartupLimit{360};

constexpr std::string_view kStoppedMessage = "Setup stopped before Wintrope was ready.";

// Waits through the options' own wait when one is set. An error means the wait was cut short, and
// callers stop instead of going on.
base::Error Pause(const Options& options, const base::Context& ctx, base::Clock::duration d) {
  return options.wait ? options.wait(ctx, d) : WaitContext(ctx, d);
}

base::Clock::time_point Now(const Options& options) { return options.now ? options.now() : base::Clock::now(); }

// The release service's name for the server's machine; empty (refused by
// the release client) for any other machine.
std::string Architecture(std::string_view machine) {
  // Maps the names that uname -m prints to those used for releases: aarch64, for example, becomes
  // arm64.
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return "";
}

}  // namespace

// Tells errors that end the attempt from those worth another connection. RunSetup retries whatever
// is not final, so a new error that retrying cannot cure has to be wrapped with FinalError where
// it arises.
bool IsFinal(const base::Error& err) {
  return base::As<SetupFailure>(err) != nullptr || base::As<CommandExit>(err) != nullptr;
}

// The text shown for a phase. Any phase not named here, the connect phase and an empty one
// included, reads as connecting.
std::string SetupMessage(std::string_view phase) {
  if (phase == kPhasePrepare) return base::English("Preparing your server…");
  if (phase == kPhaseDownload) return base::English("Downloading Wintrope…");
  if (phase == kPhaseStart) return base::English("Starting Wintrope…");
  if (phase == kPhaseReady) return base::English("Checking Wintrope…");
  return base::English("Connecting to your server…");
}

// Redacts each line by itself and puts the line breaks back unchanged. For "a\nb\n" the pieces are
// "a", "b" and an empty last one, so the final line break survives.
std::string RedactSetupLog(std::string_view text, const Request& request) {
  std::string out;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    out += RedactDiagnostic(text.substr(start, end == std::string_view::npos ? end : end - start), request);
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

// Returns a copy, so the caller can read it after the lock is released while other threads change
// the record. An unknown id gives an empty record.
remotedeployment::SetupStatus Manager::SetupRecord(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = setups_.find(id);
  return it == setups_.end() ? remotedeployment::SetupStatus{} : it->second;
}

// Makes one pass per connection until the setup is ready, fails for good or is cancelled. Each
// failed pass is sorted here: final errors mark the record failed, others mark it reconnecting and
// lead to a pause. Cancelling returns without marking a failure, so the attempt can be resumed
// later.
void Manager::RunSetup(const base::Context& ctx, std::string_view id, bool fresh) {
  Request request;
  {
    // The manager's lock is taken before the deployment's own; taking them the other way round
    // elsewhere could deadlock. The attempt works on this copy of the request, so later edits do
    // not reach it.
    std::lock_guard lock(mu_);
    auto it = deployments_.find(id);
    if (!saved_.Find(id) || it == deployments_.end()) return;
    std::lock_guard record_lock(it->second->mu);
    request = it->second->request;
  }
  // Measured per run of the worker: a resumed attempt gets the whole startup limit again.
  const base::Clock::time_point start = Now(options_);
  const base::Clock::duration startup_limit =
      options_.startup_limit.count() > 0 ? base::Clock::duration(options_.startup_limit) : kStartupLimit;
  if (fresh && Pause(options_, ctx, kFreshPause)) return;

  base::Clock::duration retry = kFirstRetryPause;
  bool reuse = true;
  while (!ctx.Done()) {
    base::Error err;
    // A shared connection belongs to the tunnel, so it is passed without ownership and never
    // closed here.
    std::shared_ptr<Connection> shared = reuse ? OpenConnection(id) : nullptr;
    if (shared) {
      err = SetupConnected(ctx, id, *shared, true, request, nullptr);
      // The tunnel's connection failed us once: dial our own from now on.
      if (err) reuse = false;
    } else {
      base::Result<std::unique_ptr<Connection>> dialed = TrustedConnection(ctx, id, request);
      if (!dialed) {
        err = dialed.error();
      } else if (!*dialed) {
        // Guards against a dial that reports success with a null connection. The error is not
        // final, so it is retried.
        err = base::New("SSH dial gave no connection");
      } else {
        std::unique_ptr<Connection> own = std::move(*dialed);
        Connection& connection = *own;
        err = SetupConnected(ctx, id, connection, false, request, &own);
        // SetupConnected may have moved the connection into KeepConnection before failing; own is
        // null then and there is nothing left to close.
        if (err && own) (void)own->Close();
      }
    }
    // Cancellation is checked first, because the error it causes in a running command must not be
    // recorded as an interruption.
    if (ctx.Done() || !err) return;

    const std::string details = RedactDiagnostic(err.Text(), request);
    // Read after the pass, since a pass that got through moves the phase past connect and so ends
    // the starting period.
    const remotedeployment::SetupStatus record = SetupRecord(id);
    // A created server may take a while before it accepts connections.
    const bool starting = !record.cloud_provider.empty() && record.phase == kPhaseConnect;
    // Comes before the test for final errors, so a created server still refusing the sign-in after
    // the limit gets this message and is not retried for ever.
    if (starting && Now(options_) - start > startup_limit) {
      FailSetupBecause(id, base::English("Your server started but doesn’t accept connections."), details);
      return;
    }
    // A created server can refuse its key while its first boot still
    // installs it.
    if (IsFinal(err) && !(starting && RefusedSignIn(err))) {
      FailSetupWith(id, err, details, request);
      return;
    }
    // The phase is left alone: the next pass needs it to restore the matching message. If even
    // this change cannot be saved, the attempt ends.
    if (base::Error update = UpdateSetup(id, [&](remotedeployment::SetupStatus& s) {
          s.state = kStateReconnecting;
          s.message = s.phase == kPhaseConnect ? base::English("Waiting for your server to accept connections…")
                                               : base::English("Connection interrupted. Reconnecting automatically…");
          s.details = details;
        })) {
      FailSetup(id, update.Text());
      return;
    }
    base::Clock::duration pause = kStartingPause;
    if (!starting) {
      pause = retry;
      // The pause is not reset when a later pass connects. A third interruption waits 30 seconds
      // even if the setup progressed in between.
      retry = std::min<base::Clock::duration>(retry * 2, kLongestRetryPause);
    }
    if (Pause(options_, ctx, pause)) return;
  }
}

// Dials with a host key check and sorts the result for RunSetup: a bad request, a refused key or a
// refused sign-in is final, while other dial errors stay plain and are retried. An accepted key is
// stored only after the sign-in has succeeded.
base::Result<std::unique_ptr<Connection>> Manager::TrustedConnection(const base::Context& ctx, std::string_view id,
                                                                     const Request& saved) {
  // Judged, remembered and dialled under one endpoint, whatever form the
  // saved draft holds it in.
  base::Result<Request> valid = DialRequest(saved);
  if (!valid) return base::Fail(FinalError(valid.error()));
  const Request& request = *valid;
  // Dereferenced without a check because DialRequest has already accepted this request.
  const std::string endpoint = *CanonicalEndpoint(request);
  const std::string server(id);
  // What the host-key check made of the presented key, for after the dial.
  struct Outcome {
    // Guards the fields below, so that the callback may run on a thread of the dialer's.
    std::mutex mu;
    bool checked = false;
    base::Error refused;
    // At most one of changed and accepted is set. Both stay empty when the key was refused for
    // another reason or never seen.
    std::optional<PublicKey> changed;
    std::optional<PublicKey> accepted;
  } outcome;
  // Holds references to locals of this function, so the dialer must not call it after dial
  // returns. The names passed in are ignored in favour of the canonical endpoint.
  HostKeyCallback check = [this, &endpoint, &server, &outcome](std::string_view, std::string_view,
                                                               const PublicKey& key) -> base::Error {
    std::optional<std::string> trusted;
    std::string setup_key;
    {
      // Held only to copy what the rule needs, and released before the outcome's lock is taken, so
      // the two never nest.
      std::lock_guard lock(mu_);
      trusted = trust_.Line(endpoint);
      if (auto it = setups_.find(server); it != setups_.end()) setup_key = it->second.host_key;
    }
    // The rule's answer is dropped here: nothing is stored during the handshake, and AcceptLocked
    // decides after the sign-in.
    bool remember = false;
    base::Error err = TrustedDialRule(trusted, setup_key, endpoint, key, &remember);
    std::lock_guard lock(outcome.mu);
    outcome.checked = true;
    outcome.refused = err;
    outcome.changed = base::Is(err, HostKeyChanged()) ? std::optional(key) : std::nullopt;
    outcome.accepted = err ? std::nullopt : std::optional(key);
    return err;
  };
  base::Result<std::unique_ptr<Connection>> c = options_.dial(ctx, request, check, ExpectedKey(id, endpoint));
  bool checked;
  base::Error refused;
  std::optional<PublicKey> changed, accepted;
  {
    std::lock_guard lock(outcome.mu);
    checked = outcome.checked;
    refused = outcome.refused;
    changed = outcome.changed;
    accepted = outcome.accepted;
  }

  // Records a changed key, or clears an earlier note once a key is accepted. When the dial failed
  // before any key was seen, the earlier note stays.
  if (changed) {
    NoteChanged(id, endpoint, changed);
  } else if (checked && !refused) {
    NoteChanged(id, endpoint, std::nullopt);
  }
  // The check's verdict outranks the dialer's: even a connection reported as open is closed when
  // the key was refused.
  if (refused) {
    // No credential was sent; retrying cannot change the key.
    if (c) {
      if (*c) (void)(*c)->Close();
      return base::Fail(FinalError(refused));
    }
    // The dial error is preferred when it wraps the refusal, as it says more; an unrelated one
    // would hide the reason.
    return base::Fail(FinalError(base::Is(c.error(), refused) ? c.error() : refused));
  }
  if (!c) {
    // Final here, though RunSetup still retries it while a created server is starting.
    if (RefusedSignIn(c.error())) return base::Fail(FinalError(c.error()));
    return c;
  }
  if (accepted && *c) {
    // Judged again under the lock: a key replaced while this sign-in ran is
    // neither remembered nor kept in the record, and the connection is not
    // used. The record follows the key this endpoint's trust let in: one it
    // kept from before would vouch for a server with a replaced key after a
    // port edit.
    base::Error not_kept;
    base::Error err;
    {
      std::lock_guard lock(mu_);
      err = AcceptLocked(id, endpoint, *accepted, false, &not_kept);
    }
    // Called only after the lock above is released. A key that was accepted but not kept ends the
    // pass too, without being noted as changed.
    if (base::Is(err, HostKeyChanged())) NoteChanged(id, endpoint, accepted);
    if (!err) err = not_kept;
    if (err) {
      (void)(*c)->Close();
      return base::Fail(FinalError(err));
    }
  }
  return c;
}

// Runs one pass over an open connection and returns no error only once the setup is ready. Each
// pass starts from the top and relies on what is already saved, the pinned release and the job on
// the server, to continue instead of starting over. On success, own may be left null because the
// connection was handed on.
base::Error Manager::SetupConnected(const base::Context& ctx, std::string_view id, Connection& connection,
                                    bool shared, const Request& request, std::unique_ptr<Connection>* own) {
  base::Result<RootRunner> root = RootRun(ctx, connection, request.sudo_password);
  if (!root) return root.error();
  if (base::Error err = UpdateSetup(id, [](remotedeployment::SetupStatus& s) {
        // A pass that reconnects during the download goes back to running with the download
        // message; only the connect phase moves on to prepare.
        if (s.state == kStateReconnecting) {
          s.state = kStateRunning;
          s.details.clear();
          s.message = SetupMessage(s.phase);
        }
        if (s.phase == kPhaseConnect) {
          s.phase = kPhasePrepare;
          s.message = SetupMessage(kPhasePrepare);
        }
      })) {
    return FinalError(err);
  }

  base::Result<std::string> mark = RecordedLauncher(*root);
  if (!mark) return mark.error();
  // Noted before the comparison, so the record names the other launcher even when the setup is
  // refused. Both come before the job is touched.
  if (base::Error err = NoteLauncher(id, *mark)) return FinalError(err);
  if (NewerLauncher(*mark)) return FinalError(NewerLauncherProblem(*mark, options_.launcher_version));

  remotedeployment::SetupStatus record = SetupRecord(id);
  // A pinned release (resolved by an earlier pass or setup, or chosen by an
  // update or a revert) is installed as it is.
  if (record.release.reference.empty()) {
    base::Result<Inspection> inspection =
        remotedeployment::Inspect(ctx, connection, request.sudo_password, record.installed);
    if (!inspection) return inspection.error();
    // Saved before readiness is judged, so the user can see which check needs attention.
    if (base::Error err = UpdateSetup(id, [&](remotedeployment::SetupStatus& s) { s.checks = inspection->checks; })) {
      return FinalError(err);
    }
    if (!inspection->ready) return FinalError("server prerequisites need attention");
    base::Result<std::string> machine = connection.Run(ctx, "uname -m", "");
    if (!machine) return machine.error();
    const std::string architecture = Architecture(base::TrimSpace(*machine));
    if (!options_.resolve_release) return FinalError("published Wintrope releases are not configured");
    // An empty channel and "latest" are both resolved as "stable"; others, such as "beta", pass
    // unchanged.
    const std::string channel = record.channel.empty() || record.channel == "latest" ? "stable" : record.channel;
    base::Result<Release> release = options_.resolve_release(ctx, channel, architecture);
    if (!release) return FinalError(release.error());
    // Pinned before the job starts, so a reconnection installs this same release even if a newer
    // one has been published meanwhile.
    if (base::Error err = UpdateSetup(id, [&](remotedeployment::SetupStatus& s) { s.release = *release; })) {
      return FinalError(err);
    }
    record = SetupRecord(id);
  }

  // Built from saved values, so a later pass of the same attempt describes the same job and can
  // find it running.
  const SetupJob job = NewSetupJob(id, record.attempt, record.action == "repair", options_.launcher_version,
                                   record.running.reference, record.release);
  base::Result<JobStatus> status = job.Status(*root);
  if (!status) return status.error();
  // Only a job that is not there is started: a running one (after a
  // reconnection or a restart of the launcher) is followed.
  if (status->state == kUnitInactive) {
    base::Result<std::string> started = root->Run(job.StartCommand());
    if (!started) return started.error();
  }

  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    // Asked again even right after the first query, since the job may just have been started.
    status = job.Status(*root);
    if (!status) return status.error();
    const std::string log = RedactSetupLog(status->log, request);
    if (base::Error err = UpdateSetup(id, [&](remotedeployment::SetupStatus& s) {
          s.state = kStateRunning;
          s.details.clear();
          // A status without a phase keeps the last known one. The message is derived afterwards
          // so that it matches.
          if (!status->phase.empty()) s.phase = status->phase;
          s.message = SetupMessage(s.phase);
          s.log = log;
        })) {
      return FinalError(err);
    }
    // Inactive meant "not started" before the loop; here it means the job has gone, which is as
    // final as a failure.
    if (status->state == kUnitFailed || status->state == kUnitInactive) {
      return FinalError("server installation stopped; see the setup log");
    }
    // Both are required: an active unit may still be downloading or starting, and then the loop
    // polls again.
    if (status->state == kUnitActive && status->phase == kPhaseReady) {
      base::Result<Inspection> installed = remotedeployment::Inspect(ctx, connection, request.sudo_password, true);
      if (!installed) return installed.error();
      if (!installed->ready) return FinalError("server prerequisites changed after installation");
      // Moving the connection out leaves own null, which keeps RunSetup from closing it. Failing
      // to keep it does not undo a finished setup, so the result is ignored.
      if (!shared && own && *own) (void)KeepConnection(ctx, id, std::move(*own), request);
      return FinalError(UpdateSetup(id, [&](remotedeployment::SetupStatus& s) {
        s.state = kStateReady;
        s.installed = true;
        // Has to run before running is overwritten. Updating from 1.2.0 to 1.3.0 makes 1.2.0 the
        // previous release; repairing the same reference leaves previous as it was, and a revert
        // clears it.
        if (s.action == "revert") {
          s.previous = {};
          s.previous_channel.clear();
        } else if (!s.running.reference.empty() && s.running.reference != s.release.reference) {
          s.previous = s.running;
          s.previous_channel = s.running_channel;
        }
        s.running = s.release;
        s.running_channel = s.channel.empty() ? "latest" : s.channel;
        s.message = base::English("Wintrope is ready.");
        s.checks = installed->checks;
      }));
    }
    if (base::Error err = Pause(options_, ctx, kPollPause)) return err;
  }
}

void Manager::FailSetup(std::string_view id, std::string_view details) {
  FailSetupBecause(id, kStoppedMessage, details);
}

// Prefers the messages of a form error list, joined with spaces, to the general stopped message.
// Details that merely repeat the joined message are dropped.
void Manager::FailSetupWith(std::string_view id, const base::Error& err, std::string_view details,
                            const Request& request) {
  std::optional<base::Error> problem = ConnectionProblem(err, request);
  const formerrors::List* list = base::As<formerrors::List>(problem ? *problem : err);
  if (list == nullptr || list->errors.empty()) {
    FailSetup(id, details);
    return;
  }
  std::string message;
  for (const formerrors::FieldError& e : list->errors) message += (message.empty() ? "" : " ") + e.message;
  FailSetupBecause(id, message, details == message ? "" : details);
}

void Manager::FailSetupBecause(std::string_view id, std::string_view message, std::string_view details) {
  // One change for both uses: through UpdateSetup, and directly in memory when saving fails.
  auto fail = [&](remotedeployment::SetupStatus& s) {
    s.state = kStateFailed;
    s.message = message;
    s.details = details;
  };
  base::Error err = UpdateSetup(id, fail);
  if (!err) return;
  options_.logger(fmt::format("launcher: could not persist setup failure: {}", err.Text()));
  // The interface must still see that the attempt ended.
  std::lock_guard lock(mu_);
  // Creates the record if there is none. This copy is in memory only, so a restart reads whatever
  // was last saved.
  fail(setups_[std::string(id)]);
}

}  // namespace wl::remotedeployment
