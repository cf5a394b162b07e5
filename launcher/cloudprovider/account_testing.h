// Helpers for the account's tests: remote deployment as the account sees it,
// a provider client with hooks in front of the real one, and a Hetzner
// account against the loopback fake.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/cloudprovider/api.h"
#include "launcher/cloudprovider/deployments.h"
#include "launcher/hetzner/api.h"
#include "launcher/hetzner/fake.h"
#include "testing/support/https_fixture.h"
#include "testing/support/temp_dir.h"

namespace wl::cloudprovider::testing {

// Records every call as one line; ProvisionedWith answers from a table of
// host key lines.
class RecordingDeployments final : public Deployments {
 public:
  std::map<std::string, std::string, std::less<>> provisioned;  // host key line → remote server id
  std::map<std::string, std::string, std::less<>> addressed;    // address → remote server id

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
  std::string ProvisionedAt(std::string_view provider_key, std::string_view address) override {
    Note("ProvisionedAt " + std::string(provider_key) + " " + std::string(address));
    auto it = addressed.find(address);
    return it == addressed.end() ? "" : it->second;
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
  std::function<void()> before_add_key;
  std::function<void()> after_add_key;
  std::function<void()> before_find;
  std::function<void()> before_create;
  std::function<void()> after_create;
  std::function<void()> before_observe;
  // Answers Find in place of the provider, for tests of many records whose
  // cost would be the TLS set-up of each request.
  std::function<base::Result<Found>()> find_instead;

  base::Result<std::string> AddKey(const base::Context& ctx, const std::string& token, const std::string& name,
                                   const std::string& public_key) const override {
    if (before_add_key) before_add_key();
    base::Result<std::string> id = real_->AddKey(ctx, token, name, public_key);
    if (after_add_key) after_add_key();
    return id;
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
    if (before_create) before_create();
    base::Result<Created> created = real_->Create(ctx, token, server);
    if (after_create) after_create();
    return created;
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
    if (find_instead) return find_instead();
    return real_->Find(ctx, token, name);
  }
  std::string Label(const std::string& server_type) const override { return real_->Label(server_type); }
  base::Result<double> MemoryGB(const base::Context& ctx, const std::string& token,
                                const std::string& server_type) const override {
    return real_->MemoryGB(ctx, token, server_type);
  }
  base::Result<Observed> Observe(const base::Context& ctx, const std::string& token,
                                 const std::string& id) const override {
    if (before_observe) before_observe();
    return real_->Observe(ctx, token, id);
  }
  base::Result<ObservedKey> ObserveKey(const base::Context& ctx, const std::string& token,
                                       const std::string& id) const override {
    return real_->ObserveKey(ctx, token, id);
  }
  Profile GetProfile() const override { return real_->GetProfile(); }
  base::Error Refused(const base::Error& err, const std::string& server_type) const override {
    return real_->Refused(err, server_type);
  }

 private:
  std::shared_ptr<const API> real_;
};

// A Hetzner account on the real client against the loopback fake, its records
// in a fresh data folder, with a clock of the test's.
class HetznerAccountTest : public test::HttpsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    path_ = dir_.Join("home/.wintrope/state/hetzner.json");
    Restart();
  }

  // A fresh provider: a new server and fake (a fake's routes live as long as
  // its server), and a client for it.
  void Restart() {
    fake_.reset();
    auto s = test::Server::StartHttps(ca());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    fake_ = std::make_unique<hetzner::Fake>(*server_);
    fake_->pricing = {{"currency", "EUR"}, {"primary_ips", base::Json::array()}};
    api_ = std::make_shared<HookedAPI>(hetzner::NewAPI(server_->Url("/"), TrustingClient()));
  }

  base::Result<std::shared_ptr<Account>> Open() {
    return Account::New({.path = path_,
                         .api = api_,
                         .deployments = &deployments_,
                         .now = [this] { return now_; },
                         .logger = [this](std::string_view line) {
                           std::lock_guard<std::mutex> g(log_mu_);
                           log_.emplace_back(line);
                         },
                         .settled = [this](std::string_view) {
                           std::lock_guard<std::mutex> g(log_mu_);
                           ++settled_;
                           settled_cv_.notify_all();
                         }});
  }
  std::shared_ptr<Account> MustOpen() {
    auto a = Open();
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : nullptr;
  }
  std::string File() const {
    auto text = base::ReadFile(path_);
    return text ? *text : "<absent>";
  }
  std::vector<std::string> Logged() {
    std::lock_guard<std::mutex> g(log_mu_);
    return log_;
  }
  // Waits until n background settlings have ended since the fixture began.
  void AwaitSettled(int n) {
    std::unique_lock<std::mutex> l(log_mu_);
    settled_cv_.wait(l, [&] { return settled_ >= n; });
  }
  // The same for at most limit: false when fewer had ended by then.
  bool SettledWithin(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(log_mu_);
    return settled_cv_.wait_for(l, limit, [&] { return settled_ >= n; });
  }
  // The number of requests that asked for the catalog's locations.
  size_t CatalogFetches() {
    size_t n = 0;
    for (const auto& r : fake_->requests()) n += r.target.starts_with("/v1/locations?");
    return n;
  }

  test::TempDir dir_;
  std::unique_ptr<hetzner::Fake> fake_;
  std::shared_ptr<HookedAPI> api_;
  RecordingDeployments deployments_;
  std::string path_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::condition_variable settled_cv_;
  int settled_ = 0;
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2026} / 5 / 4} + std::chrono::hours{9};
};

}  // namespace wl::cloudprovider::testing
