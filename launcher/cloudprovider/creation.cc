// Creating a server with launcher-made keys, handing it to remote
// deployment, following it until it starts, and deleting or forgetting it on
// remote deployment's behalf. Every step is written to the records file
// before the next one, so that an interruption anywhere leaves a record from
// which the server is found again (settling.cc).
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/cloudprovider/cloud_config.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::cloudprovider {
namespace {

constexpr std::string_view kNamePrefix = "wintrope-";
constexpr size_t kNameSuffixLength = 6;
constexpr double kMinimumMemoryGB = 2;
constexpr auto kPollPause = std::chrono::seconds(2);

std::string Line(const base::Error& err) { return base::EscapeForLog(err.Text()); }

// The message and details a failure of remote deployment leaves on the
// remote server: the field errors' own sentences when it has any.
std::pair<std::string, std::string> SetupRefused(const base::Error& err, std::string_view fallback) {
  std::string message(fallback);
  if (const auto* list = base::As<formerrors::List>(err); list != nullptr && !list->errors.empty()) {
    message.clear();
    for (const formerrors::FieldError& e : list->errors) {
      if (!message.empty()) message += " ";
      message += e.message;
    }
  }
  std::string details = err.Text();
  if (details == message) details.clear();
  return {std::move(message), std::move(details)};
}

// Clears a flag on every way out of the scope.
class Clearing {
 public:
  Clearing(std::mutex& mu, bool& flag) : mu_(mu), flag_(flag) {}
  ~Clearing() {
    std::lock_guard lock(mu_);
    flag_ = false;
  }

 private:
  std::mutex& mu_;
  bool& flag_;
};

}  // namespace

std::vector<Server> Account::Servers() const {
  std::lock_guard lock(mu_);
  std::vector<Server> copies = servers_;
  if (token_.empty()) {
    for (Server& s : copies) {
      if (s.starting && s.i_pv4.empty()) {
        s.needs_token = base::English(
            "Launcher needs your {} API token to ask {} for your server’s address. It keeps the token only until "
            "it quits.",
            profile_.name, profile_.name);
      }
    }
  }
  return copies;
}

base::Result<std::string> Account::CreateServer(const base::Context& ctx, std::string_view location,
                                                std::string_view server_type) {
  std::string token;
  {
    std::lock_guard lock(mu_);
    if (token_.empty()) {
      return base::Fail(formerrors::FormWide(base::English("Connect {} before creating a server.", profile_.name)));
    }
    if (creating_) {
      return base::Fail(formerrors::FormWide(base::English(
          "Launcher is already creating a server in your {} account. Wait for it to finish.", profile_.name)));
    }
    token = token_;
    creating_ = true;
  }
  Clearing clearing(mu_, creating_);
  if (deployments_ == nullptr) return base::Fail("server setup is not configured");
  if (base::Error err = BigEnough(ctx, token, server_type)) return base::Fail(err);

  base::Result<remotedeployment::KeyPair> login = remotedeployment::GenerateSshKey({});
  if (!login) return base::Fail(login.error());
  base::Result<remotedeployment::KeyPair> host = remotedeployment::GenerateSshKey({});
  if (!host) return base::Fail(host.error());
  base::Result<std::string> suffix = base::RandomBase32(kNameSuffixLength);
  if (!suffix) return base::Fail(base::Wrap(suffix.error(), "name the server"));

  Server record{.cloud_provider = profile_.key,
                .name = std::string(kNamePrefix) + base::AsciiLower(*suffix),
                .location = std::string(location),
                .server_type = std::string(server_type),
                .label = api_->Label(std::string(server_type)),
                .host_key = host->public_key,
                .currency = profile_.currency,
                .tax_included = profile_.tax_included,
                .i_pv4_extra = profile_.i_pv4_extra};
  if (base::Error err = Remember(record)) return base::Fail(err);

  base::Result<std::string> key_id = api_->AddKey(ctx, token, record.name, login->public_key);
  if (!key_id) return base::Fail(Joined(Refused(key_id.error(), server_type), ForgetServerNamed(record.name)));
  record.key_id = *key_id;
  if (base::Error err = Remember(record)) {
    DeleteUnusedKey(token, record.name, record.key_id);
    return base::Fail(Joined(err, ForgetServerNamed(record.name)));
  }

  base::Result<Created> created =
      api_->Create(ctx, token,
                   NewServer{.name = record.name,
                             .location = record.location,
                             .server_type = record.server_type,
                             .key_id = record.key_id,
                             .user_data = CloudConfig(host->private_key, host->public_key)});
  if (!created) {
    if (RefusedOutright(created.error())) {
      DeleteUnusedKey(token, record.name, record.key_id);
      return base::Fail(Joined(Refused(created.error(), server_type), ForgetServerNamed(record.name)));
    }
    // The provider may have made the server all the same: look for it now,
    // whatever becomes of the caller.
    Log(fmt::format("launcher: cloudProvider={} server={} create failed: {}", base::Quote(profile_.key),
                    base::Quote(record.name), Line(created.error())));
    if (base::Error err = SettleOrKeep(ctx_.ctx(), token, record, Settling::kCreation)) return base::Fail(err);
    return base::Fail(Refused(created.error(), server_type));
  }
  record.id = created->id;
  record.i_pv4 = created->i_pv4;
  record.city = created->city;
  record.cores = created->cores;
  record.memory_gb = created->memory_gb;
  record.disk_gb = created->disk_gb;
  record.monthly_cents = created->monthly_cents;
  Log(fmt::format("launcher: cloudProvider={} server={} created id={} type={} location={} city={} sshKey={}",
                  base::Quote(profile_.key), base::Quote(record.name), record.id, record.label, record.location,
                  base::Quote(record.city), record.key_id));
  if (base::Error err = Remember(record)) return base::Fail(err);

  base::Result<std::string> id = deployments_->RegisterProvisioned(
      remotedeployment::Request{.address = record.i_pv4,
                                .port = "22",
                                .user = "root",
                                .method = std::string(remotedeployment::kMethodKey),
                                .private_key = login->private_key,
                                .dedicated = true},
      record.host_key, profile_.key);
  if (!id) {
    if (base::Error err = SettleOrKeep(ctx_.ctx(), token, record, Settling::kCreation)) {
      Log(fmt::format("launcher: cloudProvider={} server={} setup failed to register it: {}",
                      base::Quote(profile_.key), base::Quote(record.name), Line(id.error())));
      return base::Fail(err);
    }
    return base::Fail(id.error());
  }
  record.deployment = *id;
  record.starting = true;
  if (base::Error err = Remember(record)) return base::Fail(err);
  base::Error cleared = Choose(servercatalog::Choice{});
  // The server is remote deployment's now: it is followed even when the
  // saved choice could not be cleared.
  AwaitStart(true, record);
  if (cleared) return base::Fail(cleared);
  return *id;
}

base::Result<std::vector<std::string>> Account::DeleteServer(const base::Context& ctx, std::string_view id) {
  std::string token;
  std::optional<Server> record;
  {
    std::lock_guard lock(mu_);
    token = token_;
    for (const Server& s : servers_) {
      if (s.deployment == id) record = s;
    }
  }
  if (!record) {
    return base::Fail(formerrors::FormWide(base::English("Launcher has no record of this server at {}. Delete it in {}.",
                                                         profile_.name, profile_.console)));
  }
  if (token.empty()) {
    return base::Fail(formerrors::ForField(
        "token", base::English("Paste your {} API token to delete the server.", profile_.name)));
  }
  // The id comes from a file other programs can write: only a server that
  // is the record's, by name and by the launcher's mark, is deleted.
  base::Result<Observed> seen = ConfirmOwned(ctx, token, *record);
  base::Error err = seen ? api_->DeleteServer(ctx, token, record->id) : seen.error();
  if (err) {
    if (base::Is(err, ErrServerGone())) {
      return base::Fail(formerrors::ForField("unconfirmed", Unconfirmed(err, *record)));
    }
    return base::Fail(Refused(err, record->server_type));
  }
  std::vector<std::string> removed;
  std::string what = record->label;
  if (!record->city.empty()) what += " in " + record->city;
  removed.push_back(
      base::English("{} server {} ({}) and everything on it", profile_.name, record->name, what));
  Log(fmt::format("launcher: cloudProvider={} deleted server={} id={}", base::Quote(profile_.key),
                  base::Quote(record->name), record->id));
  if (!record->key_id.empty()) {
    // Only the key the provider reports under the record's name (and label).
    base::Result<bool> ours = ConfirmKeyOwned(ctx, token, *record);
    base::Error key = !ours ? ours.error() : *ours ? api_->DeleteKey(ctx, token, record->key_id) : base::Error();
    if (key) {
      Log(fmt::format("launcher: cloudProvider={} server={} SSH key {} left in the account: {}",
                      base::Quote(profile_.key), base::Quote(record->name), record->key_id, Line(key)));
    } else {
      if (*ours) {
        Log(fmt::format("launcher: cloudProvider={} deleted sshKey={} server={}", base::Quote(profile_.key),
                        record->key_id, base::Quote(record->name)));
      }
      removed.push_back(base::English("Launcher’s SSH key {} in your {}", record->name, profile_.account));
    }
  }
  if (base::Error forgot = ForgetServerNamed(record->name)) return base::Fail(forgot);
  return removed;
}

base::Error Account::ForgetServer(std::string_view id) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    for (const Server& s : servers_) {
      if (s.deployment == id) name = s.name;
    }
  }
  if (name.empty()) return {};
  return ForgetServerNamed(name);
}

