// The launcher's one window: GTK 3 with a WebKitGTK 4.1 web view that shows
// the embedded interface from the custom scheme wintrope://app/.
//
// The scheme carries the bridge's protocol as well as the files, so the
// product listens on no port. The scheme is registered secure, so the page
// is a secure context, and its origin never changes, so the web view's
// storage (kept under the given folder) lasts from one launch to the next.
// The web view navigates only within wintrope://app/: other navigations
// and new windows are refused, and a link or window to an http or https
// address goes to the browser opener instead.
//
// GTK is touched on the thread that calls Serve only; call threads hand
// their answers to it through the main loop. The quit signals are the
// program's (quit_signals.h), which ends the run through the application.
// A broken connection to the display, at any moment from the opening of the
// display on, ends Serve with an error instead of the process, so the
// closing work still runs; the process then ends without the libraries'
// exit handlers, which would use that connection. Xlib's handler of a broken
// connection is the window's for the rest of the process, whoever sets one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "system/desktop/clipboard.h"
#include "system/desktop/opener.h"

namespace wl::shell {

inline constexpr std::string_view kAppOrigin = "wintrope://app";

struct Rgba {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  // Title. Default: empty.
  std::string title;
  // Size at start. Default: 520 by 640.
  int width = 520;
  int height = 640;
  // Smallest size; there is no largest. Default: 440 by 480.
  int min_width = 440;
  int min_height = 480;
  // Shown before the page paints. Default: white.
  Rgba background;
  // The page opened first, a path of the app's origin. Default: "/".
  std::string start_path = "/";
  // The program name and WM_CLASS the window system sees. Default: GLib's.
  std::string program_name;
  // The application's name for the window system. Default: none.
  std::string application_name;
  // PNG bytes of the window icon. Default: none.
  std::string icon_png;
  // The web view's storage and cache live in "webview" in this folder.
  // Required.
  std::string data_dir;
  // The files served. Default: EmbeddedAssets().
  const Assets* assets = nullptr;
  // Gets links and new windows with web addresses. Default: none (refused).
  system::Opener* opener = nullptr;
  // The web inspector. Default: off, as release builds need.
  bool developer_extras = false;
  BridgeOptions bridge;
};

// Whether a navigation may stay in the web view.
bool IsAppAddress(std::string_view uri);

class Window final : public Frontend {
 public:
  explicit Window(WindowOptions options);
  ~Window() override;

  // GTK's clipboard; it works while the window is open.
  system::Clipboard& clipboard();

  base::Error Serve(App& app) override;
  void Stop() override;

  struct State;

 private:
  // Serve from the opening of the display on: ServeOrLose turns the
  // display's loss, thrown from anywhere in ServeOn, into the run's error.
  base::Error ServeOrLose(App& app);
  base::Error ServeOn(App& app);

  WindowOptions options_;
  std::shared_ptr<State> state_;
  std::unique_ptr<system::Clipboard> clipboard_;
};

}  // namespace wl::shell
