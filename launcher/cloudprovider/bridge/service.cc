#include "launcher/cloudprovider/bridge/service.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "launcher/logging/failed.h"

namespace wl::cloudprovider::bridge {
namespace {

constexpr char kProviderKey[] = "cloudProvider";

base::Error Failed(const base::Error& err, std::string_view action, std::string_view key) {
  return logging::Failed(err, action, kProviderKey, key);
}

}  // namespace

base::Result<Account*> Service::Find(std::string_view key) const {
  auto it = accounts_.find(key);
  if (it == accounts_.end() || it->second == nullptr) {
    return base::Fail("unknown Cloud provider " + base::Quote(key));
  }
  return it->second;
}

base::Result<cloudprovider::Status> Service::GetStatus(const std::string& key) const {
  base::Result<Account*> account = Find(key);
  if (!account) return base::Fail(Failed(account.error(), "cloud-provider-status", key));
  return (*account)->GetStatus();
}

base::Error Service::SaveToken(const base::Context& ctx, const std::string& key, const std::string& token) const {
  base::Result<Account*> account = Find(key);
  if (!account) return Failed(account.error(), "save-token", key);
  return Failed((*account)->SaveToken(ctx, token), "save-token", key);
}

base::Result<servercatalog::Catalog> Service::Catalog(const base::Context& ctx, const std::string& key,
                                                      bool refresh) const {
  base::Result<Account*> account = Find(key);
  if (!account) return base::Fail(Failed(account.error(), "load-servers", key));
  base::Result<servercatalog::Catalog> catalog = (*account)->Catalog(ctx, refresh);
  if (!catalog) return base::Fail(Failed(catalog.error(), "load-servers", key));
  return catalog;
}

base::Error Service::Choose(const std::string& key, const servercatalog::Choice& choice) const {
  base::Result<Account*> account = Find(key);
  if (!account) return Failed(account.error(), "choose-server", key);
  return Failed((*account)->Choose(choice), "choose-server", key);
}

base::Result<servercatalog::Choice> Service::GetChoice(const std::string& key) const {
  base::Result<Account*> account = Find(key);
  if (!account) return base::Fail(Failed(account.error(), "chosen-server", key));
  return (*account)->GetChoice();
}

base::Result<std::string> Service::CreateServer(const base::Context& ctx, const std::string& key,
                                                const std::string& location, const std::string& server_type) const {
  base::Result<Account*> account = Find(key);
  if (!account) return base::Fail(Failed(account.error(), "create-server", key));
  base::Result<std::string> id = (*account)->CreateServer(ctx, location, server_type);
  if (!id) return base::Fail(Failed(id.error(), "create-server", key));
  return id;
}

base::Error Service::CheckUnconfirmed(const base::Context& ctx, const std::string& key,
                                      const std::string& name) const {
  base::Result<Account*> account = Find(key);
  if (!account) return Failed(account.error(), "check-unconfirmed-server", key);
  return Failed((*account)->CheckUnconfirmed(ctx, name), "check-unconfirmed-server", key);
}

base::Error Service::ForgetUnconfirmed(const base::Context& ctx, const std::string& key,
                                       const std::string& name) const {
  base::Result<Account*> account = Find(key);
  if (!account) return Failed(account.error(), "forget-unconfirmed-server", key);
  return Failed((*account)->ForgetUnconfirmed(ctx, name), "forget-unconfirmed-server", key);
}

std::vector<Server> Service::Servers() const {
  std::vector<Server> all;
  for (const auto& [key, account] : accounts_) {
    if (account == nullptr) continue;
    std::vector<Server> some = account->Servers();
    all.insert(all.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  std::stable_sort(all.begin(), all.end(), [](const Server& a, const Server& b) { return a.name < b.name; });
  return all;
}

shell::Service Service::Bind() const {
  using Ctx = const base::Context&;
  using Text = std::string;
  shell::Service s("CloudProviderService");
  s.Add("Status", {"key"}, [this](Text key) { return GetStatus(key); });
  s.Add("SaveToken", {"key", "token"}, [this](Ctx ctx, Text key, Text token) { return SaveToken(ctx, key, token); });
  s.Add("Catalog", {"key", "refresh"}, [this](Ctx ctx, Text key, bool refresh) { return Catalog(ctx, key, refresh); });
  s.Add("Choose", {"key", "choice"},
        [this](Text key, servercatalog::Choice choice) { return Choose(key, choice); });
  s.Add("Choice", {"key"}, [this](Text key) { return GetChoice(key); });
  s.Add("CreateServer", {"key", "location", "serverType"},
        [this](Ctx ctx, Text key, Text location, Text server_type) {
          return CreateServer(ctx, key, location, server_type);
        });
  s.Add("CheckUnconfirmed", {"key", "name"},
        [this](Ctx ctx, Text key, Text name) { return CheckUnconfirmed(ctx, key, name); });
  s.Add("ForgetUnconfirmed", {"key", "name"},
        [this](Ctx ctx, Text key, Text name) { return ForgetUnconfirmed(ctx, key, name); });
  s.Add("Servers", [this]() { return Servers(); });
  return s;
}

}  // namespace wl::cloudprovider::bridge