base::Error Account::BigEnough(const base::Context& ctx, const std::string& token, std::string_view server_type) {
  base::Result<double> memory = api_->MemoryGB(ctx, token, std::string(server_type));
  if (!memory) return Refused(memory.error(), server_type);
  if (*memory < kMinimumMemoryGB) {
    return formerrors::ForField("serverType", "Too small to run Wintrope. Choose a server with at least 2 GB of memory.");
  }
  return {};
}

void Account::DeleteUnusedKey(const std::string& token, const std::string& name, const std::string& key_id) {
  if (base::Error err = api_->DeleteKey(ctx_.ctx(), token, key_id)) {
    Log(fmt::format("launcher: cloudProvider={} server={} SSH key {} left in the account: {}",
                    base::Quote(profile_.key), base::Quote(name), key_id, Line(err)));
  }
}

base::Error Account::Refused(const base::Error& err, std::string_view server_type) const {
  if (base::Is(err, ErrTokenRefused())) {
    return formerrors::ForField(
        "token", base::English("{} no longer accepts this token. Paste a new one, then try again.", profile_.name));
  }
  return api_->Refused(err, std::string(server_type));
}

bool Account::RefusedOutright(const base::Error& err) {
  return base::Is(err, ErrTurnedDown()) || base::Is(err, ErrTokenRefused());
}

