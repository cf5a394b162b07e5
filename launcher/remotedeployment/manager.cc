/*
 * Keeps three state files (sign-ins, trusted host keys, setup records) in step with one live
 * record per saved server. Manager::New reads the files and builds the records. After that, a save
 * goes to the file first and then to the live record within one hold of mu_. Slow work follows one
 * pattern: copy what is needed under the lock, release it to open a key, dial or close a tunnel,
 * then lock again to store the outcome. A host key reaches the trust file through a dial that
 * accepted it (AcceptLocked) or a user's confirmation (TrustHostKey), and both go through
 * TrustLocked. Close cancels the work in progress, waits for the workers and closes the tunnels
 * last.
 */
#include "launcher/remotedeployment/manager.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/file_error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/key_file.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {

namespace {

// DialSsh, its key opened by keys so that the dial's context ends the wait.
Dial DialDefault(std::shared_ptr<KeyOpenings> keys) {
  // The lambda holds its own share of keys because DialSsh gets only a raw pointer. The key
  // openings therefore live as long as any copy of this dial.
  return [keys](const base::Context& ctx, const Request& request, const HostKeyCallback& callback,
                const std::optional<PublicKey>& expected) -> base::Result<std::unique_ptr<Connection>> {
    base::Result<std::unique_ptr<SshConnection>> c = DialSsh(ctx, request, callback, expected, {.keys = keys.get()});
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<Connection>(std::move(*c));
  };
}

}  // namespace

// Each failure returns before a manager is handed out, and file errors name their path. Zero or
// empty options count as unset, so a caller cannot ask for a zero limit or pause.
base::Result<std::unique_ptr<Manager>> Manager::New(Options options) {
  if (options.auth_path.empty()) return base::Fail("remote deployment authentication path is required");
  if (options.trust_path.empty()) return base::Fail("remote deployment host trust path is required");
  base::Result<TrustMap> trusted = ReadTrust(options.trust_path);
  if (!trusted) return base::Fail(base::InFile(trusted.error(), options.trust_path));
  auto keys = std::make_shared<KeyOpenings>();
  // The default dial and the manager share one KeyOpenings, so StopOpeningKeys also ends a key
  // opening that a dial is waiting for. A dial passed in by the caller does not receive it.
  if (!options.dial) options.dial = DialDefault(keys);
  if (!options.logger) options.logger = [](std::string_view line) { base::LogLine(line); };
  base::Result<SavedServers> saved = SavedServers::Open(options.auth_path, CheckPrivateKey);
  if (!saved) return base::Fail(base::InFile(saved.error(), options.auth_path));
  // The default sits beside the sign-in file: "/data/auth.json" gives "/data/server_setup.json".
  if (options.setup_path.empty()) {
    options.setup_path = base::JoinPath(base::DirName(options.auth_path), "server_setup.json");
  }
  if (!options.wait) options.wait = WaitContext;
  if (!options.now) options.now = base::Clock::now;
  if (options.startup_limit.count() == 0) options.startup_limit = std::chrono::seconds(360);
  if (options.keep_alive.count() == 0) options.keep_alive = std::chrono::seconds(30);
  if (options.keep_alive_reply.count() == 0) options.keep_alive_reply = std::chrono::seconds(5);
  if (options.reconnect_pause.count() == 0) options.reconnect_pause = std::chrono::seconds(10);
  if (options.key_directory.empty()) {
    base::Result<std::string> home =
        base::HomeFolder(options.folder_sources ? *options.folder_sources : base::SystemFolderSources());
    if (!home) return base::Fail(base::Wrap(home.error(), "find the SSH folder"));
    options.key_directory = base::JoinPath(*home, ".ssh");
  }
  base::Result<SetupMap> setups = ReadSetups(options.setup_path);
  if (!setups) return base::Fail(base::InFile(setups.error(), options.setup_path));
  // Made here, before the manager is shared: the purge needs no lock.
  std::unique_ptr<Manager> m(
      new Manager(std::move(keys), std::move(options), std::move(*trusted), std::move(*saved)));
  // options has been moved into the manager by now, so the logger and the paths must be reached
  // through m->options_ from here on.
  m->setups_ = std::move(*setups);
  // A failed purge refuses to start, unlike the rewrite below, whose failure is only logged.
  if (base::Error err = m->saved_.ForgetSavedSecrets()) return base::Fail(err);
  for (const std::string& note : m->saved_.notes()) m->options_.logger(note);
  // The cut copy is what this run keeps: a failed write only means the next
  // start cuts again.
  if (base::Error err = m->saved_.SaveCut()) {
    m->options_.logger("launcher: server sign-in file not rewritten after cutting its fields: " + err.Text());
  }
  for (const auto& [id, entry] : m->saved_.file().servers) {
    // Built after the purge and the cut, so each live record starts from the request as those
    // steps left it.
    auto record = std::make_shared<Deployment>();
    record->request = entry.request;
    m->deployments_.emplace(id, std::move(record));
  }
  return m;
}

