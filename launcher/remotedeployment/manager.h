// The remote deployment manager: the one object through which the launcher
// handles servers over SSH. It owns the sign-in file and the host-trust file
// and the live state of every saved server: one live record per server and
// the notes of host keys that changed.
//
// Thread-safe: every method may run at the same time as any other.
// Each setup runs in a worker of its own (one per server at most), started
// from the background context; Close and the destructor wait for every
// worker to end.
// Locks, in the order in which they are taken:
//   1. mu_, the manager's lock: guards every field but options_. It is held
//      across the writes of the state files, never across SSH traffic, a dial
//      or a wait.
//   2. A live record's mu: guards its request, pending key and cancel
//      function. Taken after mu_ or alone; mu_ is never taken while it is
//      held.
//   A live record's operation lock is only ever tried, by Inspect, and held
//   across that inspection's SSH traffic; no other lock waits for it.
//   3. HostTrust's own lock, taken inside either (it holds no other).
// The host-key check of a dial runs inside the SSH handshake, with no lock
// held, and takes mu_ only for a moment. A protected private key (seconds of
// derivation rounds) opens in a child process of keys_, waited for under the
// caller's context with no lock held, and killed at shutdown; the checks
// under mu_ reuse its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/folders.h"
#include "launcher/remotedeployment/auth_file.h"
#include "launcher/remotedeployment/channels.h"
#include "launcher/remotedeployment/cloud_provider_servers.h"
#include "launcher/remotedeployment/connection.h"
#include "launcher/cloudprovider/deployments.h"
#include "launcher/logging/tail.h"
#include "launcher/remotedeployment/host_trust.h"
#include "launcher/remotedeployment/inspection.h"
#include "launcher/remotedeployment/key_openings.h"
#include "launcher/remotedeployment/request.h"
#include "launcher/remotedeployment/saved_servers.h"
#include "launcher/remotedeployment/secrets.h"
#include "launcher/remotedeployment/setup_records.h"
#include "launcher/remotedeployment/ssh_connection.h"
#include "launcher/remotedeployment/tunnel.h"
#include "launcher/remotedeployment/updates.h"
#include "launcher/terminalsession/container_end.h"
#include "launcher/terminalsession/process.h"

namespace wl::remotedeployment {

// Connects to a server and signs in, checking the presented host key with
// the callback before any credential is sent.
using Dial = std::function<base::Result<std::unique_ptr<Connection>>(
    const base::Context& ctx, const Request& request, const HostKeyCallback& host_key_callback,
    const std::optional<PublicKey>& expected_key)>;

// Writes one line to the launcher log.
using Logger = std::function<void(std::string_view line)>;

// The release of a channel for an architecture, from the release service.
using ResolveRelease = std::function<base::Result<Release>(const base::Context& ctx, std::string_view channel,
                                                           std::string_view architecture)>;
// A pause that ends early, with the context's error, when ctx ends.
using Wait = std::function<base::Error(const base::Context& ctx, base::Clock::duration d)>;

struct Options {
  // The host-trust file. Required.
  std::string trust_path;
  // The sign-in file. Required.
  std::string auth_path;
  // Default: DialSsh.
  Dial dial;
  // Default: the launcher log (base::LogLine).
  Logger logger;
  // The launcher's own version, against which a server's mark is compared.
  // Default: none (no server counts as set up by a newer launcher).
  std::string launcher_version;
  // Default: the single channel "latest".
  ReleaseChannels release_channels;
  // Where saved sign-in keys go. Default: the home folder joined with ".ssh".
  std::string key_directory;
  // Where the home folder is found. Default: the system's sources.
  const base::FolderSources* folder_sources = nullptr;
  // The setup file. Default: "server_setup.json" beside the sign-in file.
  std::string setup_path;
  // Default: none; setups then fail with "published Wintrope releases are
  // not configured".
  ResolveRelease resolve_release;
  // The release notes of a version. Default: none.
  std::function<base::Result<std::string>(const base::Context& ctx, std::string_view version)> changelog;
  // The end of the launcher log, for the support report. Default: none.
  std::function<base::Result<logging::TailText>()> log;

