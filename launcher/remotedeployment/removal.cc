/*
 * Removes Wintrope from a server, deletes servers a cloud account created, and forgets servers on
 * the launcher's side. Manager::Remove checks everything under mu_, marks the id in removing_ and
 * then works without the lock: Wipe runs the removal script over SSH, the account deletes its
 * server, and MarkRemoved records the outcome while the saved sign-in stays. Forget instead drops
 * the sign-in, the setup record and the host key through ForgetLocally. The mark in removing_
 * keeps a removal from overlapping another removal or a forgetting of the same server.
 */
#include "launcher/remotedeployment/removal.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/diagnostics.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/setup_job.h"
#include "launcher/remotedeployment/setup_scripts.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {
namespace {

// What a whole removal may take, the removal script included.
constexpr std::chrono::seconds kRemovalLimit{300};
// What the user types to confirm when the saved server has no address yet.
constexpr std::string_view kConfirmWord = "remove";

// The last line of text that is not blank, trimmed.
std::string LastLine(std::string_view text) {
  // Trimming first keeps a final newline from counting as an empty last line: "a\nb\n" gives "b".
  // Blank text gives an empty string.
  text = base::TrimSpace(text);
  const size_t end = text.rfind('\n');
  return std::string(end == std::string_view::npos ? text : base::TrimSpace(text.substr(end + 1)));
}

}  // namespace

// The repository is the reference up to its '@', so "host/app@sha256:ab" gives "host/app"; a
// reference without '@' is used whole. Both values are shell-quoted, since they become assignments
// in the script.
std::string RemovalScript(std::string_view server_id, const headlessreleases::Release& release) {
  const std::string_view reference = release.reference;
  const std::string_view repository = reference.substr(0, reference.find('@'));
  return WithLauncherValues(scripts::Remove(), fmt::format("owner={}\nrepository={}\n",
                                                           ShellQuote(OwnerLabel(server_id)), ShellQuote(repository)));
}

// Reads lines of the form kind, tab, value and skips lines without a tab or with another kind.
// "removed\tvolume x\nnoise\n" gives one entry, "volume x". A "refused" line ends the reading;
// entries before it stay, so callers must look at refused first.
RemovalOutput ParseRemovalOutput(std::string_view output) {
  RemovalOutput parsed;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view kind = line.substr(0, tab);
    const std::string_view value = line.substr(tab + 1);
    if (kind == "refused") {
      parsed.refused = true;
      break;
    }
    if (kind == "removed") parsed.removed.emplace_back(value);
  }
  return parsed;
}

// The key must equal the cloud_provider of the setup records, as Remove and Forget look the
// account up by it. A second call with the same key replaces the account.
void Manager::UseCloudProvider(std::string_view key, std::shared_ptr<CloudProviderServers> account) {
  std::lock_guard lock(mu_);
  cloud_providers_[std::string(key)] = std::move(account);
}

base::Error Manager::Remove(const base::Context& ctx, std::string_view id, std::string_view confirmation) {
  return Remove(ctx, id, confirmation, true);
}

base::Error Manager::RemoveWithoutWiping(const base::Context& ctx, std::string_view id,
                                         std::string_view confirmation) {
  return Remove(ctx, id, confirmation, false);
}