// Members are initialised in the order of their declaration: trust_ reads options_.trust_path, so
// options_ must stay declared before it.
Manager::Manager(std::shared_ptr<KeyOpenings> keys, Options options, TrustMap trusted, SavedServers saved)
    : keys_(std::move(keys)),
      options_(std::move(options)),
      trust_(options_.trust_path, std::move(trusted)),
      saved_(std::move(saved)) {}

// The cancel function runs with both mu_ and the record's mu held, so it must take neither of
// them. An unknown id, or a server with no inspection in progress, is left alone.
void Manager::Cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = deployments_.find(id);
  if (it == deployments_.end()) return;
  std::lock_guard record_lock(it->second->mu);
  if (it->second->cancel) it->second->cancel();
}

Manager::~Manager() {
  // A worker still running would outlive the manager it writes to, and so
  // would a tunnel, which reconnects through it.
  std::vector<std::shared_ptr<SshTunnel>> tunnels;
  {
    std::unique_lock lock(mu_);
    // Set in the same hold of mu_ as the cancels, so a TrustedDial that takes the lock later is
    // refused.
    closed_ = true;
    for (const auto& [id, worker] : workers_) worker.cancel();
    for (const auto& [id, cancel] : connecting_) cancel();
    // The wait gives up mu_ while it sleeps. Workers need that lock for their last record updates,
    // and holding it here would deadlock.
    workers_cv_.wait(lock, [this] { return workers_running_ == 0; });
    tunnels = TakeTunnelsLocked();
  }
  // Closed without mu_, because a reconnecting tunnel takes that lock in its host-key check.
  for (const auto& tunnel : tunnels) tunnel->Close();
}

// Takes no manager lock, so it does not have to wait behind a method that holds mu_.
void Manager::StopOpeningKeys() { keys_->Close(); }

// Key openings are stopped first, so that a worker waiting for a key's rounds is released and does
// not hold up the wait below.
void Manager::Close() {
  StopOpeningKeys();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [id, worker] : workers_) worker.cancel();
    for (const auto& [id, cancel] : connecting_) cancel();
    // The ids are copied because Cancel locks mu_ itself. Calling it inside this block would lock
    // a non-recursive mutex twice.
    for (const auto& [id, record] : deployments_) ids.push_back(id);
  }
  for (const std::string& id : ids) Cancel(id);
  // A worker's last step may still write its record; tunnels close after,
  // without the lock (a reconnection's host-key check takes it).
  std::vector<std::shared_ptr<SshTunnel>> tunnels;
  {
    std::unique_lock lock(mu_);
    workers_cv_.wait(lock, [this] { return workers_running_ == 0; });
    // Taken only when no worker runs, so that a tunnel added by a worker as it ends is included.
    tunnels = TakeTunnelsLocked();
  }
  for (const auto& tunnel : tunnels) tunnel->Close();
}

SavedConnection Manager::Draft() const {
  std::lock_guard lock(mu_);
  return saved_.Draft();
}

base::Error Manager::SaveDraft(SavedConnection entry) {
  std::shared_ptr<SshTunnel> stale;
  {
    std::lock_guard lock(mu_);
    base::Result<SavedServers::Saved> saved = saved_.SaveDraft(std::move(entry), SetupRunningLocked());
    if (!saved) return saved.error();
    // Applied under the same lock as the save, so no other method sees the new file entry beside
    // the old live record.
    stale = ApplySavedLocked(*saved);
  }
  if (stale) stale->Close();
  return {};
}

