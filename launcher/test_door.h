// The test builds' door: the window as the launcher shows it and, beside it,
// the loopback test door (shell/http_door.h) over the same application, so
// that an end-to-end test reaches the real program's services. Linked into
// test builds only; the product opens no port.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors.h"
#include "shell/app.h"

namespace wl::launcher {

// Binds the door and prints one line {"url","token","version","pid"} on
// standard output; the front end it gives serves the window and the door
// until the window ends, and stops both.
base::Result<std::unique_ptr<shell::Frontend>> WithTestDoor(shell::Frontend& window, std::string_view version);

}  // namespace wl::launcher
