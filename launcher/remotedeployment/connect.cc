/*
 * Opens, lends and closes the SSH tunnels through which a browser reaches a remote server. Connect
 * checks the saved state under mu_, dials without the lock and hands the connection to
 * KeepConnection, which registers a tunnel in tunnels_. OpenConnection and BrowserURL then look it
 * up there, and Disconnect takes it out. Since dialing, waiting and closing happen outside mu_,
 * state seen before them is checked again afterwards.
 */
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/diagnostics.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {
namespace {

// How long a connect may take from its dial to its tunnel.
constexpr std::chrono::seconds kConnectLimit{30};

}  // namespace

// Copying the shared_ptr under mu_ keeps the tunnel alive while the probe runs without the lock. A
// null result covers no tunnel, no current connection, a dead one and a busy one.
std::shared_ptr<Connection> Manager::OpenConnection(std::string_view id) {
  std::shared_ptr<SshTunnel> tunnel;
  {
    std::lock_guard lock(mu_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return nullptr;
    tunnel = it->second;
  }
  std::shared_ptr<Connection> connection = tunnel->Current();
  if (!connection) return nullptr;
  bool replied = false;
  if (!Answers(connection, options_.keep_alive_reply, &replied)) {
    // The probe ran without a lock, so the tunnel may hold another connection by now; the pointer
    // says which one failed.
    tunnel->Drop(connection.get());
    return nullptr;
  }
  // The server is there, but its answer queued behind the browsers' data,
  // and so would every command of the borrower: it dials its own.
  if (!replied) return nullptr;
  if (auto* forwarding = dynamic_cast<ForwardingConnection*>(connection.get())) forwarding->Share();
  return connection;
}

// Takes ownership of the connection: on each false return it has been closed, handed to a tunnel
// that is closed, or was null. True means that the tunnel is registered and serving.
bool Manager::KeepConnection(const base::Context& ctx, std::string_view id, std::unique_ptr<Connection> connection,
                             const Request& request) {
  if (!connection) return false;
  auto* forwarding = dynamic_cast<ForwardingConnection*>(connection.get());
  if (forwarding == nullptr) {
    (void)connection->Close();
    return false;
  }
  forwarding->Share();
  base::Result<base::Fd> listener = ListenLoopback();
  if (!listener) {
    options_.logger(fmt::format("launcher: remote deployment={} could not open its tunnel: {}", base::Quote(id),
                                listener.error().Text()));
    (void)connection->Close();
    return false;
  }
  const std::string key(id);
  // The callbacks run after this call has returned, so they copy the key and the request instead
  // of holding the string_view. They hold a bare this, so the manager must outlive its tunnels.
  TunnelOptions tunnel_options{
      .connect =
          [this, key, request](const base::Context& dial_ctx) {
            base::Result<std::unique_ptr<Connection>> dialed = TrustedConnection(dial_ctx, key, request);
            if (dialed && *dialed) {
              if (auto* shared = dynamic_cast<ForwardingConnection*>(dialed->get())) shared->Share();
            }
            return dialed;
          },
      .report =
          [logger = options_.logger, key, request](std::string_view line) {
            logger(RedactDiagnostic(fmt::format("launcher: remote deployment={} tunnel {}", base::Quote(key), line),
                                    request));
          },
      .keep_alive = options_.keep_alive,
      .reconnect_pause = options_.reconnect_pause,
  };
  // An empty option keeps the default target of TunnelOptions.
  if (!options_.tunnel_target.empty()) tunnel_options.target = options_.tunnel_target;
  std::shared_ptr<SshTunnel> tunnel =
      SshTunnel::New(std::move(*listener), std::move(connection), std::move(tunnel_options));
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    // Disconnect cancels under mu_ and looks for a tunnel under a later lock. So either the cancel
    // is seen here, or the tunnel is already in the map when Disconnect looks. Of two tunnels for
    // one id, the first registered stays.
    if (!closed_ && !ctx.Done() && !tunnels_.contains(id)) {
      tunnels_.emplace(key, tunnel);
      kept = true;
    }
  }
  if (!kept) {
    tunnel->Close();
    return false;
  }
  tunnel->Serve();
  return true;
}

bool Manager::HasTunnelLocked(std::string_view id) const { return tunnels_.contains(id); }

// Empties the map under the caller's lock and hands over the tunnels, so that they can be closed
// once the lock is released.
std::vector<std::shared_ptr<SshTunnel>> Manager::TakeTunnelsLocked() {
  std::vector<std::shared_ptr<SshTunnel>> taken;
  for (auto& [id, tunnel] : tunnels_) taken.push_back(std::move(tunnel));
  tunnels_.clear();
  return taken;
}

// No error does not mean an open tunnel: the call also succeeds when a worker, a tunnel or another
// connect already exists, or when it only starts a worker.
base::Error Manager::Connect(const base::Context& ctx, std::string_view id) {
  const std::string key(id);
  base::Result<std::optional<OpenedKey>> opened = OpenSavedKey(ctx, id);
  if (!opened) return opened.error();
  const KeyOpener open_key = WithOpened(std::move(*opened));
  Request request;
  std::optional<base::ScopedContext> limit;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::New("launcher is stopping");
    if (workers_.contains(id) || HasTunnelLocked(id) || connecting_.contains(id)) return {};
    if (removing_.contains(id)) return formerrors::FormWide("Wintrope is being removed from this server.");
    const SavedConnection* saved = saved_.Find(id);
    if (saved == nullptr) return formerrors::FormWide("Enter your server's connection details again.");
    base::Result<Request> valid = Validate(saved->request, open_key);
    // Both checks are evaluated before either is returned. Past this point valid holds a request,
    // which the dereferences below rely on.
    if (base::Error err = Together({SignInReady(*saved, open_key), valid ? base::Error() : valid.error()})) {
      return err;
    }
    remotedeployment::SetupStatus record;
    if (auto it = setups_.find(id); it != setups_.end()) record = it->second;
    // Either a trust line for the endpoint or a host key in the setup record is enough; only a
    // server with neither is refused.
    if (!trust_.Line(*CanonicalEndpoint(*valid)) && record.host_key.empty()) {
      return formerrors::FormWide(
          fmt::format("Check your server under Change sign-in to confirm its identity at {}.", Endpoint(*valid)));
    }
    if (record.state == kStateRunning || record.state == kStateReconnecting) {
      StartWorkerLocked(id, false);
      return {};
    }
    // A failed setup passes only if the record says installed: failed with installed true goes on
    // to dial, failed with installed false is refused.
    if (record.state != kStateReady && !(record.state == kStateFailed && record.installed)) {
      return formerrors::FormWide("Check your connection or retry setup from the server screen.");
    }
    // The secrets held in memory, as every dial of this server uses them.
    request = saved->request;
    // A deployment's request replaces the saved one. The lock order is mu_, then the deployment's
    // mu; taking them the other way round elsewhere could deadlock.
    if (auto it = deployments_.find(id); it != deployments_.end()) {
      std::lock_guard record_lock(it->second->mu);
      request = it->second->request;
    }
    if (base::Result<Request> dial = DialRequest(request)) request = std::move(*dial);
    limit.emplace(base::WithTimeout(ctx, kConnectLimit));
    // Entered under the same lock as the check for a running connect, so two calls cannot both
    // start dialing. Disconnect uses this canceller to end the dial.
    connecting_.insert_or_assign(key, limit->Canceller());
  }
  // On every way out: the limit ends and the entry goes.
  struct Leave {
    Manager* m;
    const std::string& key;
    std::optional<base::ScopedContext>& limit;
    // Takes mu_, so no return below may happen with that lock held.
    ~Leave() {
      limit->Cancel();
      std::lock_guard lock(m->mu_);
      m->connecting_.erase(key);
    }
  } leave{this, key, limit};
  const base::Context& dial_ctx = limit->ctx();

  base::Result<std::unique_ptr<Connection>> dialed = TrustedConnection(dial_ctx, id, request);
  if (!dialed) return ConnectionFailed(id, dialed.error(), request);
  if (!*dialed) return base::New("SSH dial gave no connection");
  std::unique_ptr<Connection> connection = std::move(*dialed);

  // The mark is noted for the interface; none of its failures stops the
  // connect, and a newer launcher's mark does not either.
  base::Result<RootRunner> root = RootRun(dial_ctx, *connection, request.sudo_password);
  if (!root) {
    // Each step runs only if the one before it worked, so at most one of these three lines is
    // logged.
    options_.logger(fmt::format("launcher: remote deployment={} could not run commands as root: {}", base::Quote(id),
                                RedactDiagnostic(root.error().Text(), request)));
  } else if (base::Result<std::string> version = RecordedLauncher(*root); !version) {
    options_.logger(fmt::format("launcher: remote deployment={} could not read its Launcher version: {}",
                                base::Quote(id), RedactDiagnostic(version.error().Text(), request)));
  } else if (base::Error err = NoteLauncher(id, *version)) {
    options_.logger(fmt::format("launcher: remote deployment={} could not save its Launcher version: {}",
                                base::Quote(id), err.Text()));
  }

  // Passing dial_ctx makes a Disconnect or the end of the 30 seconds count until the tunnel is
  // registered.
  if (!KeepConnection(dial_ctx, id, std::move(connection), request)) {
    return base::New("SSH connection does not support opening Wintrope");
  }
  return {};
}