base::Result<std::string> Manager::Register(std::string id, const Request& request) {
  // Checked before the lock: a protected key's rounds take seconds, and
  // every status poll waits for the lock.
  base::Error stopped;
  base::Result<Request> valid = Validate(request, StopAware(keys_->Check(base::Context::Background()), &stopped));
  // Tested before valid: a check cut short by shutdown says nothing about the key, and must not be
  // shown as a field error of the form.
  if (stopped) return base::Fail(stopped);
  if (!valid) return base::Fail(valid.error());
  std::shared_ptr<SshTunnel> stale;
  std::string saved_id;
  {
    std::lock_guard lock(mu_);
    base::Result<SavedServers::Saved> saved =
        saved_.RegisterValid(std::move(id), std::move(*valid), SetupRunningLocked());
    if (!saved) return base::Fail(saved.error());
    stale = ApplySavedLocked(*saved);
    // The saved entry's id is the one to return, as it need not equal the id passed in.
    saved_id = saved->entry.id;
  }
  if (stale) stale->Close();
  return saved_id;
}

// A new server only gets a record. For a known one, changed details also end what was started with
// the old ones: the inspection, the key awaiting confirmation and the tunnel. The tunnel is
// returned rather than closed here because closing it needs mu_ to be free.
std::shared_ptr<SshTunnel> Manager::ApplySavedLocked(const SavedServers::Saved& saved) {
  ForgetEditedAwayLocked(saved);
  auto it = deployments_.find(saved.entry.id);
  if (it == deployments_.end()) {
    auto record = std::make_shared<Deployment>();
    record->request = saved.entry.request;
    deployments_.emplace(saved.entry.id, std::move(record));
    return nullptr;
  }
  Deployment& record = *it->second;
  std::shared_ptr<SshTunnel> stale;
  std::lock_guard record_lock(record.mu);
  if (record.request != saved.entry.request) {
    // An inspection of the old details would confirm the wrong server, and
    // the tunnel would go on reaching the old one.
    if (record.cancel) record.cancel();
    // This key was shown for the old details, and confirming it now would vouch for a server the
    // user has not seen.
    record.pending.reset();
    if (auto tunnel = tunnels_.find(saved.entry.id); tunnel != tunnels_.end()) {
      stale = std::move(tunnel->second);
      tunnels_.erase(tunnel);
    }
  }
  record.request = saved.entry.request;
  return stale;
}

std::optional<std::vector<std::string>> Manager::NeededSecrets(std::string_view id) const {
  std::lock_guard lock(mu_);
  return saved_.NeededSecrets(id);
}

// Works in three steps: copy the saved key under the lock, try the passphrase on it without the
// lock, then save under the lock with that answer at hand. The last step looks the server up
// again, since it may have changed in between.
base::Error Manager::ProvideSecrets(std::string_view id, const Secrets& secrets) {
  // The passphrase is tried on the saved key before the lock is taken.
  std::optional<OpenedKey> tried;
  {
    std::lock_guard lock(mu_);
    if (const SavedConnection* saved = saved_.Find(id);
        saved != nullptr && saved->request.method == kMethodKey && !secrets.passphrase.empty()) {
      tried = OpenedKey{.text = saved->request.private_key, .passphrase = secrets.passphrase};
    }
  }
  if (tried) {
    tried->result = keys_->Check(base::Context::Background())(tried->text, tried->passphrase);
    // Only a shutdown ends the call here. Any other failure, such as a wrong passphrase, travels
    // in tried and is left to saved_.ProvideSecrets to judge.
    if (base::Is(tried->result, KeyOpenings::Stopped())) return tried->result;
  }
  std::lock_guard lock(mu_);
  base::Result<SavedConnection> changed = saved_.ProvideSecrets(id, secrets, WithOpened(std::move(tried)));
  if (!changed) return changed.error();
  auto it = deployments_.find(id);
  if (it != deployments_.end()) {
    std::lock_guard record_lock(it->second->mu);
    it->second->request = changed->request;
  }
  return {};
}

