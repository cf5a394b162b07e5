/*
 * Carries the guided Windows setup forward one step per call, keeping its progress in the saved
 * record so that it survives a restart of the computer. Deployment::Setup takes the operation lock
 * without waiting and runs one SetupStep: Begin checks the request, Docker and Windows, Advance
 * installs what is missing, and Complete puts Wintrope in place through FinishSetup. A step that
 * ends with a pending restart or an opened Docker returns an empty address, and a later call goes
 * on from the saved phase.
 */
#include "launcher/deployment/setup.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/words.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

// The whole step, with the actions it runs (each under its own 15 minutes).
constexpr auto kSetupLimit = std::chrono::minutes(40);

constexpr std::array<std::string_view, 4> kSetupActions = {"begin", "continue", "restart", "open_docker"};

bool IsSetupAction(std::string_view name) {
  return std::find(kSetupActions.begin(), kSetupActions.end(), name) != kSetupActions.end();
}

// How one step ended: its answer, and whether the setup was completed before
// it ended (a failure after that is the browser address's, not the setup's).
struct SetupOutcome {
  base::Result<std::string> address;
  bool completed = false;
};

// One call of Setup once it holds the operation lock: one step of the state
// machine over a copy of the setup record, which the step saves as it goes.
// Once the record exists, a failure marks the setup failed.
class SetupStep {
 public:
  // Dereferences windows_setup, so SetupAvailable() must have been true. The step keeps references
  // to its arguments, which must outlive Run.
  SetupStep(Deployment& d, const std::unique_lock<std::mutex>& operation, const base::Context& ctx,
            const SetupRequest& request)
      : d_(d), host_(*d.options().windows_setup), operation_(operation), ctx_(ctx), request_(request) {}

  SetupOutcome Run() {
    base::Result<std::string> address = Begin();
    // The failed phase is saved before the busy text is cleared: a status that saw the phase
    // working without a busy text would take the setup for idle and continue it.
    if (!address && marks_failure_ && !completed_) MarkFailed(address.error());
    if (busy_) d_.SetBusy("");
    return {std::move(address), completed_};
  }

 private:
  base::Result<std::string> Begin() {
    std::optional<SetupRecord> stored = d_.CurrentSetup();
    // A failed setup counts as unfinished, so "continue" can take it up again; after a completed
    // one, "begin" is the only action accepted.
    const bool unfinished = stored && stored->phase != kSetupComplete;
    if (request_.action != "begin" && !unfinished) return base::Fail(Problem("Choose Set up Wintrope first."));
    if (!IsSetupAction(request_.action)) return base::Fail("unknown setup action");

    base::Result<docker::Client> client = d_.ConnectForOperation(ctx_);
    const base::Error connect_error = client ? base::Error() : client.error();
    if (!SetupEligible(connect_error)) return base::Fail(connect_error);

    // With the container already running, the answer is given without touching the record. If it
    // is stopped or gone, "begin" starts a new record below and goes through Complete again.
    if (stored && stored->phase == kSetupComplete && client) {
      base::Result<std::optional<docker::Container>> found = d_.checks().InspectRunnable(ctx_, *client);
      if (!found) return base::Fail(found.error());
      if (*found && (*found)->state.running) return "";
    }

    // Windows is asked only when Docker is missing or a restart may still be
    // pending; the boot identity is compared as an opaque text.
    windowssetup::WindowsSetupInfo info;
    bool pending = false;
    if (!client || (stored && !stored->restart_boot_id.empty())) {
      windowssetup::Inspection inspected = host_.Inspect(ctx_);
      info = inspected.info;
      // With "A" saved before an installation, an inspection that gives "A" means the computer has
      // not restarted yet, and one that gives "B" means it has. An empty saved identity means that
      // no restart is awaited, so two empty texts must not match.
      pending = stored && !stored->restart_boot_id.empty() && stored->restart_boot_id == info.boot_id;
      if (!pending) {
        if (inspected.error) return base::Fail(inspected.error);
        if (!info.supported) {
          return base::Fail(Problem("This version of Windows isn’t supported. Update Windows, then set up Wintrope."));
        }
        if (!info.virtualization) {
          return base::Fail(Problem(
              "A computer setting needs to be turned on before Wintrope can run. Follow the setup instructions."));
        }
      }
    }

    // A setup taken up again keeps its first choice of start_on_login; the one in the request
    // counts only for a new record.
    if (unfinished) {
      setup_ = *stored;
    } else {
      setup_ = SetupRecord{.phase = std::string(kSetupWorking), .start_on_login = request_.start_on_login};
      if (base::Error e = d_.SaveSetup(setup_)) return base::Fail(e);
    }
    // Refusals before this point leave the saved phase as it was; from here Run turns a failure
    // into the failed phase.
    marks_failure_ = true;
    return Advance(client, info, pending);
  }

