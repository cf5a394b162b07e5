/*
 * Builds the service whose two methods pass the page's URL or text to the opener and the
 * clipboard, held by reference.
 */
#include "shell/shell_service.h"

namespace wl::shell {

Service NewShellService(system::Opener& opener, system::Clipboard& clipboard) {
  Service s{std::string(kShellServiceName)};
  s.Add("OpenURL", {"url"}, [&opener](std::string url) -> base::Error { return opener.OpenURL(url); });
  s.Add("SetClipboardText", {"text"}, [&clipboard](std::string text) -> base::Error { return clipboard.SetText(text); });
  return s;
}

}  // namespace wl::shell
