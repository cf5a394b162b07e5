/*
 * Makes the errors for a Docker that cannot be used: two shared sentinels, and a node that wraps a
 * cause with flags read from its text. The node matches the ErrUnavailable sentinel, so callers
 * can test for that first and look at the flags afterwards.
 */
#include "launcher/docker/unavailable.h"

#include <memory>
#include <string_view>

#include "base/text.h"

namespace wl::docker {
namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// The static gives every call the same object, which comparison by identity depends on.
const base::Error& ErrNotFound() {
  static const base::Error e = base::New("Docker was not found");
  return e;
}

const base::Error& ErrUnavailable() {
  static const base::Error e = base::New("Docker is not available");
  return e;
}

std::string EngineUnavailableError::Text() const { return "Docker is not available: " + cause_.Text(); }

base::Error EngineUnavailable(const std::string& context_name, const std::string& endpoint, const base::Error& cause) {
  // The phrases of the Docker client on Linux and on Windows (named pipes).
  std::string text = base::AsciiLower(cause.Text());
  // The phrases are lower case to match the lowered text. Denial is tested first and wins: a text
  // with both "permission denied" and "is the docker daemon running" is denied, not stopped. With
  // no phrase found, both flags stay false.
  bool denied = ContainsAny(text, {"permission denied", "access is denied", "access denied"});
  bool stopped =
      !denied && ContainsAny(text, {"connection refused", "is the docker daemon running", "no such file or directory",
                                    "the system cannot find the file specified"});
  bool desktop = context_name == "desktop-linux" || context_name == "desktop-windows";
  auto e = std::make_shared<EngineUnavailableError>(cause, endpoint, desktop, stopped, denied);
  return base::Error(std::move(e));
}

}  // namespace wl::docker
