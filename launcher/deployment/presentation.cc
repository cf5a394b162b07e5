/*
 * Turns the outcome of a status check into the one View the home screen draws: its words, its
 * primary action and the flags for the other controls. Present is the way in. With a failure it
 * hands the view to PresentFailure and returns; without one it sets the flags from the container
 * state and then picks the words. Both try their cases in order and the first match wins, so
 * moving a case changes what the user sees. Nothing is kept between calls.
 */
#include "launcher/deployment/presentation.h"

#include "base/text.h"
#include "launcher/deployment/status.h"
#include "launcher/deployment/words.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

// Sets the words and the primary action together and leaves the flags alone, so each caller sets
// those itself.
void Show(View& v, std::string title, std::string description, std::string details, std::string action,
          std::string label) {
  v.title = std::move(title);
  v.description = std::move(description);
  v.details = std::move(details);
  v.primary_action = std::move(action);
  v.primary_label = std::move(label);
}

void PresentFailure(View& v, const base::Error& failure, const Status& s) {
  if (base::Is(failure, docker::ErrNotFound())) {
    Show(v, "Install Docker to get started",
         "Docker runs Wintrope in the background on this computer. Download Docker Desktop from its official "
         "website, install it, then open it.",
         "", "install_docker", "Download Docker");
    // Set where Docker is missing or stopped, but not where it refuses access or does not answer.
    v.waiting_for_docker = true;
    return;
  }
  if (const auto* engine = base::As<docker::EngineUnavailableError>(failure)) {
    // Refused access wins over the other two fields; desktop matters only once the engine is known
    // to be stopped.
    if (engine->permission_denied) {
      Show(v, "Docker needs attention",
           "Docker is installed, but this user does not have permission to access it. Check your Docker access "
           "permissions, then try again.",
           failure.Text(), "refresh", "Check again");
    } else if (engine->stopped && engine->desktop) {
      Show(v, "Start Docker Desktop",
           "Docker Desktop is installed but is not running. Start it and finish any setup prompts. Wintrope will "
           "detect when it is ready.",
           "", "start_docker", "Start Docker Desktop");
      v.waiting_for_docker = true;
    } else if (engine->stopped) {
      Show(v, "Start Docker",
           "Docker is installed but is not running. Start the app or Docker Engine service you use, then return "
           "here.",
           "", "refresh", "Check again");
      v.waiting_for_docker = true;
    } else {
      Show(v, "Docker needs attention",
           "Docker is installed, but Wintrope could not reach it. Check that your Docker app or service is "
           "responding, then try again.",
           failure.Text(), "refresh", "Check again");
    }
    return;
  }
  if (s.container_state == "unavailable") {
    // A repair is offered first: every container that may be repaired is
    // also one the support row would match.
    if (s.can_repair) {
      Show(v, "Wintrope needs attention",
           "Wintrope’s container settings have changed. Repair restores them and keeps your saved data.",
           failure.Text(), "repair", "Repair Wintrope");
    } else {
      Show(v, "Wintrope needs attention",
           "Wintrope couldn’t get ready to start. Copy the details and send them to support so we can help.",
           failure.Text(), "support", "Copy for support");
    }
    // Copied from the snapshot, because the state "unavailable" does not tell whether the
    // container runs. A changed port on a running container can so give repair, stop and maintain
    // together.
    v.can_stop = s.can_stop;
    v.can_repair = s.can_repair;
    v.can_maintain = !s.image_id.empty();
    return;
  }
  // Empty words mean the failure has none for the user: a general sentence is shown and the raw
  // text goes into the details.
  std::string words = LauncherWords(failure);
  if (words.empty()) {
    Show(v, "Setup needs attention", "Launcher couldn’t check Docker for Wintrope. Try again.", failure.Text(),
         "refresh", "Try again");
  } else {
    Show(v, "Setup needs attention", std::move(words), "", "refresh", "Try again");
  }
}

}  // namespace

View Present(bool installed, bool recoverable, const base::Error& failure, const Status& s) {
  View v;
  // Worked out before the failure branch, so it also holds while Docker itself fails. A retry that
  // sets busy, or a browser address that answers, turns it off although last_failure is still
  // there.
  v.start_failed = s.last_failure && StartsWintrope(s.last_failure->action) && !s.browser_ready && s.busy.empty();
  v.primary_action = "open";
  v.primary_label = "Open Wintrope";
  if (failure) {
    PresentFailure(v, failure, s);
    return v;
  }

  const bool running = s.container_state == "running" || s.container_state == "restarting";
  // The image id covers a container that the settings record does not name.
  v.can_maintain = installed || !s.image_id.empty();
  v.can_repair = v.can_maintain;
  v.can_stop = running;
  v.can_open_terminal = running;
  // A recoverable install has lost its image, so it is offered repair and not start.
  v.can_start = !running && v.can_maintain && !recoverable;

  if (recoverable) {
    Show(v, "Wintrope needs repair",
         "Docker no longer has your installed version. Repair downloads it again and sets Wintrope up. Your saved "
         "data is kept.",
         "", "repair", "Repair Wintrope");
  } else if (v.start_failed) {
    // A copy, because the failure is shared and constant.
    std::string words = s.last_failure->words;
    if (words.empty()) {
      words = "Wintrope couldn’t finish starting. Try again, or use Repair if it keeps failing. Your data is kept.";
    }
    Show(v, "Wintrope couldn’t start", std::move(words), s.last_failure->details, "start", "Try again");
  } else if (s.browser_ready) {
    Show(v, "Wintrope is running", "The app is running in the background. Open it here whenever you need it.", "",
         "open", "Open Wintrope");
  } else if (running) {
    Show(v, "Wintrope isn’t responding yet",
         "Try opening it again, or find Repair under Troubleshooting if it stays unresponsive.", "", "open",
         "Open Wintrope");
  } else if (s.container_state == "absent" && !installed && s.can_apply) {
    // Only for a first install: with installed set, an absent container falls through to the
    // stopped row, even when can_apply is true.
    Show(v, "Wintrope is ready to start", "Wintrope is downloaded. Start it and it opens in your browser.", "",
         "start_and_open", "Start and open Wintrope");
  } else if (s.container_state == "absent" && !installed) {
    std::string description = "Wintrope opens in your web browser, and your data stays on this computer.";
    if (s.channels.size() > 1) description = "Choose which version to install. " + description;
    Show(v, "Install Wintrope", std::move(description), "", "install", "Download Wintrope");
  } else {
    // What is left: a container that exited or was only created, or an installed one whose
    // container is gone.
    Show(v, "Wintrope is stopped",
         "Open Wintrope to start it and show it in your browser, or start it in the background. Your saved data is "
         "kept.",
         "", "open", "Start and open");
  }
  return v;
}

}  // namespace wl::deployment