base::Error Manager::Remove(const base::Context& ctx, std::string_view id, std::string_view confirmation,
                            bool wipe) {
  // An owned copy that lives as long as the call, because Unmark below keeps a reference to it.
  const std::string key(id);
  std::shared_ptr<CloudProviderServers> account;
  remotedeployment::SetupStatus record;
  Request request;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::New("launcher is stopping");
    const SavedConnection* saved = saved_.Find(id);
    auto live = deployments_.find(id);
    if (saved == nullptr || live == deployments_.end()) {
      return formerrors::FormWide("Enter your server's connection details again.");
    }
    if (auto it = setups_.find(id); it != setups_.end()) record = it->second;
    if (!record.cloud_provider.empty()) {
      if (auto it = cloud_providers_.find(record.cloud_provider); it != cloud_providers_.end()) account = it->second;
    }
    // A created server on which setup never got that far is only deleted.
    wipe = wipe && !(account && !record.installed && record.release.reference.empty());

    const std::string expected = saved->request.address.empty() ? std::string(kConfirmWord) : saved->request.address;
    if (base::TrimSpace(confirmation) != expected) {
      // Sign-in problems are reported together with a wrong confirmation, so the user sees both at
      // once.
      return Together({formerrors::ForField("address", base::English("Type {} to confirm.", expected)),
                       wipe ? SignInReady(*saved, CheckPrivateKey) : base::Error()});
    }
    // Removing a server again succeeds without touching it, but only after the right confirmation.
    if (record.state == kStateRemoved) return {};
    if (workers_.contains(id) || removing_.contains(id)) {
      return formerrors::FormWide(
          base::English("Wait for setup on your server to finish, or disconnect, before removing Wintrope."));
    }
    if (NewerLauncher(record.managed_by)) return NewerLauncherProblem(record.managed_by, options_.launcher_version);
    if (!wipe && record.cloud_provider.empty()) {
      return formerrors::FormWide(base::English("Only a server Launcher created can be deleted without wiping it."));
    }
    // Checked before any wiping: without its account the server could be wiped but not deleted at
    // the provider.
    if (!record.cloud_provider.empty() && !account) {
      return base::New(fmt::format("deleting {} servers is not configured", record.cloud_provider));
    }
    if (wipe) {
      if (base::Error err = SignInReady(*saved, CheckPrivateKey)) return err;
    }
    // The record's mutex is taken while mu_ is held, and code that needs both must keep this
    // order. The copy lets Wipe work after both are released.
    std::lock_guard record_lock(live->second->mu);
    request = live->second->request;
    // Set after the last refusal, so no early return leaves the mark behind, and under the same
    // lock as the check above, so two calls cannot both pass it.
    removing_.insert(key);
  }
  // Clears the mark on every way out. Its destructor takes mu_, so it must be declared after the
  // locked block has ended.
  struct Unmark {
    Manager* m;
    const std::string& id;
    ~Unmark() {
      std::lock_guard lock(m->mu_);
      m->removing_.erase(id);
    }
  } unmark{this, key};

  // One budget for the wipe and the provider together: a wipe of 200 seconds leaves the account
  // 100.
  base::ScopedContext limit = base::WithTimeout(ctx, kRemovalLimit);
  std::vector<std::string> removed;
  if (wipe) {
    base::Result<std::vector<std::string>> wiped = Wipe(limit.ctx(), id, request, record);
    // A failed wipe ends the removal before the tunnel is closed or the server deleted, so the
    // user can try again.
    if (!wiped) return wiped.error();
    removed = std::move(*wiped);
  }
  // Comes after Wipe, which may be using the tunnel's own connection.
  Disconnect(id);
  if (account) {
    // Without the lock: the account may take a while, and may call back.
    base::Result<std::vector<std::string>> deleted = account->DeleteServer(limit.ctx(), id);
    if (!deleted) return deleted.error();
    removed.insert(removed.end(), deleted->begin(), deleted->end());
  }
  std::string joined;
  for (const std::string& what : removed) joined += (joined.empty() ? "" : "; ") + what;
  options_.logger(fmt::format("launcher: remote deployment={} removed {}: {}", base::Quote(id),
                              wipe ? "after wiping" : "without wiping", joined));
  // The record is updated before unmark is destroyed, so ForgetLocally cannot slip in between the
  // deletion and this update.
  return MarkRemoved(id, std::move(removed));
}

// Runs the removal script as root and returns what it reports as removed. It uses the open
// tunnel's connection if there is one and dials its own otherwise. The launcher mark on the server
// is read before the script runs, because the check in Remove saw only the locally saved one.
base::Result<std::vector<std::string>> Manager::Wipe(const base::Context& ctx, std::string_view id,
                                                     const Request& request,
                                                     const remotedeployment::SetupStatus& record) {
  std::shared_ptr<Connection> shared = OpenConnection(id);
  std::unique_ptr<Connection> own;
  if (!shared) {
    base::Result<std::unique_ptr<Connection>> dialed = TrustedConnection(ctx, id, request);
    if (!dialed && base::Is(dialed.error(), base::DeadlineExceeded())) {
      return base::Fail(base::WithText(dialed.error(), "Removing Wintrope stopped: " + ActionFailure(dialed.error(), request)));
    }
    if (!dialed) return base::Fail(ConnectionFailed(id, dialed.error(), request));
    if (!*dialed) return base::Fail("SSH dial gave no connection");
    own = std::move(*dialed);
  }
  // Only a connection dialled here is closed here; the tunnel keeps its own.
  struct Closer {
    std::unique_ptr<Connection>& c;
    ~Closer() {
      if (c) (void)c->Close();
    }
  } closer{own};
  Connection& connection = shared ? *shared : *own;
  const auto plain = [&request](const base::Error& err) {
    if (base::Is(err, base::DeadlineExceeded())) {
      return base::WithText(err, "Removing Wintrope stopped: " + ActionFailure(err, request));
    }
    return base::New(RedactDiagnostic(err.Text(), request));
  };

  base::Result<RootRunner> root = RootRun(ctx, connection, request.sudo_password);
  if (!root) return base::Fail(plain(root.error()));
  base::Result<std::string> mark = RecordedLauncher(*root);
  if (!mark) return base::Fail(plain(mark.error()));
  // Noted before it is judged, so that a refusal on the next line still leaves the mark noted.
  if (base::Error err = NoteLauncher(id, *mark)) return base::Fail(err);
  if (NewerLauncher(*mark)) return base::Fail(NewerLauncherProblem(*mark, options_.launcher_version));

  // Lasting: the script outruns the per-command limit; ctx's limit stays.
  base::Result<RootRunner> lasting = RootRun(ctx, connection, request.sudo_password, true);
  if (!lasting) return base::Fail(plain(lasting.error()));
  base::Result<std::string> out = lasting->Run(RemovalScript(id, record.release));
  if (!out) {
    // The script says on its standard error why it stopped ("Docker Engine
    // does not answer."): that, rather than its exit status, is the reason.
    std::string reason = ActionFailure(out.error(), request);
    if (const auto* exit = base::As<CommandExit>(out.error())) {
      // With nothing on standard error, or a failure that is no CommandExit, the text from
      // ActionFailure stays.
      if (std::string said = LastLine(exit->standard_error()); !said.empty()) reason = std::move(said);
    }
    return base::Fail(base::New("Removing Wintrope stopped: " + RedactDiagnostic(reason, request)));
  }
  RemovalOutput parsed = ParseRemovalOutput(*out);
  // A refusal arrives in the output of a script run that succeeded, so the check for errors above
  // does not catch it.
  if (parsed.refused) {
    return base::Fail(formerrors::FormWide(
        base::English("Another Launcher set up Wintrope on this server, so this one can't remove it. Remove it "
                      "from that Launcher, or forget the server here.")));
  }
  return std::move(parsed.removed);
}