  base::Result<std::string> Advance(const base::Result<docker::Client>& client, windowssetup::WindowsSetupInfo info,
                                    bool pending) {
    if (pending) {
      if (request_.action != "restart") return "";
      d_.SetupResume(setup_, true);
      if (base::Error e = d_.SaveSetup(setup_)) return base::Fail(e);
      // A failed restart is marked in the phase, but restart_boot_id stays in setup_, so the next
      // call in this session still finds the restart pending and can ask for it again.
      return Done(host_.Restart(ctx_));
    }
    if (request_.action == "restart") return base::Fail(Problem("A restart is no longer needed. Continue setup."));
    setup_.restart_boot_id.clear();
    if (request_.action == "open_docker") {
      if (setup_.phase != kSetupDocker) return base::Fail(Problem("Docker isn’t ready to open yet. Continue setup."));
      return Done(host_.OpenDocker(ctx_));
    }

    Busy("Checking setup…");
    setup_.phase = kSetupWorking;
    setup_.failure.clear();
    if (base::Error e = d_.SaveSetup(setup_)) return base::Fail(e);

    if (client) return Complete(*client);

    // Set before anything is installed, since a restart may follow. SetupResume turns a failure
    // into a warning, so the setup goes on.
    d_.SetupResume(setup_, true);
    if (info.wsl == windowssetup::kWslInstall || info.wsl == windowssetup::kWslUpdate) {
      if (info.boot_id.empty()) return base::Fail("could not identify this Windows session");
      setup_.restart_boot_id = info.boot_id;
      // Saved before the installation: if the process ends in the middle of it, the next call in
      // the same session finds this identity and waits for a restart instead of installing again.
      if (base::Error e = d_.SaveSetup(setup_)) return base::Fail(e);
      Busy("Installing Windows support…");
      base::Result<bool> restart = host_.InstallWSL(ctx_, info.wsl == windowssetup::kWslUpdate);
      // This tests whether the call failed; *restart below is its answer. The identity is cleared
      // so that MarkFailed saves a record without a pending restart, and "continue" can try the
      // installation again.
      if (!restart) {
        setup_.restart_boot_id.clear();
        return base::Fail(restart.error());
      }
      if (*restart) return AwaitRestart();
      windowssetup::Inspection again = host_.Inspect(ctx_);
      if (again.error) return base::Fail(again.error);
      // The installer asked for no restart, but Windows support is still not ready, so one is
      // awaited all the same; restart_boot_id is still set for it.
      if (again.info.wsl != windowssetup::kWslReady) return AwaitRestart();
      info = again.info;
      setup_.restart_boot_id.clear();
      if (base::Error e = d_.SaveSetup(setup_)) return base::Fail(e);
    } else if (info.wsl != windowssetup::kWslReady) {
      return base::Fail("could not determine what Windows support needs");
    }

    if (!info.docker_installed) {
      // The callback below sets later texts on the deployment directly, without touching this
      // step. This call has already made busy_ true, so Run clears the text at the end.
      Busy("Downloading Docker…");
      // The host may report from a thread of its own.
      base::Error installed =
          host_.InstallDocker(ctx_, [&d = d_](std::string_view text) { d.SetBusy(std::string(text)); });
      if (installed) return base::Fail(installed);
    }
    // Saved before Docker is opened, because "open_docker" is refused in another phase. A later
    // call that reaches Docker goes to Complete.
    setup_.phase = kSetupDocker;
    if (base::Error e = d_.SaveSetup(setup_)) return base::Fail(e);
    return Done(host_.OpenDocker(ctx_));
  }

