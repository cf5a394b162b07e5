// A test-only program: one Hetzner account and the remote deployment
// manager on the files of a data folder, creating one server through the
// API at base, and killed with SIGKILL by itself at the point given, the way
// a user's kill -9 ends the launcher:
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
#include "launcher/hetzner/api.h"
#include "launcher/remotedeployment/manager.h"

namespace wl::cloudprovider {
namespace {

std::string point;

void DieAt(std::string_view here) {
  if (point == here) std::raise(SIGKILL);
}

class Dying final : public API {
 public:
  explicit Dying(std::unique_ptr<API> api) : api_(std::move(api)) {}
  base::Result<std::string> AddKey(const base::Context& ctx, const std::string& token, const std::string& name,
                                   const std::string& public_key) const override {
    return api_->AddKey(ctx, token, name, public_key);
  }
  base::Result<servercatalog::Catalog> GetCatalog(const base::Context& ctx, const std::string& token) const override {
    return api_->GetCatalog(ctx, token);
  }
  base::Error CheckToken(const base::Context& ctx, const std::string& token) const override {
    return api_->CheckToken(ctx, token);
  }
  base::Result<Created> Create(const base::Context& ctx, const std::string& token,
                               const NewServer& server) const override {
    DieAt("before-create");
    base::Result<Created> created = api_->Create(ctx, token, server);
    DieAt("after-create");
    return created;
  }
  base::Error DeleteKey(const base::Context& ctx, const std::string& token, const std::string& id) const override {
    return api_->DeleteKey(ctx, token, id);
  }
  base::Error DeleteServer(const base::Context& ctx, const std::string& token, const std::string& id) const override {
    return api_->DeleteServer(ctx, token, id);
  }
  base::Result<Found> Find(const base::Context& ctx, const std::string& token, const std::string& name) const override {
    return api_->Find(ctx, token, name);
  }
  std::string Label(const std::string& server_type) const override { return api_->Label(server_type); }
  base::Result<double> MemoryGB(const base::Context& ctx, const std::string& token,
                                const std::string& server_type) const override {
    return api_->MemoryGB(ctx, token, server_type);
  }
  base::Result<Observed> Observe(const base::Context& ctx, const std::string& token,
                                 const std::string& id) const override {
    DieAt("waiting");
    return api_->Observe(ctx, token, id);
  }
  Profile GetProfile() const override { return api_->GetProfile(); }
  base::Error Refused(const base::Error& err, const std::string& server_type) const override {
    return api_->Refused(err, server_type);
  }

 private:
  std::unique_ptr<API> api_;
};

class DyingHandover final : public Deployments {
 public:
  explicit DyingHandover(remotedeployment::Manager& m) : m_(m) {}
  base::Error CreationFailed(std::string_view id, std::string_view message, std::string_view details) override {
    return m_.CreationFailed(id, message, details);
  }
  std::string ProvisionedWith(std::string_view provider_key, std::string_view host_key_line) override {
    return m_.ProvisionedWith(provider_key, host_key_line);
  }
  base::Result<std::string> RegisterProvisioned(const remotedeployment::Request& request,
                                                std::string_view host_key_line,
                                                std::string_view provider_key) override {
    base::Result<std::string> id = m_.RegisterProvisioned(request, host_key_line, provider_key);
    if (id) DieAt("registered");
    return id;
  }
  base::Error ServerAddressed(std::string_view id, std::string_view address) override {
    return m_.ServerAddressed(id, address);
  }
  base::Error ServerStarted(std::string_view id, bool fresh) override { return m_.ServerStarted(id, fresh); }

 private:
  remotedeployment::Manager& m_;
};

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
  DyingHandover handover(**m);
  base::http::Client http;
  http.ca_file = ca_file;
  base::Result<std::shared_ptr<Account>> a = Account::New(AccountOptions{
      .path = base::JoinPath(data, "state/hetzner.json"),
      .api = std::make_shared<Dying>(hetzner::NewAPI(base_url, http)),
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