  // Test seams; zero or empty takes the default.
  Wait wait;                                  // Default: WaitContext.
  std::function<base::Clock::time_point()> now;  // Default: base::Clock::now.
  std::chrono::milliseconds startup_limit{};  // 360 s
  std::chrono::milliseconds keep_alive{};     // 30 s
  std::chrono::milliseconds keep_alive_reply{};  // 5 s
  std::chrono::milliseconds reconnect_pause{};   // 10 s
  std::string tunnel_target;                     // where tunnels forward; default kTunnelTarget
};

// What an inspection gives the interface: at most one of the two.
struct Result {
  std::optional<HostKey> host_key;
  std::optional<Inspection> inspection;
};

// The default Wait: a timer of d, or the context's error when it ends first.
base::Error WaitContext(const base::Context& ctx, base::Clock::duration d);

// The key a server presented instead of the one trusted for its endpoint.
struct ChangedKey {
  std::string endpoint;
  PublicKey key;
};

class Manager : public cloudprovider::Deployments {
 public:
  // In this order: the paths are checked (the sign-in file's first), the
  // host-trust file is read, dial and logger get their defaults, the sign-in
  // file is read, the setup file's path, the test seams and the key folder
  // get their defaults ("find the SSH folder: ..."), the setup file is read
  // (ReadSetups), and the secrets found in the sign-in file are purged
  // ("remove saved server secrets: ..."). Every saved server gets its live
  // record.
  static base::Result<std::unique_ptr<Manager>> New(Options options);
  // Cancels the setup workers and waits for them.
  ~Manager();

  // Checks the server's prerequisites (its connection form's check, and a
  // refresh of its details). With a fingerprint, first trusts the key the
  // last inspection showed, when it still has that fingerprint.
  base::Result<remotedeployment::Result> Inspect(const base::Context& ctx, std::string_view id,
                                                 std::string_view fingerprint);
  // Cancels the server's inspection in progress, if any.
  void Cancel(std::string_view id);
  // Cancels every setup worker and every inspection in progress, and waits
  // until every worker has ended. From now on starting a setup, and
  // TrustedDial, through which connecting, removal and setup reach a server,
  // are refused with "launcher is stopping". The other operations keep
  // answering from memory.
  void Close();
  // Ends every key opening under way (its waiter gets "launcher is
  // stopping") and refuses new ones: for the start of shutdown, so that no
  // call in flight waits for a key's rounds. Close does it too.
  void StopOpeningKeys();

  // The sign-in file and the connection form.
  SavedConnection Draft() const;
  base::Error SaveDraft(SavedConnection entry);
  // The identifier under which the server is saved, or the field errors of
  // the request.
  base::Result<std::string> Register(std::string id, const Request& request);
  std::optional<std::vector<std::string>> NeededSecrets(std::string_view id) const;
  base::Error ProvideSecrets(std::string_view id, const Secrets& secrets);
  std::string Adding() const;
  base::Error StartAdding(std::string_view source);
  base::Error StopAdding();
  std::vector<Channel> Channels() const;

  // Writes the server's sign-in key into the key folder and gives its path,
  // which the sign-in file keeps with the server (a failure to note it is
  // logged: the key is saved all the same).
  base::Result<std::string> SaveSshKey(std::string_view id);

  // Host-key trust. The key the server is expected to present, so that the
  // dial offers its type first; none when nothing is trusted.
  std::optional<PublicKey> ExpectedKey(std::string_view id, const std::string& endpoint) const;
  // With a key, notes it as the server's changed key; without, clears it.
  void NoteChanged(std::string_view id, const std::string& endpoint, const std::optional<PublicKey>& key);
  std::optional<ChangedKey> Changed(std::string_view id) const;
  // Trusts the server's changed key when fingerprint is still its
  // fingerprint; otherwise "Connect again to check your server’s identity.".
  base::Error TrustHostKey(std::string_view id, std::string_view fingerprint);
  // Dials a saved server, accepting only the key trusted for its endpoint,
  // or, when none is, the key its setup record expects (then remembered): a
  // different key is refused inside the handshake and noted as changed.
  base::Result<std::unique_ptr<Connection>> TrustedDial(const base::Context& ctx, std::string_view id);

  // A failed trusted dial in the form's words (logged once), or the
  // redacted text.
  base::Error ConnectionFailed(std::string_view id, const base::Error& err, const Request& request);