base::Error Account::Remember(const Server& record) {
  std::lock_guard lock(mu_);
  std::vector<Server> next;
  for (const Server& s : servers_) {
    if (s.name != record.name) next.push_back(s);
  }
  next.push_back(record);
  if (base::Error err = StoreLocked(token_, std::move(next), choice_)) {
    return base::Wrap(err, fmt::format("save the {} server", profile_.name));
  }
  return {};
}

base::Error Account::ForgetServerNamed(std::string_view name) {
  std::lock_guard lock(mu_);
  std::vector<Server> next;
  for (const Server& s : servers_) {
    if (s.name != name) next.push_back(s);
  }
  if (next.size() == servers_.size()) return {};
  if (base::Error err = StoreLocked(token_, std::move(next), choice_)) {
    return base::Wrap(err, fmt::format("save {} servers", profile_.name));
  }
  return {};
}

bool Account::TrackedLocked(const Server& record) const {
  for (const Server& s : servers_) {
    if (s.name == record.name && s.deployment == record.deployment) return true;
  }
  return false;
}

base::Error Account::Update(const Server& record) {
  std::lock_guard lock(mu_);
  if (!TrackedLocked(record)) return {};
  std::vector<Server> next = servers_;
  for (Server& s : next) {
    if (s.name == record.name) s = record;
  }
  if (base::Error err = StoreLocked(token_, std::move(next), choice_)) {
    return base::Wrap(err, fmt::format("save the {} server", profile_.name));
  }
  return {};
}

