// The inspection of a saved server, which also carries the user's
// confirmation of its host key, and dial failures in the form's words.
#include <fmt/format.h>

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/connection_failures.h"
#include "launcher/remotedeployment/diagnostics.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {
namespace {

// Dial and probes together.
constexpr std::chrono::seconds kInspectLimit{60};

// The confirmation rule's refusals; they stay inside the inspection.
const base::Error& AwaitingConfirmation() {
  // The host key callback returns this one object and the code after the dial looks for it with
  // base::Is, so a question for the user can be told from a failed connection.
  static const base::Error kAwaiting = base::New("host key confirmation required");
  return kAwaiting;
}
const base::Error& AwaitingChangedConfirmation() {
  static const base::Error kChanged = base::New("host key changed");
  return kChanged;
}

// The state's first value, for a record that has none.
void MarkIdle(remotedeployment::SetupStatus& s) {
  // A state that is already set stays as it is, since an inspection adds checks or details to a
  // record and does not move it to another state.
  if (s.state.empty()) s.state = kStateIdle;
}

}  // namespace

// Ends in one of three ways: an error, a host_key for the user to confirm, or an inspection with
// its checks. An empty fingerprint means that nothing is being confirmed. After a host_key result
// the caller repeats the call with that fingerprint, and the repeated call saves the trust and
// carries on to the checks.
base::Result<remotedeployment::Result> Manager::Inspect(const base::Context& ctx, std::string_view id,
                                                        std::string_view fingerprint) {
  std::shared_ptr<Deployment> record;
  {
    // mu_ covers just the lookup. The copied shared_ptr keeps the record alive for the rest of the
    // call, whatever happens to the map.
    std::lock_guard lock(mu_);
    auto it = deployments_.find(id);
    if (it == deployments_.end()) {
      return base::Fail(formerrors::FormWide("Enter your server's connection details again."));
    }
    record = it->second;
  }
  // Held until the function returns. A second call for the same server is turned away at once
  // instead of waiting, and the lock belongs to the record, so other servers can be inspected
  // meanwhile.
  std::unique_lock operation(record->operation, std::try_to_lock);
  if (!operation.owns_lock()) return base::Fail(formerrors::FormWide("This server is already being checked."));

  base::ScopedContext limit = base::WithTimeout(ctx, kInspectLimit);
  Request request;
  std::optional<PublicKey> pending;
  {
    // The request and the pending key are copied, so the long steps below run without the record's
    // lock. The canceller is published before the dial, which lets another thread end the call
    // while it hangs there.
    std::lock_guard record_lock(record->mu);
    request = record->request;
    pending = record->pending;
    record->cancel = limit.Canceller();
  }
  // Cleared before the context goes (locals end in reverse order).
  struct ClearCancel {
    Deployment& record;
    ~ClearCancel() {
      std::lock_guard record_lock(record.mu);
      record.cancel = nullptr;
    }
  } clear_cancel{*record};

  base::Error stopped;
  base::Result<Request> valid = Validate(std::move(request), StopAware(keys_->Check(limit.ctx()), &stopped));
  if (!valid) {
    // A key whose opening the end of the call cut short did not fail.
    if (base::Error err = limit.ctx().Err()) return base::Fail(err);
    // Comes before the validation error, so that a stop during the key check is not shown as a
    // mistake in the form.
    if (stopped) return base::Fail(stopped);
    return base::Fail(valid.error());
  }
  request = std::move(*valid);
  // The trust lookup, the trust that is saved and the address shown to the user all use this one
  // text. A differently written host would miss the key confirmed for it.
  const std::string endpoint = *CanonicalEndpoint(request);

  const auto now = [this] { return options_.now(); };
  const base::Clock::time_point start = now();
  const std::string prefix =
      fmt::format("launcher: remote deployment={} host={} user={} method={} elapsed=", base::Quote(id),
                  base::Quote(endpoint), base::Quote(request.user), base::Quote(request.method));
  // Redacts the finished line, since messages can carry error text from the connection. It holds
  // the request by reference, so the request must not be moved away while lines are still being
  // logged.
  const auto log = [&](std::string message) {
    std::string line = fmt::format("{}{} {}", prefix, base::MillisecondsText(now() - start), message);
    options_.logger(RedactDiagnostic(line, request));
  };
  log("SSH connection started");

  if (!fingerprint.empty()) {
    // The fingerprint only selects the key that an earlier inspection was shown and kept as
    // pending. With no pending key, or with another fingerprint, the call ends before the dial and
    // nothing becomes trusted.
    if (!pending || pending->Fingerprint() != fingerprint) {
      return base::Fail(formerrors::FormWide("Check the server again before confirming its fingerprint."));
    }
    base::Error err;
    {
      std::lock_guard lock(mu_);
      err = TrustLocked(id, endpoint, *pending, true);
    }
    if (err) {
      log(fmt::format("host trust failed: {}", err.Text()));
      return base::Fail(err);
    }
    NoteChanged(id, endpoint, std::nullopt);
    log(fmt::format("host fingerprint confirmed: {}", fingerprint));
  }

  // What the confirmation rule made of the presented key; written inside the
  // handshake, read after the dial returned.
  std::optional<PublicKey> presented;
  Confirmation confirmation = Confirmation::kUnconfirmed;
  const std::string server(id);
  // Runs during the dial and takes mu_, so mu_ must not be held around the dial. Trust is read at
  // the moment the key is presented, which includes a key confirmed just above.
  HostKeyCallback check = [&](std::string_view, std::string_view, const PublicKey& key) {
    std::optional<std::string> trusted;
    std::string setup_key;
    {
      std::lock_guard lock(mu_);
      trusted = trust_.Line(endpoint);
      if (auto it = setups_.find(server); it != setups_.end()) setup_key = it->second.host_key;
    }
    presented = key;
    confirmation = ConfirmationRule(trusted, setup_key, key);
    switch (confirmation) {
      case Confirmation::kAccepted:
      case Confirmation::kAcceptedRemember:
        return base::Error();
      case Confirmation::kChanged:
        return AwaitingChangedConfirmation();
      case Confirmation::kUnconfirmed:
        break;
    }
    return AwaitingConfirmation();
  };
  base::Result<std::unique_ptr<Connection>> dialled =
      options_.dial(limit.ctx(), request, check, ExpectedKey(id, endpoint));
  // Closed on every way out from here.
  struct Closer {
    // Declared after dialled, so it runs while the result still exists. A failed dial holds no
    // connection and is skipped.
    base::Result<std::unique_ptr<Connection>>& c;
    ~Closer() {
      if (c && *c) (void)(*c)->Close();
    }
  } closer{dialled};
  const bool accepted = presented && (confirmation == Confirmation::kAccepted ||
                                      confirmation == Confirmation::kAcceptedRemember);
  // Done before the dial's outcome is looked at: the key was accepted even if the sign-in then
  // failed, for instance on a wrong password.
  if (accepted) NoteChanged(id, endpoint, std::nullopt);

  // Checked before the dial's own error, so a cancelled or timed-out call returns the context's
  // error and writes no failure details into the setup.
  if (base::Error err = limit.ctx().Err()) {
    log(fmt::format("SSH connection stopped: {}", err.Text()));
    return base::Fail(err);
  }

  if (!dialled) {
    const base::Error& err = dialled.error();
    if (presented && (base::Is(err, AwaitingConfirmation()) || base::Is(err, AwaitingChangedConfirmation()))) {
      const bool changed = confirmation == Confirmation::kChanged;
      log(fmt::format("awaiting host confirmation: changed={} algorithm={} fingerprint={}", changed, presented->type,
                      presented->Fingerprint()));
      {
        // This is the key that the next call compares its fingerprint with.
        std::lock_guard record_lock(record->mu);
        record->pending = presented;
      }
      if (changed) NoteChanged(id, endpoint, presented);
      // A key to confirm is a successful result, not an error.
      return remotedeployment::Result{.host_key = HostKey{.address = endpoint,
                                                          .algorithm = presented->type,
                                                          .fingerprint = presented->Fingerprint(),
                                                          .changed = changed}};
    }
    log(fmt::format("SSH connection failed: {}", err.Text()));
    const std::string details = RedactDiagnostic(
        fmt::format("SSH connection to {} as {} using {} failed: {}", endpoint, request.user, request.method, err.Text()),
        request);
    // A failure to store the details is only logged, so the caller still learns why the connection
    // failed.
    if (base::Error stored = UpdateSetup(id, [&](remotedeployment::SetupStatus& s) {
          MarkIdle(s);
          s.details = details;
        })) {
      log(fmt::format("could not retain connection failure: {}", stored.Text()));
    }
    if (std::optional<base::Error> problem = ConnectionProblem(err, request)) return base::Fail(*problem);
    return base::Fail(base::WithText(err, details));
  }
  Connection& connection = **dialled;

  if (presented) {
    // Judged again under the lock: a key replaced during the sign-in (the
    // user trusted another through a second server) is neither remembered
    // nor kept in the record.
    base::Error not_kept;
    // Two separate outcomes: err ends the inspection, while not_kept is only logged and the checks
    // go on.
    base::Error err;
    {
      std::lock_guard lock(mu_);
      err = AcceptLocked(id, endpoint, *presented, true, &not_kept);
    }
    if (err) {
      log(fmt::format("host trust failed: {}", err.Text()));
      return base::Fail(err);
    }
    if (confirmation == Confirmation::kAcceptedRemember) {
      log(fmt::format("host key already trusted for this server: {}", presented->Fingerprint()));
    }
    if (not_kept) log(fmt::format("could not retain host key: {}", not_kept.Text()));
  }
  log("SSH authenticated; prerequisite inspection started");

  bool installed = false;
  {
    std::lock_guard lock(mu_);
    // A server without a setup record counts as not installed.
    if (auto it = setups_.find(id); it != setups_.end()) installed = it->second.installed;
  }
  // Both the inspection and the launcher check run their commands through this wrapper, which puts
  // each probe in the log.
  DiagnosticConnection logged(connection, log);
  base::Result<Inspection> inspection = remotedeployment::Inspect(limit.ctx(), logged, request.sudo_password, installed);
  // Kept apart from the inspection's result, so that checks already gathered are still stored when
  // the launcher check fails afterwards.
  base::Error failure;
  if (!inspection) {
    failure = inspection.error();
  } else {
    base::Result<std::optional<std::string>> newer = CheckLauncher(limit.ctx(), id, logged, request.sudo_password);
    if (!newer) {
      failure = newer.error();
    } else if (*newer) {
      // A text from the launcher check blocks the server even if the other checks passed, and is
      // appended after them, for example as a ninth entry behind eight.
      inspection->ready = false;
      inspection->checks.push_back(Check{"Launcher", std::string(kCheckBlocked), std::move(**newer)});
    }
  }
  if (failure) {
    log(fmt::format("inspection failed: {}", failure.Text()));
  } else {
    for (const Check& c : inspection->checks) {
      log(fmt::format("check={} status={} message={}", base::Quote(c.name), base::Quote(c.status),
                      base::Quote(c.message)));
    }
    log(fmt::format("inspection completed: ready={}", inspection->ready));
  }
  if (inspection) {
    if (base::Error err = UpdateSetup(id, [&](remotedeployment::SetupStatus& s) {
          MarkIdle(s);
          s.checks = inspection->checks;
          // The connection worked this time, so the details of an earlier failure no longer apply.
          s.details.clear();
        })) {
      // Unlike above, a failed write ends the call here, and it is returned ahead of a launcher
      // check failure.
      return base::Fail(err);
    }
  }
  if (failure) return base::Fail(failure);
  return remotedeployment::Result{.inspection = std::move(*inspection)};
}

// A problem that ConnectionProblem recognises is logged here and returned in the form's words.
// Otherwise nothing is logged, and the caller gets the redacted error.
base::Error Manager::ConnectionFailed(std::string_view id, const base::Error& err, const Request& request) {
  const std::string redacted = RedactDiagnostic(err.Text(), request);
  if (std::optional<base::Error> problem = ConnectionProblem(err, request)) {
    options_.logger(fmt::format("launcher: remote deployment={} SSH connection to {} as {} failed: {}",
                                base::Quote(id), Endpoint(request), request.user, redacted));
    return *problem;
  }
  // The redacted text over the same cause, so that a cancellation is still
  // told apart from a failure.
  return base::WithText(err, redacted);
}

}  // namespace wl::remotedeployment