  // Setup records. The interface's copy of a server's record: the stored
  // record (state "idle" and channel "latest" when there is none) with the
  // channels offered, whether a newer launcher set the server up, whether a
  // worker or tunnel is connected to it, whether its identity awaits
  // confirmation or changed; a running setup that no worker follows reads
  // "disconnected". Never fails.
  remotedeployment::SetupStatus SetupStatus(std::string_view id) const;
  // Begins a new setup attempt and starts its worker; success without a
  // change while a worker runs.
  base::Error StartSetup(std::string_view id);
  // The same as a repair, for a server where a setup once finished.
  base::Error Repair(std::string_view id);
  // Makes channel the server's (dropping the release pinned for another
  // channel) and begins a "switch" setup.
  base::Error SwitchChannel(std::string_view id, std::string_view channel);
  // The saved servers with a setup record beyond "idle", by id.
  std::vector<Server> Servers() const;
  // The server's setup, checks, log and the launcher log's tail, as text
  // for a support report, with the server's secrets redacted.
  std::string SupportReport(std::string_view id) const;

  // The launcher's mark on a server, as last read there, kept in the setup
  // record (state "idle" when it had none); empty when there was none. The
  // record update's error.
  base::Error NoteLauncher(std::string_view id, std::string version);
  std::string ManagedBy(std::string_view id) const;
  bool NewerLauncher(std::string_view version) const;
  // Reads the mark through a root runner over connection and notes it. The
  // result is the message of a blocked "Launcher" check when a newer
  // launcher set the server up, none otherwise; a mark that cannot be read
  // skips the check. Fails when the root runner cannot be made or the mark
  // cannot be stored.
  base::Result<std::optional<std::string>> CheckLauncher(const base::Context& ctx, std::string_view id,
                                                         Connection& connection, std::string_view sudo_password);

  // Connecting (connect.cc). Resumes a setup under way, or dials an installed
  // server and keeps the connection as its browser tunnel; success at once
  // when already connected or connecting.
  base::Error Connect(const base::Context& ctx, std::string_view id);
  // Stops the server's worker, its connect in progress and its tunnel; the
  // setup record stays as it is.
  void Disconnect(std::string_view id);
  // "http://127.0.0.1:port" of the server's tunnel.
  base::Result<std::string> BrowserURL(const base::Context& ctx, std::string_view id);

  // Terminals (terminal.cc): a shell inside Wintrope's container, and the
  // server's login shell.
  base::Result<std::unique_ptr<terminalsession::Process>> Terminal(const base::Context& ctx, std::string_view id,
                                                                   int columns, int rows);
  base::Result<std::unique_ptr<terminalsession::Process>> HostTerminal(const base::Context& ctx,
                                                                       std::string_view id, int columns, int rows);

  // Servers a cloud account created (provisioned.cc); the account calls
  // these without its own lock held.
  base::Result<std::string> RegisterProvisioned(const Request& request, std::string_view host_key_line,
                                                std::string_view provider_key) override;
  base::Error ServerAddressed(std::string_view id, std::string_view address) override;
  base::Error ServerStarted(std::string_view id, bool fresh) override;
  std::string ProvisionedWith(std::string_view provider_key, std::string_view host_key_line) override;
  std::string ProvisionedAt(std::string_view provider_key, std::string_view address) override;
  base::Error CreationFailed(std::string_view id, std::string_view message, std::string_view details) override;

  // Removal and forgetting (removal.cc). Registers the account that deletes
  // and forgets the servers it created, replacing an earlier one.
  void UseCloudProvider(std::string_view key, std::shared_ptr<CloudProviderServers> account);
  // Takes Wintrope off the server (and deletes a created server at its
  // provider) once confirmation is the saved address.
  base::Error Remove(const base::Context& ctx, std::string_view id, std::string_view confirmation);
  // Deletes a created server at its provider without wiping it first.
  base::Error RemoveWithoutWiping(const base::Context& ctx, std::string_view id, std::string_view confirmation);
  // Drops the server from the launcher alone.
  base::Error Forget(std::string_view id);

