// A small window that tells the user why the launcher cannot start, for the
// errors before the main window that the user must act on: without it they
// would see nothing at all.
//
// GTK is used on the calling thread, which must be the one that would run
// the main window (the main thread); nothing else may touch GTK meanwhile.
#pragma once

#include <string>

#include "base/errors.h"

namespace wl::shell {

struct ErrorDialogOptions {
  // The window's title. Default: empty.
  std::string title;
  // The bold first line. Default: empty.
  std::string heading;
  // The error's text, which the user can select and copy. Default: empty.
  std::string message;
  // The program name and WM_CLASS the window system sees. Default: GLib's.
  std::string program_name;
};

// Shows the dialog and returns once the user has closed it. An error when
// there is no display to show it on.
base::Error ShowError(const ErrorDialogOptions& options);

}  // namespace wl::shell
