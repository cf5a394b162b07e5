// Settling: records of servers whose creation was interrupted are looked up,
// deleted with their key and forgotten, or kept with a sentence that says what
// is in doubt; at start, records whose server did reach remote deployment are
// linked to it again.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/cloudprovider/account.h"

namespace wl::cloudprovider {
namespace {

// Names waiting for background settling at most; more than that many
// unconfirmed records are no creations of the launcher's, and wait for the
// user's Check again or a later token.
constexpr size_t kSettleQueue = 64;

// A server that remote deployment still uses, at address: never deleted by
// settling, whoever asks.
class InUse final : public base::ErrorNode {
 public:
  InUse(std::string remote, std::string address) : remote_(std::move(remote)), address_(std::move(address)) {}
  std::string Text() const override {
    return fmt::format("remote server {} at {} uses it", base::Quote(remote_), address_);
  }
  const std::string& address() const { return address_; }

 private:
  std::string remote_;
  std::string address_;
};

}  // namespace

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
  {
    std::lock_guard<std::mutex> g(mu_);
    // Without a token the record waits for SaveToken, which calls again. A
    // queued name is not held yet: the user may check or forget it meanwhile.
    if (token_.empty() || recovering_.contains(record.name) ||
        std::ranges::find(settle_queue_, record.name) != settle_queue_.end()) {
      return;
    }
    if (settle_queue_.size() >= kSettleQueue) {
      Log(fmt::format("launcher: cloudProvider={} server={} not settled: {} others wait already",
                      base::Quote(profile_.key), base::Quote(record.name), settle_queue_.size()));
      return;
    }
    settle_queue_.push_back(record.name);
    if (settling_) return;
    settling_ = true;
  }
  if (Go([this] { SettleQueued(); })) return;
  std::lock_guard<std::mutex> g(mu_);
  settling_ = false;
  settle_queue_.clear();
}

void Account::SettleQueued() {
  for (;;) {
    std::string name, token;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The queue seen empty and the task ended in one hold of the lock, so
      // that a name queued meanwhile starts a task of its own. Closing drops
      // the names still queued; nothing holds them.
      if (settle_queue_.empty() || ctx_.ctx().Done()) {
        settling_ = false;
        settle_queue_.clear();
        return;
      }
      name = std::move(settle_queue_.front());
      settle_queue_.pop_front();
      // The name is held only now that its turn came; one the user's own
      // action holds is that action's to settle.
      if (!recovering_.emplace(name, std::make_shared<bool>(false)).second) continue;
      token = token_;
    }
    // The record as it stands now that its turn came: the user may have
    // forgotten it since, and a forgotten record is not settled or kept again.
    // The outcome reaches the user through the record; the failure is logged.
    if (std::optional<Server> current = UnconfirmedServer(name))
      (void)SettleOrKeep(ctx_.ctx(), token, *current);
    Recovered(name);
    if (settled_) settled_(name);
  }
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
      // A name waiting its turn in the settling queue is the user's now: it
      // leaves the queue, and nothing waits behind the names before it.
      std::erase(settle_queue_, name);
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

base::Error Account::SettleOrKeep(const base::Context& ctx, const std::string& token, const Server& record,
                                  Settling who) {
  auto [updated, err] = Settle(ctx, token, record, who);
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

std::pair<Server, base::Error> Account::Settle(const base::Context& ctx, const std::string& token, Server record,
                                               Settling who) {
  const std::string provider = base::Quote(profile_.key);
  if (!record.deleted) {
    // A record without a key id was written before the key's upload, and the
    // creation request is sent only once the key id is written: no server
    // was ever asked for, only the key may have reached the provider.
    const bool never_created = record.id.empty() && record.key_id.empty();
    if (record.id.empty()) {
      auto found = api_->Find(ctx, token, record.name);
      if (!found) return {std::move(record), base::Wrap(found.error(), "look for the server")};
      if (record.key_id.empty()) record.key_id = found->key_id;
      if (found->server_id.empty() && !never_created) return {std::move(record), ErrNoServer()};
      record.id = found->server_id;
    }
    if (!record.id.empty()) {
      // The id may come from a file others can write: a server that is not
      // this record's is never deleted.
      base::Result<Observed> seen = ConfirmOwned(ctx, token, record);
      if (!seen) return {std::move(record), base::Wrap(seen.error(), "delete the server")};
      // A server that remote deployment still uses (the record was edited,
      // or lost its hand-over) is the user's: removing that server in the
      // launcher deletes it.
      if (who == Settling::kRecord && deployments_) {
        for (const std::string& address : {seen->i_pv4, record.i_pv4}) {
          std::string known = deployments_->ProvisionedAt(profile_.key, address);
          if (known.empty()) continue;
          return {std::move(record),
                  base::Wrap(base::Error(std::make_shared<InUse>(std::move(known), address)), "delete the server")};
        }
      }
      if (base::Error err = api_->DeleteServer(ctx, token, record.id))
        return {std::move(record), base::Wrap(err, "delete the server")};
      Log(fmt::format("launcher: cloudProvider={} deleted server={} id={}", provider, base::Quote(record.name),
                      record.id));
    }
    record.deleted = true;
  }
  if (!record.key_id.empty()) {
    // The same for the key: only the one under the record's name, with the
    // launcher's label where the provider has labels.
    base::Result<bool> ours = ConfirmKeyOwned(ctx, token, record);
    if (!ours) return {std::move(record), base::Wrap(ours.error(), "delete Launcher's key")};
    if (*ours) {
      if (base::Error err = api_->DeleteKey(ctx, token, record.key_id); err)
        return {std::move(record), base::Wrap(err, "delete Launcher's key")};
      Log(fmt::format("launcher: cloudProvider={} deleted sshKey={} server={}", provider, record.key_id,
                      base::Quote(record.name)));
    }
  }
  base::Error err = ForgetServerNamed(record.name);
  return {std::move(record), err};
}

std::string Account::Unconfirmed(const base::Error& err, const Server& record) const {
  const Profile& p = profile_;
  const std::string& server = record.name;
  // Deleted without an id: the creation was never asked for, and only the
  // key reached the provider.
  if (record.deleted && record.id.empty()) {
    return fmt::format(
        "{} never created your server {}, but Launcher couldn’t delete the SSH key {} it added for it in your {}. "
        "Check again, or delete the key in {}.",
        p.name, server, server, p.account, p.console);
  }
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
  if (const InUse* in_use = base::As<InUse>(err)) {
    return fmt::format(
        "Launcher didn’t delete your server {}: it’s the server at {} that you use in Launcher. {} charges for it "
        "until it’s deleted. Forget this record to keep it, or remove that server in Launcher to delete it.",
        server, in_use->address(), p.name);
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