// Stops whatever could still register a tunnel before taking the tunnel out, hence the second
// lock.
void Manager::Disconnect(std::string_view id) {
  base::CancelFunc cancel_worker;
  std::shared_future<void> worker_done;
  {
    std::lock_guard lock(mu_);
    if (auto it = workers_.find(id); it != workers_.end()) {
      // Copied out so that the wait happens without mu_; a worker that needs the lock to finish
      // could otherwise never end.
      cancel_worker = it->second.cancel;
      worker_done = it->second.done;
    }
    // The connect removes its own entry when it returns.
    if (auto it = connecting_.find(id); it != connecting_.end() && it->second) it->second();
  }
  if (cancel_worker) {
    cancel_worker();
    worker_done.wait();
  }
  std::shared_ptr<SshTunnel> tunnel;
  {
    std::lock_guard lock(mu_);
    if (auto it = tunnels_.find(id); it != tunnels_.end()) {
      tunnel = std::move(it->second);
      tunnels_.erase(it);
    }
  }
  if (tunnel) tunnel->Close();
}

// A registered tunnel decides first, whatever the setup state. Without one, a missing setup record
// gets the same answer as an unfinished setup.
base::Result<std::string> Manager::BrowserURL(const base::Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = tunnels_.find(id); it != tunnels_.end()) return "http://" + it->second->Address();
  auto record = setups_.find(id);
  if (record != setups_.end() && record->second.state == kStateReady) {
    return base::Fail(formerrors::FormWide("Connect to your server in Launcher to open Wintrope."));
  }
  return base::Fail(formerrors::FormWide("Wintrope setup hasn’t finished on your server yet."));
}

}  // namespace wl::remotedeployment
