// Servers a cloud account created: saved with their launcher-made sign-in,
// their preset host key trusted without asking the user (the launcher made
// that key itself), and their setup begun once the account saw them start.
#include <fmt/format.h>

#include "base/text.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {
namespace {

// Stands in for an address the provider has not assigned yet, so that the
// rest of the request is still checked.
constexpr std::string_view kPendingAddress = "pending";

base::Error NoCreatedServer(std::string_view id, std::string_view what) {
  return base::New(fmt::format("no created server {} to {}", base::Quote(id), what));
}

}  // namespace

base::Result<std::string> Manager::RegisterProvisioned(const Request& request, std::string_view host_key_line,
                                                       std::string_view provider_key) {
  base::Result<PublicKey> key = ParseKeyLine(host_key_line);
  if (!key) return base::Fail(base::Wrap(key.error(), "invalid host key for a created server"));
  Request checked = request;
  const bool pending = checked.address.empty();
  if (pending) checked.address = kPendingAddress;
  base::Error stopped;
  base::Result<Request> valid =
      Validate(std::move(checked), StopAware(keys_->Check(base::Context::Background()), &stopped));
  if (stopped) return base::Fail(stopped);
  if (!valid) return base::Fail(valid.error());
  if (pending) valid->address.clear();

  std::string id;
  {
    std::lock_guard lock(mu_);
    if (!pending) {
      if (base::Error err = TrustLocked("", *CanonicalEndpoint(*valid), *key, true)) {
        return base::Fail(base::Wrap(err, "save the created server's identity"));
      }
    }
    base::Result<SavedServers::Saved> saved = saved_.RegisterValid("", *valid, SetupRunningLocked());
    if (!saved) return base::Fail(saved.error());
    // A new id has no tunnel to take out.
    (void)ApplySavedLocked(*saved);
    id = saved->entry.id;
  }
  base::Error err = StopAdding();
  if (!err) {
    err = UpdateSetup(id, [&](remotedeployment::SetupStatus& s) {
      s.state = kStateCreating;
      s.phase = kPhaseCreate;
      s.message = "Creating your server…";
      s.cloud_provider = provider_key;
      s.host_key = key->KeyLine();
    });
  }
  if (err) {
    // The account deletes the server at the provider when this fails: a
    // saved server left behind would point at nothing.
    if (base::Error undo = ForgetLocally(id)) {
      options_.logger(fmt::format("launcher: remote deployment={} created server not forgotten: {}", base::Quote(id),
                                  base::EscapeForLog(undo.Text())));
    }
    return base::Fail(err);
  }
  return id;
}

base::Error Manager::ServerAddressed(std::string_view id, std::string_view address) {
  base::Result<std::optional<OpenedKey>> opened = OpenSavedKey(base::Context::Background(), id);
  if (!opened) return opened.error();
  std::shared_ptr<SshTunnel> stale;
  {
    std::lock_guard lock(mu_);
    const SavedConnection* saved = saved_.Find(id);
    auto record = setups_.find(id);
    if (saved == nullptr || record == setups_.end() || record->second.host_key.empty() ||
        record->second.state == kStateRemoved) {
      return NoCreatedServer(id, "address");
    }
    base::Result<PublicKey> key = ParseKeyLine(record->second.host_key);
    if (!key) return base::Wrap(key.error(), "read the created server's identity");
    Request next = saved->request;
    next.address = address;
    base::Result<Request> valid = Validate(std::move(next), WithOpened(std::move(*opened)));
    if (!valid) return valid.error();
    if (base::Error err = TrustLocked(id, *CanonicalEndpoint(*valid), *key, true)) {
      return base::Wrap(err, "save the created server's identity");
    }
    base::Result<SavedServers::Saved> stored = saved_.RegisterValid(std::string(id), *valid, SetupRunningLocked());
    if (!stored) return stored.error();
    stale = ApplySavedLocked(*stored);
  }
  if (stale) stale->Close();
  return {};
}

base::Error Manager::ServerStarted(std::string_view id, bool fresh) { return BeginSetup(id, "", fresh, true); }

std::string Manager::ProvisionedWith(std::string_view provider_key, std::string_view host_key_line) {
  base::Result<PublicKey> key = ParseKeyLine(host_key_line);
  if (!key) return {};
  std::lock_guard lock(mu_);
  for (const auto& [id, saved] : saved_.file().servers) {
    auto record = setups_.find(id);
    if (record == setups_.end() || record->second.cloud_provider != provider_key) continue;
    base::Result<PublicKey> preset = ParseKeyLine(record->second.host_key);
    if (preset && *preset == *key) return id;
  }
  return {};
}

std::string Manager::ProvisionedAt(std::string_view provider_key, std::string_view address) {
  if (address.empty()) return {};
  std::lock_guard lock(mu_);
  for (const auto& [id, saved] : saved_.file().servers) {
    auto record = setups_.find(id);
    if (record == setups_.end() || record->second.cloud_provider != provider_key) continue;
    if (saved.request.address == address) return id;
  }
  return {};
}

base::Error Manager::CreationFailed(std::string_view id, std::string_view message, std::string_view details) {
  std::lock_guard lock(mu_);
  auto it = setups_.find(id);
  // A wait that outlived the removal or forgetting of its server must not
  // bring the record back, nor turn "removed" into "failed".
  if (it == setups_.end() || it->second.state == kStateRemoved || it->second.cloud_provider.empty()) {
    return NoCreatedServer(id, "report on");
  }
  remotedeployment::SetupStatus record = it->second;
  record.state = kStateFailed;
  record.message = message;
  record.details = details;
  options_.logger(fmt::format("launcher: remote deployment={} setup={} phase={} details={}", base::Quote(id),
                              record.state, record.phase, base::EscapeForLog(record.details)));
  return StoreSetupLocked(id, std::move(record));
}

}  // namespace wl::remotedeployment