// A key that does not open is not a failure of this method: the error is carried in opened->result
// for the later checks. The method itself fails only when ctx ends or key openings are stopped.
base::Result<std::optional<OpenedKey>> Manager::OpenSavedKey(const base::Context& ctx, std::string_view id) {
  std::optional<OpenedKey> opened;
  {
    std::lock_guard lock(mu_);
    const SavedConnection* saved = saved_.Find(id);
    if (saved == nullptr || saved->request.method != kMethodKey || saved->request.passphrase.empty()) return opened;
    opened = OpenedKey{.text = saved->request.private_key, .passphrase = saved->request.passphrase};
  }
  opened->result = keys_->Check(ctx)(opened->text, opened->passphrase);
  // The context is asked first, so a caller whose context ended gets that error even if shutdown
  // came at the same time.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (base::Is(opened->result, KeyOpenings::Stopped())) return base::Fail(opened->result);
  return opened;
}

std::string Manager::Adding() const {
  std::lock_guard lock(mu_);
  return saved_.Adding();
}

base::Error Manager::StartAdding(std::string_view source) {
  std::lock_guard lock(mu_);
  return saved_.StartAdding(source);
}

base::Error Manager::StopAdding() {
  std::lock_guard lock(mu_);
  return saved_.StopAdding();
}

std::vector<Channel> Manager::Channels() const {
  std::lock_guard lock(mu_);
  return OfferedChannels(options_.release_channels);
}

// The sign-in is copied under the lock and the key file is written without it. An unknown id
// leaves server empty, and the free function is left to answer for that.
base::Result<std::string> Manager::SaveSshKey(std::string_view id) {
  std::optional<SavedSignIn> server;
  {
    std::lock_guard lock(mu_);
    if (const SavedConnection* saved = saved_.Find(id)) {
      server = SavedSignIn{saved->request.address, saved->request.method, saved->request.private_key};
    }
  }
  base::Result<std::string> path = remotedeployment::SaveSshKey(options_.key_directory, server);
  if (!path) return path;
  std::lock_guard lock(mu_);
  // Passes the key that was written, not whatever is saved now, since an edit may have come in
  // while the lock was free. It dereferences server, so the free function must have refused an
  // empty one.
  if (base::Error err = saved_.NoteKeySaved(id, server->private_key, *path)) {
    options_.logger(fmt::format("launcher: remote deployment={} saved SSH key not noted: {}", base::Quote(id), err.Text()));
  }
  return path;
}

std::optional<PublicKey> Manager::ExpectedKey(std::string_view id, const std::string& endpoint) const {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mu_);
    // The endpoint's trusted line wins, and the setup record is consulted only when there is none.
    line = trust_.Line(endpoint);
    // The key preset on a created server, or last accepted for this one.
    if (auto it = setups_.find(id); !line && it != setups_.end() && !it->second.host_key.empty()) {
      line = it->second.host_key;
    }
  }
  if (!line) return std::nullopt;
  base::Result<PublicKey> key = ParseKeyLine(*line);
  // A line that cannot be parsed counts as no expectation, not as an error.
  if (!key) return std::nullopt;
  return *key;
}

// Each server has at most one note, and a newer key replaces the older. Clearing goes by id alone
// and does not compare the endpoint.
void Manager::NoteChanged(std::string_view id, const std::string& endpoint, const std::optional<PublicKey>& key) {
  std::lock_guard lock(mu_);
  if (key) {
    changed_.insert_or_assign(std::string(id), ChangedKey{endpoint, *key});
  } else if (auto it = changed_.find(id); it != changed_.end()) {
    changed_.erase(it);
  }
}

std::optional<ChangedKey> Manager::Changed(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = changed_.find(id);
  if (it == changed_.end()) return std::nullopt;
  return it->second;
}

