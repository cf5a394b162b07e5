/*
 * Puts an HTTP door beside a window so that both serve one app, and announces the door as a line
 * of JSON on stdout. The window runs on the calling thread and decides how long both live; the
 * door runs on a thread of its own.
 */
#include "launcher/test_door.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/json.h"
#include "shell/http_door.h"

namespace wl::launcher {
namespace {

// Borrows the window, which must outlive this object, but owns the door.
class WindowAndDoor final : public shell::Frontend {
 public:
  WindowAndDoor(shell::Frontend& window, std::unique_ptr<shell::HttpDoor> door)
      : window_(window), door_(std::move(door)) {}

  base::Error Serve(shell::App& app) override {
    std::thread door([this, &app] { (void)door_->Serve(app); });
    base::Error err = window_.Serve(app);
    // Has to precede the join, which would otherwise wait for a door still serving.
    door_->Stop();
    door.join();
    return err;
  }
  void Stop() override {
    window_.Stop();
    door_->Stop();
  }

 private:
  shell::Frontend& window_;
  std::unique_ptr<shell::HttpDoor> door_;
};

}  // namespace

base::Result<std::unique_ptr<shell::Frontend>> WithTestDoor(shell::Frontend& window, std::string_view version) {
  auto door = shell::HttpDoor::Listen({});
  if (!door) return base::Fail(door.error());
  std::string line = base::Dump(base::Json{{"url", (*door)->url()},
                                           {"token", (*door)->token()},
                                           {"version", std::string(version)},
                                           {"pid", static_cast<int64_t>(::getpid())}}) +
                     "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output to a pipe is buffered, so a waiting reader might not see the line without this.
  std::fflush(stdout);
  return std::unique_ptr<shell::Frontend>(std::make_unique<WindowAndDoor>(window, std::move(*door)));
}

}  // namespace wl::launcher
