// The remote deployment manager: the one object through which the launcher
// handles servers over SSH. It owns the sign-in file and the host-trust file
// and the live state of every saved server: one live record per server and
// the notes of host keys that changed.
//
// Thread-safe: every method may run at the same time as any other.
// Locks, in the order in which they are taken:
//   1. mu_, the manager's lock: guards every field but options_. It is held
//      across the writes of the state files, never across SSH traffic, a dial
//      or a wait.
//   2. A live record's mu: guards its request, pending key and cancel
//      function. Taken after mu_ or alone; mu_ is never taken while it is
//      held.
//   3. HostTrust's own lock, taken inside either (it holds no other).
// The host-key check of a dial runs inside the SSH handshake, with no lock
// held, and takes mu_ only for a moment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/folders.h"
#include "launcher/remotedeployment/auth_file.h"
#include "launcher/remotedeployment/channels.h"
#include "launcher/remotedeployment/connection.h"
#include "launcher/remotedeployment/host_trust.h"
#include "launcher/remotedeployment/request.h"
#include "launcher/remotedeployment/saved_servers.h"
#include "launcher/remotedeployment/secrets.h"
#include "launcher/remotedeployment/ssh_connection.h"

namespace wl::remotedeployment {

// Connects to a server and signs in, checking the presented host key with
// the callback before any credential is sent.
using Dial = std::function<base::Result<std::unique_ptr<Connection>>(
    const base::Context& ctx, const Request& request, const HostKeyCallback& host_key_callback,
    const std::optional<PublicKey>& expected_key)>;

// Writes one line to the launcher log.
using Logger = std::function<void(std::string_view line)>;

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
};

// The key a server presented instead of the one trusted for its endpoint.
struct ChangedKey {
  std::string endpoint;
  PublicKey key;
};

class Manager {
 public:
  // In this order: the paths are checked (the sign-in file's first), the
  // host-trust file is read, dial and logger get their defaults, the sign-in
  // file is read, the key folder gets its default ("find the SSH folder:
  // ..."), and the secrets found in the sign-in file are purged ("remove
  // saved server secrets: ..."). Every saved server gets its live record.
  static base::Result<std::unique_ptr<Manager>> New(Options options);

  // Cancels the server's inspection in progress, if any.
  void Cancel(std::string_view id);
  // Cancels every inspection in progress; from now on TrustedDial, through
  // which connecting, removal and setup reach a server, is refused with
  // "launcher is stopping". The other operations keep answering from memory.
  void Close();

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

  // Writes the server's sign-in key into the key folder and gives its path.
  base::Result<std::string> SaveSshKey(std::string_view id) const;

  // Host-key trust. The key the server is expected to present, so that the
  // dial offers its type first; none when nothing is trusted.
  std::optional<PublicKey> ExpectedKey(std::string_view id, const std::string& endpoint) const;
  // With a key, notes it as the server's changed key; without, clears it.
  void NoteChanged(std::string_view id, const std::string& endpoint, const std::optional<PublicKey>& key);
  std::optional<ChangedKey> Changed(std::string_view id) const;
  // Trusts the server's changed key when fingerprint is still its
  // fingerprint; otherwise "Connect again to check your server’s identity.".
  base::Error TrustHostKey(std::string_view id, std::string_view fingerprint);
  // Dials a saved server, accepting only the key trusted for its endpoint:
  // a different key is refused inside the handshake and noted as changed.
  base::Result<std::unique_ptr<Connection>> TrustedDial(const base::Context& ctx, std::string_view id);

  // The launcher's mark on a server. The mark last read from the server,
  // kept for this run; empty when none was read or there was none.
  void NoteLauncher(std::string_view id, std::string version);
  std::string ManagedBy(std::string_view id) const;
  bool NewerLauncher(std::string_view version) const;
  // Reads the mark through a root runner over connection and notes it. The
  // result is the message of a blocked "Launcher" check when a newer
  // launcher set the server up, none otherwise; a mark that cannot be read
  // skips the check. Fails when the root runner cannot be made.
  base::Result<std::optional<std::string>> CheckLauncher(const base::Context& ctx, std::string_view id,
                                                         Connection& connection, std::string_view sudo_password);

 private:
  // One saved server's live state.
  struct Deployment {
    std::mutex mu;
    Request request;                 // guarded by mu, with the secrets held in memory
    std::optional<PublicKey> pending;  // guarded by mu: the key shown, awaiting confirmation
    base::CancelFunc cancel;         // guarded by mu: the inspection in progress
  };

  Manager(Options options, TrustMap trusted, SavedServers saved);

  // Applies a save to the server's live record. Called with mu_ held.
  void ApplySavedLocked(const SavedServers::Saved& saved);

  mutable std::mutex mu_;
  const Options options_;
  HostTrust trust_;
  SavedServers saved_;                                             // guarded by mu_
  std::map<std::string, std::shared_ptr<Deployment>, std::less<>> deployments_;  // guarded by mu_
  bool closed_ = false;                                            // guarded by mu_
  std::map<std::string, ChangedKey, std::less<>> changed_;         // guarded by mu_
  std::map<std::string, std::string, std::less<>> managed_by_;     // guarded by mu_
};

}  // namespace wl::remotedeployment
