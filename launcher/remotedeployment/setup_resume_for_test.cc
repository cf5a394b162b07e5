// Test helper: a launcher that opens its remote deployment state in a folder
// and resumes a server's setup attempt the way connecting does, then waits
// for the worker to end. Every launcher log line goes to standard output as
// it is written, so a test can follow the setup and kill this program at any
// step. Exit status 0 when the setup ended ready.
//
//   setup_resume_for_test <state folder> <server id> <launcher version> <release reference>
//
// The state folder holds remote-host-trust.json, state/server_auth.json and
// state/server_setup.json; the release reference is the image the release
// service would name ("repository@sha256:...").
#include <cstdio>
#include <future>
#include <string>

#include "base/files.h"
#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

class ManagerTestAccess {
 public:
  // Starts the worker as connecting would; its end, or none when it was not
  // started.
  static std::optional<std::shared_future<void>> Resume(Manager& m, std::string_view id) {
    std::lock_guard lock(m.mu_);
    m.StartWorkerLocked(id, false);
    auto it = m.workers_.find(id);
    if (it == m.workers_.end()) return std::nullopt;
    return it->second.done;
  }
};

}  // namespace wl::remotedeployment

int main(int argc, char** argv) {
  using namespace wl;
  if (argc != 5) {
    std::fprintf(stderr, "usage: setup_resume_for_test <state folder> <server id> <launcher version> <reference>\n");
    return 2;
  }
  const std::string folder = argv[1], id = argv[2], reference = argv[4];
  base::Result<std::unique_ptr<remotedeployment::Manager>> m = remotedeployment::Manager::New({
      .trust_path = base::JoinPath(folder, "remote-host-trust.json"),
      .auth_path = base::JoinPath(folder, "state/server_auth.json"),
      .logger =
          [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
          },
      .launcher_version = argv[3],
      .key_directory = base::JoinPath(folder, "ssh"),
      .resolve_release = [reference](const base::Context&, std::string_view,
                                     std::string_view architecture) -> base::Result<remotedeployment::Release> {
        return remotedeployment::Release{"1.0.0", std::string(architecture), reference};
      },
  });
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().Text().c_str());
    return 1;
  }
  std::optional<std::shared_future<void>> done = remotedeployment::ManagerTestAccess::Resume(**m, id);
  if (!done) {
    std::fprintf(stderr, "the setup worker was not started\n");
    return 1;
  }
  done->wait();
  remotedeployment::SetupStatus s = (*m)->SetupStatus(id);
  std::printf("setup ended: state=%s phase=%s message=%s details=%s\n", s.state.c_str(), s.phase.c_str(),
              s.message.c_str(), s.details.c_str());
  return s.state == "ready" ? 0 : 1;
}
