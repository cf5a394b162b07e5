// Settling: records of servers whose creation was interrupted are looked up,
// deleted with their key and forgotten, or kept with a sentence that says what
// is in doubt; at start, records whose server did reach remote deployment are
// linked to it again.
#include <fmt/format.h>

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/cloudprovider/account.h"

namespace wl::cloudprovider {

base::Error Account::Relink() {
  if (!deployments_) return base::Error();
  std::vector<Server> servers;
  {
    std::lock_guard<std::mutex> g(mu_);
    servers = servers_;
  }
  bool changed = false;
  for (Server& s : servers) {
    if (!s.deployment.empty() || s.host_key.empty()) continue;
    std::string id = deployments_->ProvisionedWith(profile_.key, s.host_key);
    if (id.empty()) continue;
    s.deployment = std::move(id);
    s.starting = true;
    s.unconfirmed.clear();
    changed = true;
  }
  if (!changed) return base::Error();
  std::lock_guard<std::mutex> g(mu_);
  return base::Wrap(StoreLocked(token_, std::move(servers), choice_),
                    fmt::format("link {} servers to their setup", profile_.name));
}

void Account::Recover(Server record) {
  std::string token;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Without a token the record waits for SaveToken, which calls again.
    if (token_.empty() || recovering_.contains(record.name)) return;
    recovering_.emplace(record.name, std::make_shared<bool>(false));
    token = token_;
  }
  bool started = Go([this, token = std::move(token), name = record.name] {
    // The record as it stands now that the name is held: the user may have
    // forgotten it since, and a forgotten record is not settled or kept again.
    // The outcome reaches the user through the record; the failure is logged.
    if (std::optional<Server> current = UnconfirmedServer(name)) (void)SettleOrKeep(ctx_.ctx(), token, *current);
    Recovered(name);
    if (settled_) settled_(name);
  });
  if (!started) Recovered(record.name);
}

void Account::Recovered(std::string_view name) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = recovering_.find(name);
  if (it == recovering_.end()) return;
  *it->second = true;
  recovering_.erase(it);
  recovered_.notify_all();
}

base::Result<std::function<void()>> Account::Claim(const base::Context& ctx, std::string_view name) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    auto it = recovering_.find(name);
    if (it == recovering_.end()) {
      recovering_.emplace(std::string(name), std::make_shared<bool>(false));
      return [this, n = std::string(name)] { Recovered(n); };
    }
    std::shared_ptr<bool> ended = it->second;
    if (!ctx.Wait(l, recovered_, [&] { return *ended; })) return base::Fail(ctx.Err());
  }
}

std::optional<Server> Account::UnconfirmedServer(std::string_view name) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const Server& s : servers_) {
    if (s.name == name && !s.unconfirmed.empty()) return s;
  }
  return std::nullopt;
}

base::Error Account::CheckUnconfirmed(const base::Context& ctx, std::string_view name) {
  std::string token;
  {
    std::lock_guard<std::mutex> g(mu_);
    token = token_;
  }
  if (token.empty()) return formerrors::FormWide(fmt::format("Connect {} to check the server.", profile_.name));
  auto release = Claim(ctx, name);
  if (!release) return release.error();
  base::Error err;
  if (auto record = UnconfirmedServer(name)) err = SettleOrKeep(ctx, token, *record);
  (*release)();
  return err;
}

base::Error Account::ForgetUnconfirmed(const base::Context& ctx, std::string_view name) {
  auto release = Claim(ctx, name);
  if (!release) return release.error();
  base::Error err;
  if (UnconfirmedServer(name)) err = ForgetServerNamed(name);
  (*release)();
  return err;
}

base::Error Account::SettleOrKeep(const base::Context& ctx, const std::string& token, const Server& record) {
  auto [updated, err] = Settle(ctx, token, record);
  if (!err) return base::Error();
  const std::string provider = base::Quote(profile_.key);
  const std::string server = base::Quote(record.name);
  Log(fmt::format("launcher: cloudProvider={} server={} unconfirmed: {}", provider, server, err.Text()));
  updated.unconfirmed = Unconfirmed(err, updated);
  base::Error shown = formerrors::ForField("unconfirmed", updated.unconfirmed);
  if (base::Error saved = Remember(updated); saved) {
    Log(fmt::format("launcher: cloudProvider={} server={} unconfirmed state not saved: {}", provider, server,
                    saved.Text()));
    return Joined(shown, saved);
  }
  return shown;
}

std::pair<Server, base::Error> Account::Settle(const base::Context& ctx, const std::string& token, Server record) {
  if (!record.deleted) {
    if (record.id.empty()) {
      auto found = api_->Find(ctx, token, record.name);
      if (!found) return {std::move(record), base::Wrap(found.error(), "look for the server")};
      if (record.key_id.empty()) record.key_id = found->key_id;
      if (found->server_id.empty()) return {std::move(record), ErrNoServer()};
      record.id = found->server_id;
    }
    // The id may come from a file others can write: a server that is not
    // this record's is never deleted.
    base::Error err = ConfirmOwned(ctx, token, record);
    if (!err) err = api_->DeleteServer(ctx, token, record.id);
    if (err) return {std::move(record), base::Wrap(err, "delete the server")};
    record.deleted = true;
  }
  if (!record.key_id.empty()) {
    if (base::Error err = api_->DeleteKey(ctx, token, record.key_id); err)
      return {std::move(record), base::Wrap(err, "delete Launcher's key")};
  }
  base::Error err = ForgetServerNamed(record.name);
  return {std::move(record), err};
}

std::string Account::Unconfirmed(const base::Error& err, const Server& record) const {
  const Profile& p = profile_;
  const std::string& server = record.name;
  if (record.deleted) {
    return fmt::format(
        "{} deleted your server {}, but Launcher couldn’t delete its SSH key {} in your {}. Check again, or delete "
        "the key in {}.",
        p.name, server, server, p.account, p.console);
  }
  if (base::Is(err, ErrServerGone())) {
    return fmt::format(
        "{} has no server {} with this token. Launcher can’t tell whether it has been deleted or is in another {}. "
        "{} charges for it until it’s deleted. Look for {} in {}.",
        p.name, server, p.account, p.name, server, p.console);
  }
  if (!record.id.empty()) {
    return fmt::format(
        "Launcher couldn’t confirm that {} deleted your server {}. {} charges for it until it’s deleted. Look for {} "
        "in {}.",
        p.name, server, p.name, server, p.console);
  }
  return fmt::format(
      "Launcher couldn’t confirm whether {} created your server {}. {} charges for it if it did. Look for {} in {}.",
      p.name, server, p.name, server, p.console);
}

}  // namespace wl::cloudprovider