// Turns the setup record into one that only tells what was removed. Fields not named here, such as
// cloud_provider and host_key, are kept, so Forget can still find the account afterwards.
base::Error Manager::MarkRemoved(std::string_view id, std::vector<std::string> removed) {
  return UpdateSetup(id, [&removed](remotedeployment::SetupStatus& s) {
    s.state = kStateRemoved;
    s.phase.clear();
    s.message = base::English("Wintrope was removed from your server.");
    s.details.clear();
    s.log.clear();
    s.installed = false;
    s.action.clear();
    s.checks.clear();
    // Moves out of the captured list, so the lambda can fill it in only on its first run.
    s.removed = std::move(removed);
    s.running = {};
    s.running_channel.clear();
    s.previous = {};
    s.previous_channel.clear();
  });
}

base::Error Manager::Forget(std::string_view id) {
  // Work and tunnel are stopped first, because ForgetLocally refuses while a worker is still
  // listed for the server.
  Cancel(id);
  Disconnect(id);
  std::shared_ptr<CloudProviderServers> account;
  {
    std::lock_guard lock(mu_);
    // The account is looked up now because ForgetLocally erases the record that names it. If none
    // is registered, the server is still forgotten locally.
    if (auto it = setups_.find(id); it != setups_.end() && !it->second.cloud_provider.empty()) {
      if (auto found = cloud_providers_.find(it->second.cloud_provider); found != cloud_providers_.end()) {
        account = found->second;
      }
    }
  }
  if (base::Error err = ForgetLocally(id)) return err;
  // Called without mu_ and only once the local data is gone, so a failure here does not bring the
  // server back.
  if (account) return account->ForgetServer(id);
  return {};
}

// Drops the sign-in, then the setup record, then the host key. A failed write returns at once,
// with the earlier steps done and the later ones not. An id with nothing saved succeeds.
// RegisterProvisioned also uses this to undo a half-made server.
base::Error Manager::ForgetLocally(std::string_view id) {
  std::lock_guard lock(mu_);
  if (workers_.contains(id) || removing_.contains(id)) {
    return formerrors::FormWide(base::English("Wait for Launcher to finish with your server before forgetting it."));
  }
  std::optional<std::string> endpoint;
  if (const SavedConnection* saved = saved_.Find(id)) {
    // Taken before the entry is erased, as the trust step at the end needs it.
    endpoint = CanonicalEndpoint(saved->request);
    AuthFile next = saved_.file();
    next.servers.erase(std::string(id));
    std::optional<SavedConnection> draft;
    // The selected id must name a saved server, so when the selected one goes, an empty draft
    // under a fresh id takes its place in the same write.
    if (next.selected_id == id) {
      base::Result<std::string> fresh = NewServerId();
      if (!fresh) return base::Wrap(fresh.error(), "forget server sign-in");
      draft = NewDraft(*fresh);
      next.selected_id = *fresh;
      next.servers.emplace(*fresh, *draft);
    }
    if (base::Error err = saved_.Replace(std::move(next))) return base::Wrap(err, "forget server sign-in");
    // A fresh id has no tunnel to hand back.
    if (draft) (void)ApplySavedLocked(SavedServers::Saved{.entry = *draft, .previous = std::nullopt});
  }
  deployments_.erase(std::string(id));
  changed_.erase(std::string(id));

  if (auto it = setups_.find(id); it != setups_.end()) {
    // The file is written from a changed copy first, so setups_ keeps the record if the write
    // fails.
    SetupMap next = setups_;
    next.erase(std::string(id));
    if (base::Error err = WriteSetups(options_.setup_path, next)) return base::Wrap(err, "forget server setup");
    setups_ = std::move(next);
  }

  if (endpoint) {
    // Trust belongs to the endpoint and not to the server id. If two saved servers share host and
    // port, forgetting one keeps the key for the other; forgetting the second removes it.
    for (const auto& [other, saved] : saved_.file().servers) {
      if (CanonicalEndpoint(saved.request) == *endpoint) return {};
    }
    if (base::Error err = trust_.Forget(*endpoint)) return base::Wrap(err, "forget server identity");
  }
  return {};
}

}  // namespace wl::remotedeployment