  // Wintrope is put in place and started; the setup ends complete.
  base::Result<std::string> Complete(const docker::Client& client) {
    if (base::Error e = d_.FinishSetup(operation_, ctx_, client)) return base::Fail(e);
    // Called for false as well as true. A failure is kept as a warning, and the setup still
    // completes.
    d_.SetupWarning(setup_, kStartOnLoginWarning, host_.SetStartOnLogin(setup_.start_on_login));
    d_.SetupResume(setup_, false);
    setup_.phase = kSetupComplete;
    if (base::Error e = d_.SaveSetup(setup_)) return base::Fail(e);
    // Set only once the save has succeeded; from here a failed address lookup cannot mark the
    // setup failed.
    completed_ = true;
    base::Result<std::string> address = d_.BrowserURL(ctx_);
    if (address) return address;
    base::Logf("launcher: setup completed; browser address lookup failed: {}",
               base::EscapeForLog(address.error().Text()));
    return base::Fail(ProblemWith(
        "Wintrope is set up, but Launcher couldn’t find its browser address. Try opening Wintrope again.",
        address.error()));
  }

  base::Result<std::string> AwaitRestart() {
    setup_.phase = kSetupRestart;
    if (base::Error e = d_.SaveSetup(setup_)) return base::Fail(e);
    return "";
  }

  static base::Result<std::string> Done(base::Error err) {
    if (err) return base::Fail(std::move(err));
    return "";
  }

  void Busy(const std::string& text) {
    busy_ = true;
    d_.SetBusy(text);
  }

  void MarkFailed(const base::Error& err) {
    base::Logf("launcher: setup failed: {}", base::EscapeForLog(err.Text()));
    setup_.phase = kSetupFailed;
    setup_.failure = err.Text();
    // A failed save is only logged, so the caller still gets the error that ended the step.
    if (base::Error e = d_.SaveSetup(setup_)) {
      base::Logf("launcher: retain failed setup: {}", base::EscapeForLog(e.Text()));
    }
  }

  Deployment& d_;
  windowssetup::WindowsSetupHost& host_;
  const std::unique_lock<std::mutex>& operation_;
  const base::Context& ctx_;
  const SetupRequest& request_;
  SetupRecord setup_;           // the working copy, once the record exists
  bool marks_failure_ = false;  // a failure from here marks the setup failed
  bool completed_ = false;      // the phase "complete" was saved
  bool busy_ = false;           // a busy text was set, to clear at the end
};

}  // namespace

bool SetupEligible(const base::Error& err) {
  if (!err || base::Is(err, docker::ErrNotFound())) return true;
  const auto* unavailable = base::As<docker::EngineUnavailableError>(err);
  if (!unavailable || unavailable->permission_denied) return false;
  // Docker Desktop or the standard Windows pipe qualifies; an unavailable engine at another
  // endpoint, such as a remote host, does not.
  return unavailable->desktop || unavailable->endpoint == "npipe:////./pipe/docker_engine";
}

bool Deployment::SetupAvailable() const {
  return options_.windows_setup != nullptr && options_.host_user.platform == "windows";
}

std::optional<SetupRecord> Deployment::CurrentSetup() const { return records_->CurrentRecord().setup; }

