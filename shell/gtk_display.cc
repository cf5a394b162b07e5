#include "shell/gtk_display.h"

#include <gtk/gtk.h>

namespace wl::shell {

bool OpenGtkDisplay() {
  // GDK reads the setting once, in gtk_init_check; the programs the
  // launcher starts do not inherit it.
  g_setenv("GDK_GL", "disable", TRUE);
  const bool opened = gtk_init_check(nullptr, nullptr);
  g_unsetenv("GDK_GL");
  return opened;
}

}  // namespace wl::shell
