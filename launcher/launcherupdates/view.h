// What the update dialog and notice say for a status.
#pragma once

#include "base/errors.h"
#include "launcher/launcherupdates/status.h"

namespace wl::launcherupdates {

// Rebuilds CanChangeChannel, Notice and Dialog from the rest of status.
// active: a runtime operation is running.
void RefreshView(Status& status, bool active);

// The dialog of a check that failed with err; the description tells the
// prepared refusals (by identity) from any other failure.
Dialog FailedCheckDialog(bool manual, const base::Error& err);

}  // namespace wl::launcherupdates
