// What the status shows while the guided Windows setup applies: the setup's
// screen in place of the ordinary view, and the setup's flags. The choice is
// a rule of the stored setup record, Docker's state and, when it is needed,
// one inspection of Windows; it is recomputed on every status poll.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"
#include "launcher/deployment/presentation.h"
#include "launcher/deployment/record.h"
#include "launcher/deployment/status.h"
#include "launcher/windowssetup/host.h"

namespace wl::deployment {

struct SetupViewInputs {
  // The stored setup record, or none.
  std::optional<SetupRecord> setup;
  // The status's connection failure (or the listing's without a container).
  base::Error error;
  bool docker_ready = false;
  // An operation or setup step is running.
  bool busy = false;
  // The status shows an installed image, an image that may be applied or a
  // container's image.
  bool something_installed = false;
};

struct SetupScreen {
  SetupStatus setup;
  // The setup's view; none keeps the ordinary one.
  std::optional<View> view;
  // Replaces the status's message when not empty.
  std::string message;
  // The inspection's failure, for the status's log line.
  base::Error error;
};

// Chooses the setup's screen. inspect asks Windows; it runs only when Docker
// is not ready or a restart was recorded by an unfinished setup, and only
// once.
SetupScreen ChooseSetupView(const SetupViewInputs& in, const std::function<windowssetup::Inspection()>& inspect);

}  // namespace wl::deployment
