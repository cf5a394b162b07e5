// The browser tunnel of a connected server: a listener on this computer's
// loopback whose every browser connection is carried by a forwarding channel
// of the server's SSH connection to Wintrope on the server's loopback. The
// tunnel watches its connection with keep-alives, drops one that stops
// answering and dials a new one when the next browser connection needs it,
// so the browser's address lasts as long as the tunnel.
//
// Lock order: the tunnel's lock may be held while the manager's lock is
// taken (the reconnection's host-key check), never the reverse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/fd.h"
#include "launcher/remotedeployment/connection.h"

namespace wl::remotedeployment {

// Where Wintrope listens on a server.
inline constexpr std::string_view kTunnelTarget = "127.0.0.1:8787";

// A TCP listener on 127.0.0.1, port chosen by the system.
base::Result<base::Fd> ListenLoopback();

// Whether connection answered a keep-alive within limit; one that cannot send
// keep-alives counts as answering.
bool Answers(Connection& connection, std::chrono::milliseconds limit);

struct TunnelOptions {
  // Dials the server again (the trusted dial).
  std::function<base::Result<std::unique_ptr<Connection>>(const base::Context& ctx)> connect;
  // Logs one line (the caller adds its prefix and redaction).
  std::function<void(std::string_view line)> report;
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
  std::chrono::milliseconds reconnect_pause{std::chrono::seconds(10)};
  // Test seam: the server-side address of each channel.
  std::string target{kTunnelTarget};
};

class SshTunnel : public std::enable_shared_from_this<SshTunnel> {
 public:
  // Takes the listener (from ListenLoopback) and the first connection, which
  // must offer forwarding.
  static std::shared_ptr<SshTunnel> New(base::Fd listener, std::unique_ptr<Connection> connection,
                                        TunnelOptions options);
  ~SshTunnel();

  // Starts the accept task and the watch of the first connection.
  void Serve();
  // "127.0.0.1:port": the listener's address, fixed for the tunnel's life.
  std::string Address() const;
  // The current connection, none while between connections. It stays the
  // tunnel's: callers use it and never close it.
  std::shared_ptr<Connection> Current() const;
  // Drops connection when it is still the current one.
  void Drop(const Connection* connection);
  // Closes the listener, the connection and every browser connection, and
  // cuts a reconnection in flight. Twice is harmless.
  void Close();

 private:
  SshTunnel() = default;
};

}  // namespace wl::remotedeployment