base::Error Deployment::SaveSetup(const SetupRecord& setup) {
  // Starts from the latest record and replaces setup alone, so an image that an action has
  // recorded meanwhile is not lost.
  Record next = records_->CurrentRecord();
  next.setup = setup;
  return records_->Retain(std::move(next));
}

base::Result<std::string> Deployment::Setup(const base::Context& parent, const SetupRequest& request) {
  if (!SetupAvailable()) return base::Fail(Problem("Guided Windows setup isn’t available on this computer."));
  std::unique_lock<std::mutex> operation = TryOperation();
  if (!operation.owns_lock()) return base::Fail(AnotherActionRuns());
  const auto started_at = std::chrono::system_clock::now();

  SetupOutcome outcome = [&] {
    const base::ScopedContext limited = base::WithTimeout(parent, kSetupLimit);
    return SetupStep(*this, operation, limited.ctx(), request).Run();
  }();
  const base::Error err = outcome.address ? base::Error() : outcome.address.error();
  // Recorded before the lock is given up, so the next operation sees it.
  if (outcome.completed) {
    // When just the address lookup failed, two results are recorded: "setup" succeeded and "open"
    // failed.
    failures_.RecordActionResult("setup", started_at, base::Error());
    if (err) failures_.RecordActionResult("open", started_at, err);
  } else {
    failures_.RecordActionResult("setup", started_at, err);
  }
  operation.unlock();
  return std::move(outcome.address);
}

base::Error Deployment::FinishSetup(const std::unique_lock<std::mutex>& operation, const base::Context& ctx,
                                    const docker::Client& client) {
  // An action clears the busy text when it ends; the caller's step goes on,
  // and the status must not take it for idle (it would continue the setup
  // by itself), so the caller's text comes back after each action.
  const std::string caller_busy = busy();
  auto run = [&](const ActionRequest& request) {
    base::Error err = ExecuteLocked(operation, ctx, request);
    if (!caller_busy.empty()) SetBusy(caller_busy);
    return err;
  };
  // The least work comes first: start an existing container, start from the installed image, apply
  // a prepared release, and otherwise download and apply. An image lookup that fails moves on to
  // the next choice.
  base::Result<std::optional<docker::Container>> found = checks_.InspectRunnable(ctx, client);
  if (!found) return found.error();
  if (*found) return run({.action = "start"});
  const Record record = records_->CurrentRecord();
  if (record.installed && client.Image(ctx, record.installed->image_id)) return run({.action = "start"});
  if (record.prepared && record.prepared->release && AllowsChannel(record.prepared->channel) &&
      client.Image(ctx, record.prepared->image_id)) {
    return run({.action = "apply", .prepared_image_id = record.prepared->image_id});
  }
  if (base::Error e = run({.action = "download", .channel = DefaultChannel()})) return e;
  // Read again because the download may have changed the record; the copy above is from before it.
  const std::optional<PreparedImage> prepared = records_->CurrentRecord().prepared;
  return run({.action = "apply", .prepared_image_id = prepared ? prepared->image_id : ""});
}

void Deployment::SetupWarning(SetupRecord& setup, std::string_view text, const base::Error& err) {
  // The text is the warning's identity: an error adds it once, a success removes it. Nothing is
  // saved here; that is left to the caller.
  std::vector<std::string>& warnings = setup.warnings;
  if (!err) {
    std::erase(warnings, text);
    return;
  }
  base::Logf("launcher: {}: {}", text, base::EscapeForLog(err.Text()));
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.emplace_back(text);
}

void Deployment::SetupResume(SetupRecord& setup, bool on) {
  // Turning it off removes the not-set warning even if the call below fails; that failure adds the
  // not-cleared warning instead.
  if (!on) SetupWarning(setup, kResumeNotSetWarning, base::Error());
  base::Error err = options_.windows_setup ? options_.windows_setup->SetResume(on)
                                           : base::New("no Windows setup host on this computer");
  SetupWarning(setup, on ? kResumeNotSetWarning : kResumeNotClearedWarning, err);
}

}  // namespace wl::deployment
