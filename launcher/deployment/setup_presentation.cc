/*
 * Decides which setup screen and flags a status poll gets, and writes them into the status.
 * PresentSetup takes the stored record and the filled-in status, hands them to ChooseSetupView as
 * plain inputs with a callback that asks Windows, and copies the chosen screen back.
 * ChooseSetupView is a chain of early returns whose order is the rule: eligibility first, then a
 * running step, then the state of Windows, and last the phase of the record. The small functions
 * before it build the screens' texts and actions.
 */
#include "launcher/deployment/setup_presentation.h"

#include "launcher/deployment/deployment.h"
#include "launcher/deployment/setup.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

// Takes what varies between the screens; the fields not set here, such as waiting_for_docker, keep
// View's defaults.
View SetupView(std::string title, std::string description, std::string action, std::string label,
               std::string details = "") {
  View v;
  v.title = std::move(title);
  v.description = std::move(description);
  v.details = std::move(details);
  v.primary_action = std::move(action);
  v.primary_label = std::move(label);
  return v;
}

View Welcome() {
  return SetupView("Let’s set up Wintrope",
                   "Wintrope needs Docker, a helper app that gives your AI agents a separate workspace on your "
                   "computer. They can install tools and run software there without changing your computer’s own "
                   "setup.\n\nWe’ll install Docker, then download and start Wintrope for you. Windows may ask for "
                   "permission or a restart, and Docker will ask you to accept its terms.",
                   "setup", "Set up Wintrope");
}

View CheckFailed(const base::Error& err) {
  return SetupView("We couldn’t check this computer",
                   "Launcher couldn’t check whether this computer is ready for Wintrope. Try again.", "refresh",
                   "Check again", err.Text());
}

View Requirements() {
  return SetupView("Windows needs an update",
                   "This version of Windows cannot run the software Wintrope needs. We’ll open the system "
                   "requirements so you can see what needs updating.",
                   "requirements_help", "See requirements");
}

View Virtualization() {
  return SetupView("A computer setting needs to be turned on",
                   "Wintrope needs a feature called virtualization. We’ll open instructions to help you turn it on, "
                   "then you can come back here to continue.",
                   "virtualization_help", "Show me how");
}

View RestartNeeded() {
  return SetupView("Restart to continue setup",
                   "Save your work first. We’ll restart your computer and continue setting up Wintrope after you "
                   "sign back in.",
                   "restart_setup", "Restart and continue");
}

View FailedSetup(const std::string& failure) {
  return SetupView("Setup couldn’t finish",
                   "Setup couldn’t finish. Try again: we’ll check what’s already installed and continue from there.",
                   "continue_setup", "Try again", failure);
}

View DockerStep() {
  View v = SetupView("Finish setup in Docker",
                     "We’ll open Docker so you can finish its setup and accept its terms. Wintrope setup will "
                     "continue automatically when Docker is ready.",
                     "open_docker_setup", "Open Docker");
  v.waiting_for_docker = true;
  return v;
}

View Continuing() {
  return SetupView("Continuing setup…",
                   "We’ll finish setting up Wintrope. You can leave this window open while we work.", "continue_setup",
                   "Continue setup");
}

}  // namespace

SetupScreen ChooseSetupView(const SetupViewInputs& in, const std::function<windowssetup::Inspection()>& inspect) {
  SetupScreen out;
  // A record in phase "complete" counts as no setup, yet its sign-in choice is still kept below;
  // without a record the choice defaults to true.
  const bool active = in.setup && in.setup->phase != kSetupComplete;
  out.setup = {.active = active,
               .automatic = false,
               .can_configure = false,
               .start_on_login = in.setup ? in.setup->start_on_login : true};

  // Wintrope is already here, or Docker is in a state the setup cannot mend:
  // the ordinary view says what to do.
  if (!active && !base::Is(in.error, docker::ErrNotFound()) && in.something_installed) return out;
  if (!SetupEligible(in.error)) return out;

  View view = Welcome();
  out.setup.can_configure = !active;
  // Returns before inspect, so polling during a running step does not query Windows. automatic
  // stays false here even for an unfinished setup.
  if (in.busy) {
    out.view = std::move(view);
    return out;
  }

  // Left empty for a finished setup, so a boot identity still in its record does not force an
  // inspection.
  const std::string stored_boot = active ? in.setup->restart_boot_id : "";
  bool pending = false;
  if (!in.docker_ready || !stored_boot.empty()) {
    const windowssetup::Inspection found = inspect();
    // A boot identity learned before a failure still tells that Windows has
    // not restarted yet.
    pending = !stored_boot.empty() && stored_boot == found.info.boot_id;
    // A match goes ahead of the error and the requirements: with "boot-1" stored and found, the
    // restart screen shows even if the rest of the inspection failed. Finding "boot-2", or no
    // identity, leads into the checks.
    if (!pending) {
      if (found.error) {
        out.message = found.error.Text();
        out.view = CheckFailed(found.error);
        out.setup.can_configure = false;
        out.error = found.error;
        return out;
      }
      if (!found.info.supported || !found.info.virtualization) {
        out.view = !found.info.supported ? Requirements() : Virtualization();
        out.setup.can_configure = false;
        return out;
      }
    }
  }

  // The pending restart outranks the phase, so a failed record whose boot is still the current one
  // asks for the restart.
  if (active) {
    out.setup.can_configure = false;
    if (pending) {
      view = RestartNeeded();
    } else if (in.setup->phase == kSetupFailed) {
      // Shown twice: here it replaces the status's message, and the screen carries the same text
      // as details.
      out.message = in.setup->failure;
      view = FailedSetup(in.setup->failure);
    } else if (in.setup->phase == kSetupDocker && !in.docker_ready) {
      view = DockerStep();
    } else {
      // Reached by "working" and "restart", and by "docker" once Docker answers. This is the one
      // place where automatic becomes true.
      out.setup.automatic = true;
      view = Continuing();
    }
  } else if (in.docker_ready) {
    view.description = "Docker is already ready on this computer. We’ll download Wintrope and start it for you.";
  }
  out.view = std::move(view);
  return out;
}

// Reads installed, can_apply, image_id, docker_ready and busy from status, so those must be filled
// before the call. err is the connection failure; the returned error is the inspection's instead,
// empty when there was none.
base::Error Deployment::PresentSetup(const base::Context& ctx, deployment::Status& status, const base::Error& err) {
  if (!SetupAvailable()) return base::Error();
  std::optional<SetupRecord> setup = CurrentSetup();
  if (setup) {
    // Runs before setup is moved into the inputs below, and adds the warnings even when the
    // ordinary view stays.
    for (const std::string& text : setup->warnings) status.warnings.push_back({.message = text, .details = ""});
  }
  const bool something_installed = status.installed || status.can_apply || !status.image_id.empty();
  SetupScreen screen = ChooseSetupView({.setup = std::move(setup),
                                        .error = err,
                                        .docker_ready = status.docker_ready,
                                        .busy = !status.busy.empty(),
                                        .something_installed = something_installed},
                                       [&] { return options_.windows_setup->Inspect(ctx); });
  status.setup = screen.setup;
  if (!screen.message.empty()) status.message = std::move(screen.message);
  if (screen.view) status.view = std::move(*screen.view);
  return screen.error;
}

}  // namespace wl::deployment