// The fingerprint ties the confirmation to the key the user saw: if a later dial noted another
// key, the request is refused. The note is removed only after both the trust and the record are
// written, so a failure leaves it in place for another try.
base::Error Manager::TrustHostKey(std::string_view id, std::string_view fingerprint) {
  ChangedKey note;
  {
    std::lock_guard lock(mu_);
    auto it = changed_.find(id);
    if (it == changed_.end() || it->second.key.Fingerprint() != fingerprint) {
      return formerrors::FormWide("Connect again to check your server’s identity.");
    }
    // A copy, because mu_ is released between the steps below and the entry may be replaced or
    // erased meanwhile.
    note = it->second;
  }
  {
    std::lock_guard lock(mu_);
    if (base::Error err = TrustLocked(id, note.endpoint, note.key, true)) {
      return base::Wrap(err, "save the server's identity");
    }
  }
  // The record vouches for the server wherever its endpoint has no trusted
  // line (after an edit of the port, say): it must hold the confirmed key,
  // not the one it replaced.
  if (base::Error err = UpdateSetup(id, [&note](remotedeployment::SetupStatus& s) {
        if (s.state.empty()) s.state = kStateIdle;
        s.host_key = note.key.KeyLine();
      })) {
    return err;
  }
  {
    // A newer note, made while the key was written, stays.
    std::lock_guard lock(mu_);
    // Looked up again and compared. If the user confirmed key A while a dial noted key B, the
    // entry now holds B and must survive.
    auto it = changed_.find(id);
    if (it != changed_.end() && it->second.endpoint == note.endpoint &&
        it->second.key.Fingerprint() == note.key.Fingerprint()) {
      changed_.erase(it);
    }
  }
  options_.logger(fmt::format("launcher: remote deployment={} user trusted the changed host key at {}: {}",
                              base::Quote(id), note.endpoint, note.key.Fingerprint()));
  return {};
}

base::Error Manager::TrustLocked(std::string_view id, const std::string& endpoint, const PublicKey& key,
                                 bool confirmed) {
  const std::optional<std::string> old_line = trust_.Line(endpoint);
  const std::string line = key.KeyLine();
  // Remember refuses a key other than the trusted one, and changes nothing.
  if (!confirmed && old_line && *old_line != line) return trust_.Remember(endpoint, key);
  // What this key replaces for the server: the endpoint's line and the key
  // its record vouched with.
  std::set<std::string> replaced;
  // Example: the endpoint's line is K1, the server's record holds K0 and the user confirms K2, so
  // replaced is {K1, K0}. Without confirmation the set stays empty, and only records of servers
  // saved at this endpoint can change.
  if (confirmed) {
    if (old_line && *old_line != line) replaced.insert(*old_line);
    if (auto it = setups_.find(id); it != setups_.end() && !it->second.host_key.empty() && it->second.host_key != line) {
      replaced.insert(it->second.host_key);
    }
  }
  // Edits go to a copy, so a failed write leaves setups_ matching the file.
  SetupMap next = setups_;
  bool changed = false;
  for (auto& [server, record] : next) {
    if (record.host_key.empty() || record.host_key == line) continue;
    const SavedConnection* saved = saved_.Find(server);
    // With K2 confirmed as above, a server saved at this endpoint gets K2 whatever key it held. A
    // server elsewhere that still holds K1 or K0 has its key cleared by the next branch. Records
    // without a key are skipped, so none gains one here.
    if (saved != nullptr && CanonicalEndpoint(saved->request) == endpoint) {
      record.host_key = line;
      changed = true;
    } else if (replaced.contains(record.host_key)) {
      record.host_key.clear();
      changed = true;
    }
  }
  if (changed) {
    if (base::Error err = WriteSetups(options_.setup_path, next)) return base::Wrap(err, "save server setup");
    setups_ = std::move(next);
  }
  return confirmed ? trust_.Trust(endpoint, key, replaced) : trust_.Remember(endpoint, key);
}

