// RemoteServerService: remote deployment as the interface calls it. Each
// method makes one call into the Manager, an SSH-key function or the
// terminal registry and returns the result unchanged; RefreshDetails and
// Open combine two. A failure is logged once, by the one failure line that
// names the server (its id alone: never an argument or a result, since
// requests, drafts and keys carry secrets).
//
// Holds no state that changes after the window runs and takes no lock: its
// fields are set before the shell serves calls, then only read. Exclusion
// and cancellation are the manager's and the registry's. Safe for
// concurrent calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "launcher/terminalsession/sessions.h"
#include "shell/record.h"
#include "shell/service.h"

namespace wl::remotedeployment::bridge {

// Shows an address in the system browser.
using Opener = std::function<base::Error(const std::string&)>;

// The keys of a server's terminals in the registry: the key and the id.
inline constexpr char kTerminalKey[] = "remote:";
inline constexpr char kHostTerminalKey[] = "remote-host:";

class Service {
 public:
  // manager and terminals outlive the service. browser_url: the address of
  // an interface served to an outside browser; the launcher leaves it empty.
  Service(Manager& manager, Opener open_url, std::string browser_url, terminalsession::Sessions& terminals);

  // The saved servers, the adding flow and the connection form.
  std::vector<Server> Servers() const;
  std::string Adding() const;
  base::Error StartAdding(const std::string& source) const;
  base::Error StopAdding() const;
  SavedConnection Draft() const;
  base::Error SaveDraft(const SavedConnection& draft) const;
  // server: "" for a new one. The id it is saved under.
  base::Result<std::string> Register(const std::string& server, const Request& request) const;

  // Identity and prerequisites. fingerprint: "" for none.
  base::Result<remotedeployment::Result> Inspect(const base::Context& ctx, const std::string& server,
                                                 const std::string& fingerprint) const;
  base::Error TrustHostKey(const std::string& server, const std::string& fingerprint) const;
  void Cancel(const std::string& server) const;

  // Sign-in keys.
  base::Result<KeyPair> GenerateSshKey(const KeyRequest& request) const;
  base::Result<SshKey> DescribeSshKey(const std::string& private_key) const;
  base::Result<std::string> SaveSshKey(const std::string& server) const;

  // Setup.
  base::Error StartSetup(const std::string& server) const;
  remotedeployment::SetupStatus SetupStatus(const std::string& server) const;
  // The status untouched while a setup job or a connection is in charge of
  // the server; otherwise an inspection, then the status read again.
  base::Result<remotedeployment::SetupStatus> RefreshDetails(const base::Context& ctx,
                                                             const std::string& server) const;
  std::string SupportReport(const std::string& server) const;
  // None when the server is not saved.
  std::optional<std::vector<std::string>> NeededSecrets(const std::string& server) const;
  base::Error ProvideSecrets(const std::string& server, const Secrets& secrets) const;

  // Connecting and opening.
  base::Error Connect(const base::Context& ctx, const std::string& server) const;
  void Disconnect(const std::string& server) const;
  // Opens the address of the server's tunnel in the browser; "" on success.
  base::Result<std::string> Open(const base::Context& ctx, const std::string& server) const;

  // The session id of the server's container shell, or of its login shell:
  // the live session of the key, or one opened now.
  base::Result<std::string> OpenTerminal(const base::Context& ctx, const std::string& server, int columns,
                                         int rows) const;
  base::Result<std::string> OpenHostTerminal(const base::Context& ctx, const std::string& server, int columns,
                                             int rows) const;

  // Channels, updates and repair.
  base::Error SwitchChannel(const std::string& server, const std::string& channel) const;
  base::Result<remotedeployment::Update> CheckForUpdates(const base::Context& ctx, const std::string& server) const;
  base::Error Update(const base::Context& ctx, const std::string& server) const;
  base::Error Revert(const std::string& server) const;
  base::Error Repair(const std::string& server) const;

  // Removal. confirmation: the address as the user typed it.
  base::Error Remove(const base::Context& ctx, const std::string& server, const std::string& confirmation) const;
  base::Error RemoveWithoutWiping(const base::Context& ctx, const std::string& server,
                                  const std::string& confirmation) const;
  base::Error Forget(const std::string& server) const;

  const std::string& browser_url() const { return browser_url_; }

  // The bound form, named "RemoteServerService".
  shell::Service Bind() const;

 private:
  // The failure line: err with the action and, for a non-empty server id,
  // deployment=<id>; err comes back unchanged.
  static base::Error Failed(const base::Error& err, std::string_view action, const std::string& server);
  base::Result<std::string> OpenSession(const base::Context& ctx, const std::string& server, int columns, int rows,
                                        bool container) const;

  Manager& manager_;
  const Opener open_url_;
  const std::string browser_url_;
  terminalsession::Sessions& terminals_;
};

}  // namespace wl::remotedeployment::bridge

// The SSH-key records as the page sees them (their JSON is ssh_keys.cc's).
template <>
struct wl::shell::Record<wl::remotedeployment::KeyRequest> {
  using K = remotedeployment::KeyRequest;
  static constexpr std::string_view kName = "KeyRequest";
  static constexpr auto kKeys =
      std::tuple(Key("passphrase", &K::passphrase), Key("confirmPassphrase", &K::confirm_passphrase));
};

template <>
struct wl::shell::Record<wl::remotedeployment::KeyPair> {
  using K = remotedeployment::KeyPair;
  static constexpr std::string_view kName = "KeyPair";
  static constexpr auto kKeys = std::tuple(Key("privateKey", &K::private_key), Key("publicKey", &K::public_key));
};

template <>
struct wl::shell::Record<wl::remotedeployment::SshKey> {
  using K = remotedeployment::SshKey;
  static constexpr std::string_view kName = "SSHKey";
  static constexpr auto kKeys = std::tuple(Key("algorithm", &K::algorithm), Key("fingerprint", &K::fingerprint),
                                           Key("protected", &K::is_protected));
};
