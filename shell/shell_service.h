// The shell's own bound service "Shell": what the page cannot do itself in a
// locked-down web view.
//   Shell.OpenURL(url)            the system browser; http and https only
//   Shell.SetClipboardText(text)  the system clipboard
#pragma once

#include "shell/clipboard.h"
#include "shell/opener.h"
#include "shell/service.h"

namespace shell {

inline constexpr std::string_view kShellServiceName = "Shell";

// opener and clipboard outlive the service.
Service NewShellService(Opener& opener, Clipboard& clipboard);

}  // namespace shell
