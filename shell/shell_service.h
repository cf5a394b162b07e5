// The shell's own bound service "Shell": what the page cannot do itself in a
// locked-down web view.
//   Shell.OpenURL(url)            the system browser; http and https only
//   Shell.SetClipboardText(text)  the system clipboard
#pragma once

#include "system/desktop/clipboard.h"
#include "system/desktop/opener.h"
#include "shell/service.h"

namespace wl::shell {

inline constexpr std::string_view kShellServiceName = "Shell";

// opener and clipboard outlive the service.
Service NewShellService(system::Opener& opener, system::Clipboard& clipboard);

}  // namespace wl::shell
