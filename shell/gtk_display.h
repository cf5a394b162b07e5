// Opening the display for GTK, the one way the window and the dialogs do it.
#pragma once

namespace wl::shell {

// gtk_init_check without GDK's probe of the display's GL: when the display
// goes away during that probe, the GL library crashes before any handler
// is asked. The window and the dialogs draw without it. Main thread only.
bool OpenGtkDisplay();

}  // namespace wl::shell