  // Updates (updates.cc).
  base::Result<remotedeployment::Update> CheckForUpdates(const base::Context& ctx, std::string_view id);
  // Pins the newest release and begins an "update" setup.
  base::Error Update(const base::Context& ctx, std::string_view id);
  // Pins the release the last update replaced and begins a "revert" setup.
  base::Error Revert(std::string_view id);

 private:
  // Tests reach private steps (a worker resumed as connecting will) through it.
  friend class ManagerTestAccess;

  // One saved server's live state.
  struct Deployment {
    std::mutex mu;
    // Held across a whole inspection, SSH traffic included; only Inspect
    // takes it, and never waits for it.
    std::mutex operation;
    Request request;                 // guarded by mu, with the secrets held in memory
    std::optional<PublicKey> pending;  // guarded by mu: the key shown, awaiting confirmation
    base::CancelFunc cancel;         // guarded by mu: the inspection in progress
  };

  // A running setup worker.
  struct SetupWorker {
    base::CancelFunc cancel;
    std::shared_ptr<std::promise<void>> done_promise;
    std::shared_future<void> done;
  };

  Manager(std::shared_ptr<KeyOpenings> keys, Options options, TrustMap trusted, SavedServers saved);

  // Setup records (setup_records.cc, manager_setup.cc).
  // Begins a setup attempt: the guards, in order (stopping, a worker already
  // running: success, removed, no sign-in, the sign-in's field errors, an
  // unconfirmed identity, a newer launcher, no release source), then a new
  // attempt stored as "running"; start: its worker too.
  base::Error BeginSetup(std::string_view id, std::string_view action, bool start, bool fresh);
  // Registers and starts the server's worker. Called with mu_ held.
  void StartWorkerLocked(std::string_view id, bool fresh);
  // Writes the setup file with record under id, then keeps it in memory;
  // "save server setup: ..." leaves memory as it was. Called with mu_ held.
  base::Error StoreSetupLocked(std::string_view id, remotedeployment::SetupStatus record);
  // The one read-change-write of a record, under mu_ throughout; a change of
  // state, phase or details is logged first.
  base::Error UpdateSetup(std::string_view id, const std::function<void(remotedeployment::SetupStatus&)>& change);
  remotedeployment::SetupStatus SetupStatusLocked(std::string_view id) const;
  // Whether a worker runs for a server, for the saves of the sign-in file,
  // which run with mu_ held.
  SavedServers::SetupRunning SetupRunningLocked() const;

  // The setup worker (setup_worker.cc). Final failures are SetupFailure
  // errors (setup_worker.h); the rest are retried.
  void RunSetup(const base::Context& ctx, std::string_view id, bool fresh);
  base::Result<std::unique_ptr<Connection>> TrustedConnection(const base::Context& ctx, std::string_view id,
                                                              const Request& request);
  base::Error SetupConnected(const base::Context& ctx, std::string_view id, Connection& connection, bool shared,
                             const Request& request, std::unique_ptr<Connection>* own);
  void FailSetup(std::string_view id, std::string_view details);
  void FailSetupWith(std::string_view id, const base::Error& err, std::string_view details, const Request& request);
  void FailSetupBecause(std::string_view id, std::string_view message, std::string_view details);
  // The stored record of the id (the empty record when there is none).
  remotedeployment::SetupStatus SetupRecord(std::string_view id) const;

  // The browser tunnel's side, built with connecting: the tunnel's live
  // connection when it answers in time, and the hand-over of a connection to
  // a new tunnel (false: not kept, and closed).
  std::shared_ptr<Connection> OpenConnection(std::string_view id);
  bool KeepConnection(const base::Context& ctx, std::string_view id, std::unique_ptr<Connection> connection,
                      const Request& request);
  bool HasTunnelLocked(std::string_view id) const;
  // The tunnels of Close, taken out of the table (closed by the caller,
  // without mu_).
  std::vector<std::shared_ptr<SshTunnel>> TakeTunnelsLocked();

  base::Result<std::unique_ptr<terminalsession::Process>> Terminal(const base::Context& ctx, std::string_view id,
                                                                   int columns, int rows, bool container);

  base::Error Remove(const base::Context& ctx, std::string_view id, std::string_view confirmation, bool wipe);
  // Runs the removal script; what it removed.
  base::Result<std::vector<std::string>> Wipe(const base::Context& ctx, std::string_view id, const Request& request,
                                              const remotedeployment::SetupStatus& record);
  base::Error MarkRemoved(std::string_view id, std::vector<std::string> removed);
  // The launcher's side of forgetting: its files and memory.
  base::Error ForgetLocally(std::string_view id);

