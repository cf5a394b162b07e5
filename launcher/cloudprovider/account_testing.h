// Helpers for the account's tests: remote deployment as the account sees it,
// and a provider client with hooks in front of the real one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/cloudprovider/api.h"
#include "launcher/cloudprovider/deployments.h"

namespace wl::cloudprovider::testing {

// Records every call as one line; ProvisionedWith answers from a table of
// host key lines.
class RecordingDeployments final : public Deployments {
 public:
  std::map<std::string, std::string, std::less<>> provisioned;  // host key line → remote server id

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

  base::Error CreationFailed(std::string_view id, std::string_view message, std::string_view details) override {
    Note("CreationFailed " + std::string(id) + " " + std::string(message) + " " + std::string(details));
    return {};
  }
  std::string ProvisionedWith(std::string_view provider_key, std::string_view host_key_line) override {
    Note("ProvisionedWith " + std::string(provider_key) + " " + std::string(host_key_line));
    auto it = provisioned.find(host_key_line);
    return it == provisioned.end() ? "" : it->second;
  }
  base::Result<std::string> RegisterProvisioned(const remotedeployment::Request&, std::string_view host_key_line,
                                                std::string_view provider_key) override {
    Note("RegisterProvisioned " + std::string(provider_key) + " " + std::string(host_key_line));
    return base::Fail("not expected in these tests");
  }
  base::Error ServerAddressed(std::string_view id, std::string_view address) override {
    Note("ServerAddressed " + std::string(id) + " " + std::string(address));
    return {};
  }
  base::Error ServerStarted(std::string_view id, bool fresh) override {
    Note("ServerStarted " + std::string(id) + (fresh ? " fresh" : " resumed"));
    return {};
  }

 private:
  void Note(std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Passes every call to the real client; a hook, when set, runs first.
class HookedAPI final : public API {
 public:
  explicit HookedAPI(std::shared_ptr<const API> real) : real_(std::move(real)) {}

  std::function<void()> before_catalog;
  std::function<void()> before_find;

  base::Result<std::string> AddKey(const base::Context& ctx, const std::string& token, const std::string& name,
                                   const std::string& public_key) const override {
    return real_->AddKey(ctx, token, name, public_key);
  }
  base::Result<servercatalog::Catalog> GetCatalog(const base::Context& ctx, const std::string& token) const override {
    if (before_catalog) before_catalog();
    return real_->GetCatalog(ctx, token);
  }
  base::Error CheckToken(const base::Context& ctx, const std::string& token) const override {
    return real_->CheckToken(ctx, token);
  }
  base::Result<Created> Create(const base::Context& ctx, const std::string& token,
                               const NewServer& server) const override {
    return real_->Create(ctx, token, server);
  }
  base::Error DeleteKey(const base::Context& ctx, const std::string& token, const std::string& id) const override {
    return real_->DeleteKey(ctx, token, id);
  }
  base::Error DeleteServer(const base::Context& ctx, const std::string& token, const std::string& id) const override {
    return real_->DeleteServer(ctx, token, id);
  }
  base::Result<Found> Find(const base::Context& ctx, const std::string& token,
                           const std::string& name) const override {
    if (before_find) before_find();
    return real_->Find(ctx, token, name);
  }
  std::string Label(const std::string& server_type) const override { return real_->Label(server_type); }
  base::Result<double> MemoryGB(const base::Context& ctx, const std::string& token,
                                const std::string& server_type) const override {
    return real_->MemoryGB(ctx, token, server_type);
  }
  base::Result<Observed> Observe(const base::Context& ctx, const std::string& token,
                                 const std::string& id) const override {
    return real_->Observe(ctx, token, id);
  }
  Profile GetProfile() const override { return real_->GetProfile(); }
  base::Error Refused(const base::Error& err, const std::string& server_type) const override {
    return real_->Refused(err, server_type);
  }

 private:
  std::shared_ptr<const API> real_;
};

}  // namespace wl::cloudprovider::testing