void Account::AwaitStart(bool fresh, Server record) {
  {
    std::lock_guard lock(mu_);
    if (!waiting_.insert(record.name).second) return;
  }
  const std::string name = record.name;
  const bool started = Go([this, fresh, name, record = std::move(record)]() mutable {
    WaitForStart(fresh, std::move(record));
    std::lock_guard lock(mu_);
    waiting_.erase(name);
  });
  if (!started) {
    std::lock_guard lock(mu_);
    waiting_.erase(name);
  }
}

void Account::WaitForStart(bool fresh, Server record) {
  const base::Context& ctx = ctx_.ctx();
  const auto log = [&](std::string_view what, const base::Error& err) {
    Log(fmt::format("launcher: cloudProvider={} server={} deployment={} {}: {}", base::Quote(profile_.key),
                    base::Quote(record.name), base::Quote(record.deployment), what, Line(err)));
  };
  std::string message = base::English("{} didn’t start your server. Check it in {}, then try again.",
                                      profile_.name, profile_.console);
  std::string details;
  for (int poll = 0; poll < polls_; ++poll) {
    std::string token;
    {
      std::lock_guard lock(mu_);
      // Deleted or forgotten meanwhile: nothing is left to follow.
      if (!TrackedLocked(record)) return;
      token = token_;
    }
    if (token.empty()) {
      // A later SaveToken resumes the wait for a server without an address.
      if (record.i_pv4.empty()) return;
      if (base::Error err = deployments_->ServerStarted(record.deployment, false)) {
        log("setup couldn’t wait for Connect", err);
      } else {
        Started(record.name);
      }
      return;
    }
    base::Result<Observed> observed = api_->Observe(ctx, token, record.id);
    if (ctx.Done()) return;
    if (!observed && base::Is(observed.error(), ErrServerGone())) {
      message = Unconfirmed(observed.error(), record);
      break;
    }
    if (observed && record.i_pv4.empty() && !observed->i_pv4.empty()) {
      if (base::Error err = deployments_->ServerAddressed(record.deployment, observed->i_pv4)) {
        log(fmt::format("address {} not saved", observed->i_pv4), err);
        std::tie(message, details) = SetupRefused(err, "Launcher couldn’t save your server’s address. Try again.");
        break;
      }
      record.i_pv4 = observed->i_pv4;
      if (base::Error err = Update(record)) {
        Log(fmt::format("launcher: cloudProvider={} server={} address {} not recorded: {}",
                        base::Quote(profile_.key), base::Quote(record.name), record.i_pv4, Line(err)));
      }
    }
    if (observed && observed->running && !record.i_pv4.empty()) {
      base::Error err = deployments_->ServerStarted(record.deployment, fresh);
      if (!err) {
        Started(record.name);
        return;
      }
      if (ctx.Done()) return;
      log("setup didn’t start", err);
      std::tie(message, details) = SetupRefused(err, "Setup couldn’t start on your server. Try again.");
      break;
    }
    if (wait_(ctx, kPollPause)) return;
  }
  {
    std::lock_guard lock(mu_);
    if (!TrackedLocked(record)) return;
  }
  if (base::Error err = deployments_->CreationFailed(record.deployment, message, details)) {
    log("failure not saved", err);
    return;
  }
  Started(record.name);
}

void Account::Started(std::string_view name) {
  std::lock_guard lock(mu_);
  std::vector<Server> next = servers_;
  for (Server& s : next) {
    if (s.name == name) s.starting = false;
  }
  if (next == servers_) return;
  if (base::Error err = StoreLocked(token_, std::move(next), choice_)) {
    Log(fmt::format("launcher: cloudProvider={} server={} not recorded as started: {}", base::Quote(profile_.key),
                    base::Quote(name), Line(err)));
  }
}

}  // namespace wl::cloudprovider
