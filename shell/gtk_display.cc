#include "shell/gtk_display.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace wl::shell {

bool OpenGtkDisplay() {
  // GDK reads the setting once, in gtk_init_check; the programs the
  // launcher starts get the user's own again.
  const char* users = g_getenv("GDK_GL");
  const std::optional<std::string> kept = users ? std::optional<std::string>(users) : std::nullopt;
  g_setenv("GDK_GL", "disable", TRUE);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (kept) {
    g_setenv("GDK_GL", kept->c_str(), TRUE);
  } else {
    g_unsetenv("GDK_GL");
  }
  return opened;
}

}  // namespace wl::shell
