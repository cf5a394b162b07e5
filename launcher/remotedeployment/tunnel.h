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
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/task_pool.h"
#include "launcher/remotedeployment/connection.h"

namespace wl::remotedeployment {

// Where Wintrope listens on a server.
inline constexpr std::string_view kTunnelTarget = "127.0.0.1:8787";

// A TCP listener on 127.0.0.1, port chosen by the system.
base::Result<base::Fd> ListenLoopback();

// Whether connection answered a keep-alive, or sent anything else, within
// limit; one that cannot send keep-alives counts as answering. The
// keep-alive runs in a short task of its own that keeps the connection
// alive and may outlive the wait. With replied: whether the answer itself
// came (see KeepAliver).
bool Answers(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds limit,
             bool* replied = nullptr);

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
  // Closes the listener and the connection, resets every browser
  // connection, cuts a reconnection in flight, and waits until the tunnel's
  // tasks (accept, watches, copies) have ended, which closing makes quick (a
  // second at most for a browser that reads nothing). Twice is harmless.
  // Once it returns, the reconnect function is never called again. Never
  // called from a task of the tunnel.
  void Close();

 private:
  SshTunnel(base::Fd listener, std::unique_ptr<Connection> connection, TunnelOptions options);

  // The accept task, one task per browser connection, and the server side
  // of one browser connection (the tunnel's lock held across a reconnection,
  // not while the channel opens, so that browser connections open theirs
  // side by side).
  void ServeLoop();
  void Forward(int browser);
  base::Result<std::unique_ptr<Stream>> Remote(const base::Context& ctx);
  // Records a failure to reach the server; one report per run of failures.
  // Called with mu_ held.
  void FailedLocked(const base::Error& err);
  // The keep-alive watch of one connection.
  void Watch(std::shared_ptr<Connection> connection);
  bool Holds(const Connection* connection) const;
  // Starts the watch of connection, on a task of its own.
  void StartWatch(std::shared_ptr<Connection> connection);
  void Forget(int browser);
  // Runs fn as a task of the tunnel, which Close waits for.
  bool StartTask(std::function<void()> fn);

  mutable std::mutex mu_;
  base::Fd listener_;  // fixed
  std::string address_;  // fixed
  const TunnelOptions options_;
  // Ends when Close begins: the watches, the copies and a reconnection in
  // flight end on it.
  const std::unique_ptr<base::ScopedContext> life_;
  std::shared_ptr<Connection> connection_;              // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
  std::optional<base::Clock::time_point> last_failure_;  // guarded by mu_
  base::Error last_error_;                              // guarded by mu_
  std::set<int> sockets_;                               // guarded by mu_: open browser connections
  std::condition_variable forgotten_;                   // a browser connection left sockets_
  bool failing_ = false;                                // guarded by mu_
  // The tasks' threads, which Close joins; each browser connection takes two
  // tasks, on threads that the connections before it left.
  base::TaskPool tasks_;
};

}  // namespace wl::remotedeployment