base::Error Manager::AcceptLocked(std::string_view id, const std::string& endpoint, const PublicKey& key,
                                  bool keep_in_record, base::Error* not_kept) {
  // Copied as a string, since TrustLocked may replace setups_ and would leave a reference
  // dangling.
  std::string vouched;
  if (auto it = setups_.find(id); it != setups_.end()) vouched = it->second.host_key;
  bool remember = false;
  // The rule is applied again here because trust may have changed while the dial ran without the
  // lock. It sets remember when the key still has to be written to the trust file.
  if (base::Error err = TrustedDialRule(trust_.Line(endpoint), vouched, endpoint, key, &remember)) return err;
  if (remember) {
    if (base::Error err = TrustLocked(id, endpoint, key, false)) return err;
  }
  remotedeployment::SetupStatus record;
  // Read only after TrustLocked, which may have rewritten this record. An earlier copy would put
  // the old key back.
  if (auto it = setups_.find(id); it != setups_.end()) record = it->second;
  const std::string line = key.KeyLine();
  // Nothing is written when the record already holds this key, or holds none and the caller did
  // not ask to keep it. A record holding a different key is updated even when keep_in_record is
  // false.
  if (record.host_key == line || (!keep_in_record && record.host_key.empty())) return {};
  if (record.state.empty()) record.state = kStateIdle;
  record.host_key = line;
  // The key stays accepted even if the record cannot be stored. The error goes to the caller
  // through not_kept, and is dropped when that is null.
  if (base::Error err = StoreSetupLocked(id, std::move(record)); err && not_kept != nullptr) *not_kept = err;
  return {};
}

void Manager::ForgetEditedAwayLocked(const SavedServers::Saved& saved) {
  if (!saved.previous) return;
  const std::optional<std::string> old = CanonicalEndpoint(*saved.previous);
  // Only a change of endpoint matters here: an edit of the user's secrets leaves the trust line
  // alone, while moving from port 22 to 2222 makes the old line a candidate for removal.
  if (!old || old == CanonicalEndpoint(saved.entry.request)) return;
  // The saved servers already include the edited entry at its new endpoint, so it cannot match old
  // and needs no exception. A second server still at the old endpoint keeps the line.
  for (const auto& [other, entry] : saved_.file().servers) {
    if (CanonicalEndpoint(entry.request) == old) return;
  }
  // The save has already happened, so a failure here is logged and does not undo it.
  if (base::Error err = trust_.Forget(*old)) {
    options_.logger(fmt::format("launcher: remote deployment={} identity at {} not forgotten after an edit: {}",
                                base::Quote(saved.entry.id), *old, base::EscapeForLog(err.Text())));
  }
}

// The request is copied under both locks and the dial runs with neither, so an edit made during
// the dial does not affect the connection being opened.
base::Result<std::unique_ptr<Connection>> Manager::TrustedDial(const base::Context& ctx, std::string_view id) {
  Request request;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("launcher is stopping");
    auto it = deployments_.find(id);
    if (it == deployments_.end()) {
      return base::Fail(formerrors::FormWide("Enter your server's connection details again."));
    }
    std::lock_guard record_lock(it->second->mu);
    request = it->second->request;
  }
  return TrustedConnection(ctx, id, request);
}

base::Error Manager::NoteLauncher(std::string_view id, std::string version) {
  return UpdateSetup(id, [&version](remotedeployment::SetupStatus& record) {
    if (record.state.empty()) record.state = kStateIdle;
    // The version is moved out of the capture, so UpdateSetup may run this change only once per
    // call.
    record.managed_by = std::move(version);
  });
}

std::string Manager::ManagedBy(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = setups_.find(id);
  return it == setups_.end() ? "" : it->second.managed_by;
}

bool Manager::NewerLauncher(std::string_view version) const {
  return remotedeployment::NewerLauncher(version, options_.launcher_version);
}

base::Result<std::optional<std::string>> Manager::CheckLauncher(const base::Context& ctx, std::string_view id,
                                                                Connection& connection,
                                                                std::string_view sudo_password) {
  base::Result<RootRunner> root = RootRun(ctx, connection, sudo_password);
  if (!root) return base::Fail(root.error());
  base::Result<std::string> version = RecordedLauncher(*root);
  // An unreadable mark leaves the earlier note in the setup record as it was.
  if (!version) return std::optional<std::string>();
  // Stored before the comparison, so the record holds the mark even when the check then blocks.
  if (base::Error err = NoteLauncher(id, *version)) return base::Fail(err);
  if (!NewerLauncher(*version)) return std::optional<std::string>();
  return std::optional<std::string>(NewerLauncherMessage(*version, options_.launcher_version));
}

}  // namespace wl::remotedeployment