  // Applies change to the record, unless a worker runs or a newer launcher
  // set the server up.
  base::Error Pin(std::string_view id, const std::function<void(remotedeployment::SetupStatus&)>& change);
  // The release service's newest release of the record's channel for the
  // running release's architecture; an answer for another one is refused.
  base::Result<Release> Newest(const base::Context& ctx, const remotedeployment::SetupStatus& record);

  // Trusts key for endpoint (confirmed: replacing any other line; otherwise
  // as remembered, refused when another line is there) and makes every setup
  // record agree: a server saved at the endpoint that holds another key gets
  // this one. A confirmed key replaces the endpoint's line and the key server
  // id's record vouched with: every trust line and every record holding one
  // of them, whatever its endpoint, loses it, so those endpoints ask again.
  // The records are written first: a failed trust write leaves them holding
  // the key the user confirmed, or none. Called with mu_ held.
  base::Error TrustLocked(std::string_view id, const std::string& endpoint, const PublicKey& key, bool confirmed);
  // Takes a key a dial accepted, once the dial is over: only while the trust
  // rule still accepts it (a key replaced during the sign-in is refused with
  // the rule's error), remembering it when the record vouched for it, and
  // keeping it in the server's record (keep_in_record: even when the record
  // held none). A failure to write the record goes to *not_kept. Called with
  // mu_ held.
  base::Error AcceptLocked(std::string_view id, const std::string& endpoint, const PublicKey& key,
                           bool keep_in_record, base::Error* not_kept);
  // Drops the trust line of the endpoint a save edited away, unless another
  // saved server is still there. Called with mu_ held.
  void ForgetEditedAwayLocked(const SavedServers::Saved& saved);

  // Applies a save to the server's live record. Called with mu_ held. A
  // change of connection details takes the server's tunnel out, which the
  // caller closes once mu_ is released.
  [[nodiscard]] std::shared_ptr<SshTunnel> ApplySavedLocked(const SavedServers::Saved& saved);

  // The saved key of server id opened with its passphrase, without the lock,
  // for the checks made under it (WithOpened); none when opening it costs
  // nothing. The context's error when it ends first.
  base::Result<std::optional<OpenedKey>> OpenSavedKey(const base::Context& ctx, std::string_view id);

  // Before options_: its dial opens keys here.
  std::shared_ptr<KeyOpenings> keys_;
  mutable std::mutex mu_;
  const Options options_;
  HostTrust trust_;
  SavedServers saved_;                                             // guarded by mu_
  std::map<std::string, std::shared_ptr<Deployment>, std::less<>> deployments_;  // guarded by mu_
  bool closed_ = false;                                            // guarded by mu_
  std::map<std::string, ChangedKey, std::less<>> changed_;         // guarded by mu_
  SetupMap setups_;                                                // guarded by mu_
  std::map<std::string, SetupWorker, std::less<>> workers_;        // guarded by mu_
  int workers_running_ = 0;                                        // guarded by mu_; Close waits on it
  std::condition_variable workers_cv_;                             // signalled when workers_running_ drops
  std::set<std::string, std::less<>> removing_;                    // guarded by mu_
  std::map<std::string, std::shared_ptr<SshTunnel>, std::less<>> tunnels_;  // guarded by mu_
  std::map<std::string, base::CancelFunc, std::less<>> connecting_;         // guarded by mu_
  // The container terminals open on each server, whose ends end what they
  // started there (terminal.cc).
  std::map<std::string, std::shared_ptr<terminalsession::OpenTerminals>, std::less<>>
      container_terminals_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<CloudProviderServers>, std::less<>> cloud_providers_;  // guarded by mu_
};

}  // namespace wl::remotedeployment

template <>
struct wl::shell::Record<wl::remotedeployment::Result> {
  using R = remotedeployment::Result;
  static constexpr std::string_view kName = "InspectionResult";
  static constexpr auto kKeys =
      std::tuple(Key("hostKey", &R::host_key).OmitEmpty(), Key("inspection", &R::inspection).OmitEmpty());
};
