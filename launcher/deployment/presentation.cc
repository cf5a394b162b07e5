#include "launcher/deployment/presentation.h"

#include "base/text.h"
#include "launcher/deployment/status.h"
#include "launcher/deployment/words.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

void Show(View& v, std::string title, std::string description, std::string details, std::string action,
          std::string label) {
  v.Title = std::move(title);
  v.Description = std::move(description);
  v.Details = std::move(details);
  v.PrimaryAction = std::move(action);
  v.PrimaryLabel = std::move(label);
}

void PresentFailure(View& v, const base::Error& failure, const Status& s) {
  if (base::Is(failure, docker::ErrNotFound())) {
    Show(v, "Install Docker to get started",
         "Docker runs Wintrope in the background on this computer. Download Docker Desktop from its official "
         "website, install it, then open it.",
         "", "install_docker", "Download Docker");
    v.WaitingForDocker = true;
    return;
  }
  if (const auto* engine = base::As<docker::EngineUnavailableError>(failure)) {
    if (engine->PermissionDenied) {
      Show(v, "Docker needs attention",
           "Docker is installed, but this user does not have permission to access it. Check your Docker access "
           "permissions, then try again.",
           failure.Text(), "refresh", "Check again");
    } else if (engine->Stopped && engine->Desktop) {
      Show(v, "Start Docker Desktop",
           "Docker Desktop is installed but is not running. Start it and finish any setup prompts. Wintrope will "
           "detect when it is ready.",
           "", "start_docker", "Start Docker Desktop");
      v.WaitingForDocker = true;
    } else if (engine->Stopped) {
      Show(v, "Start Docker",
           "Docker is installed but is not running. Start the app or Docker Engine service you use, then return "
           "here.",
           "", "refresh", "Check again");
      v.WaitingForDocker = true;
    } else {
      Show(v, "Docker needs attention",
           "Docker is installed, but Wintrope could not reach it. Check that your Docker app or service is "
           "responding, then try again.",
           failure.Text(), "refresh", "Check again");
    }
    return;
  }
  if (s.ContainerState == "unavailable") {
    // A repair is offered first: every container that may be repaired is
    // also one the support row would match.
    if (s.canRepair) {
      Show(v, "Wintrope needs attention",
           "Wintrope’s container settings have changed. Repair restores them and keeps your saved data.",
           failure.Text(), "repair", "Repair Wintrope");
    } else {
      Show(v, "Wintrope needs attention",
           "Wintrope couldn’t get ready to start. Copy the details and send them to support so we can help.",
           failure.Text(), "support", "Copy for support");
    }
    v.CanStop = s.canStop;
    v.CanRepair = s.canRepair;
    v.CanMaintain = !s.ImageID.empty();
    return;
  }
  std::string words = launcherWords(failure);
  if (words.empty()) {
    Show(v, "Setup needs attention", "Launcher couldn’t check Docker for Wintrope. Try again.", failure.Text(),
         "refresh", "Try again");
  } else {
    Show(v, "Setup needs attention", std::move(words), "", "refresh", "Try again");
  }
}

}  // namespace

void to_json(base::OrderedJson& j, const View& v) {
  j = base::OrderedJson::object();
  j["startFailed"] = v.StartFailed;
  j["title"] = v.Title;
  j["description"] = v.Description;
  if (!v.Details.empty()) j["details"] = v.Details;
  j["primaryAction"] = v.PrimaryAction;
  j["primaryLabel"] = v.PrimaryLabel;
  j["canRepair"] = v.CanRepair;
  j["canOpenTerminal"] = v.CanOpenTerminal;
  j["canMaintain"] = v.CanMaintain;
  j["canStart"] = v.CanStart;
  j["canStop"] = v.CanStop;
  j["waitingForDocker"] = v.WaitingForDocker;
}

View present(bool installed, bool recoverable, const base::Error& failure, const Status& s) {
  View v;
  v.StartFailed = s.LastFailure && startsWintrope(s.LastFailure->Action) && !s.BrowserReady && s.Busy.empty();
  v.PrimaryAction = "open";
  v.PrimaryLabel = "Open Wintrope";
  if (failure) {
    PresentFailure(v, failure, s);
    return v;
  }

  const bool running = s.ContainerState == "running" || s.ContainerState == "restarting";
  v.CanMaintain = installed || !s.ImageID.empty();
  v.CanRepair = v.CanMaintain;
  v.CanStop = running;
  v.CanOpenTerminal = running;
  v.CanStart = !running && v.CanMaintain && !recoverable;

  if (recoverable) {
    Show(v, "Wintrope needs repair",
         "Docker no longer has your installed version. Repair downloads it again and sets Wintrope up. Your saved "
         "data is kept.",
         "", "repair", "Repair Wintrope");
  } else if (v.StartFailed) {
    std::string words = s.LastFailure->words;
    if (words.empty()) {
      words = "Wintrope couldn’t finish starting. Try again, or use Repair if it keeps failing. Your data is kept.";
    }
    Show(v, "Wintrope couldn’t start", std::move(words), s.LastFailure->details, "start", "Try again");
  } else if (s.BrowserReady) {
    Show(v, "Wintrope is running", "The app is running in the background. Open it here whenever you need it.", "",
         "open", "Open Wintrope");
  } else if (running) {
    Show(v, "Wintrope isn’t responding yet",
         "Try opening it again, or find Repair under Troubleshooting if it stays unresponsive.", "", "open",
         "Open Wintrope");
  } else if (s.ContainerState == "absent" && !installed && s.CanApply) {
    Show(v, "Wintrope is ready to start", "Wintrope is downloaded. Start it and it opens in your browser.", "",
         "start_and_open", "Start and open Wintrope");
  } else if (s.ContainerState == "absent" && !installed) {
    std::string description = "Wintrope opens in your web browser, and your data stays on this computer.";
    if (s.Channels.size() > 1) description = "Choose which version to install. " + description;
    Show(v, "Install Wintrope", std::move(description), "", "install", "Download Wintrope");
  } else {
    Show(v, "Wintrope is stopped",
         "Open Wintrope to start it and show it in your browser, or start it in the background. Your saved data is "
         "kept.",
         "", "open", "Start and open");
  }
  return v;
}

}  // namespace wl::deployment
