// A test-only program: one Hetzner account and the remote deployment
// manager on the files of a data folder, creating one server through the
// API at base, and killed with SIGKILL by itself at the point given, the way
// a user's kill -9 ends the launcher:
//   uploading       the login key's upload is about to be sent
//   key-uploaded    the provider answered it, before its id is recorded
//   before-create   the creation request is about to be sent
//   after-create    the provider answered it, before the answer is recorded
//   registered      remote deployment saved the server, before the account
//                   recorded the hand-over
//   waiting         the start-up wait is about to look at the server
// Usage: creation_kill_for_test BASE CA_FILE DATA_FOLDER TOKEN POINT
// Exit status 2 for a failure before the point, 3 when it was never reached.
#include <csignal>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/cloudprovider/account_testing.h"
#include "launcher/cloudprovider/creation_testing.h"
#include "launcher/hetzner/api.h"
#include "launcher/remotedeployment/manager.h"

namespace wl::cloudprovider {
namespace {

std::string point;

// Ends this process the way a user's kill -9 ends the launcher.
std::function<void()> DieAt(std::string_view here) {
  return [here] {
    if (point == here) std::raise(SIGKILL);
  };
}

int Run(const std::string& base_url, const std::string& ca_file, const std::string& data, const std::string& token) {
  base::Result<std::unique_ptr<remotedeployment::Manager>> m = remotedeployment::Manager::New({
      .trust_path = base::JoinPath(data, "config/remote-host-trust.json"),
      .auth_path = base::JoinPath(data, "state/server_auth.json"),
      .logger = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); },
      .key_directory = base::JoinPath(data, "home/.ssh"),
  });
  if (!m) {
    std::fprintf(stderr, "manager: %s\n", m.error().Text().c_str());
    return 2;
  }
  testing::HookedDeployments handover(**m);
  handover.after_register = DieAt("registered");
  base::http::Client http;
  http.ca_file = ca_file;
  auto api = std::make_shared<testing::HookedAPI>(hetzner::NewAPI(base_url, http));
  api->before_add_key = DieAt("uploading");
  api->after_add_key = DieAt("key-uploaded");
  api->before_create = DieAt("before-create");
  api->after_create = DieAt("after-create");
  api->before_observe = DieAt("waiting");
  base::Result<std::shared_ptr<Account>> a = Account::New(AccountOptions{
      .path = base::JoinPath(data, "state/hetzner.json"),
      .api = api,
      .deployments = &handover,
      .logger = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); },
  });
  if (!a) {
    std::fprintf(stderr, "account: %s\n", a.error().Text().c_str());
    return 2;
  }
  const base::Context ctx = base::Context::Background();
  if (base::Error err = (*a)->SaveToken(ctx, token)) {
    std::fprintf(stderr, "token: %s\n", err.Text().c_str());
    return 2;
  }
  base::Result<std::string> id = (*a)->CreateServer(ctx, "fsn1", "cx22");
  if (!id) {
    std::fprintf(stderr, "create: %s\n", id.error().Text().c_str());
    return 2;
  }
  // The start-up wait's first look comes from a task of its own; Close
  // would end it first, so it is awaited here until the kill.
  (void)base::Context::Background().SleepFor(std::chrono::minutes(2));
  return 3;
}

}  // namespace
}  // namespace wl::cloudprovider

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s BASE CA_FILE DATA_FOLDER TOKEN POINT\n", argv[0]);
    return 2;
  }
  wl::cloudprovider::point = argv[5];
  return wl::cloudprovider::Run(argv[1], argv[2], argv[3], argv[4]);
}
