// The launcher's SSH client: dialling and signing in over a socket the
// launcher owns, and the one real Connection, on libssh.
//
// libssh lets one thread at a time use a session and its channels, while one
// connection here serves commands, forwarding channels, shells and the
// keep-alive at once. So every libssh call on a connection runs under the
// connection's one lock, and the session is non-blocking: no call ever waits
// inside libssh. One I/O thread per connection polls the socket (without the
// lock) and lets libssh read what came (with it); the callers wait, without
// the lock, on a condition that the I/O thread and every caller that read
// input signal: a channel's reader and writer on that channel's own, which
// only its data, its end or its window wakes (so a stalled reader holds up
// nothing but its own channel), the rest on a shared one. The I/O thread
// takes all the socket holds per wake (libssh reads 4 KiB a call), and hands
// a forwarding channel's bytes straight to the socket its copy names while
// that socket takes them, so that a browser's download needs no second
// thread per packet. A forwarding stream's writer only queues its bytes (a
// bounded amount) for the I/O thread, which hands them to libssh a packet
// per stream in turn, while the socket takes them: the writers neither
// encrypt nor send under the lock, and no stream waits behind another's
// bulk. Lock
// order: a stream's or shell's own state is guarded by the same lock; the
// keep-alive lock is taken before it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/remotedeployment/connection.h"
#include "launcher/remotedeployment/request.h"

namespace wl::remotedeployment {

// A public key: its type ("ssh-ed25519") and its wire encoding.
struct PublicKey {
  std::string type;
  std::string blob;

  // "type base64\n", the form in which keys are compared.
  std::string KeyLine() const;
  // "SHA256:" and the unpadded base64 of the blob's SHA-256.
  std::string Fingerprint() const;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// An authorized-key line ("type base64 [comment]", with or without a line
// feed) as a key; fails for anything else.
base::Result<PublicKey> ParseKeyLine(std::string_view line);

// Checks the key a server presents, during the handshake and before any
// credential is sent; an error ends the handshake.
using HostKeyCallback =
    std::function<base::Error(std::string_view hostname, std::string_view remote, const PublicKey& key)>;

// The host-key algorithms to offer: none (the client's choice) without an
// expected key; otherwise the expected key's type first.
std::vector<std::string> HostKeyAlgorithms(const std::optional<PublicKey>& expected);

class KeyOpenings;

struct DialOptions {
  // The limit of the TCP connection and the handshake together. Default 15 s.
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(15)};
  // The limit of one Run. Default kProbeLimit (10 s).
  std::chrono::milliseconds probe_limit{kProbeLimit};
  // Where a protected private key opens, so that the dial's context can end
  // the wait for its rounds. Default: none, the dial's own thread.
  KeyOpenings* keys = nullptr;
};

class SshConnection;

// Connects to the request's endpoint and signs in with its one method: the
// private key (opened by Signer of ssh_keys.h) for method "key", the
// password otherwise.
base::Result<std::unique_ptr<SshConnection>> DialSsh(const base::Context& ctx, const Request& request,
                                                     const HostKeyCallback& host_key_callback,
                                                     const std::optional<PublicKey>& expected_key,
                                                     const DialOptions& options = {});

namespace internal {
class Core;
}

// Thread-safe; see the header comment. Closing it (or its destruction) ends
// every channel opened on it.
class SshConnection final : public Connection,
                            public KeepAliver,
                            public ForwardingConnection,
                            public ShellConnection {
 public:
  SshConnection(std::shared_ptr<internal::Core> core, std::chrono::milliseconds probe_limit);
  ~SshConnection() override;

  base::Error Close() override;
  base::Result<std::string> Run(const base::Context& ctx, std::string_view command,
                                std::string_view standard_input) override;
  base::Result<std::string> RunLasting(const base::Context& ctx, std::string_view command,
                                       std::string_view standard_input) override;
  base::Error KeepAlive(bool* replied = nullptr) override;
  base::Result<std::unique_ptr<Stream>> DialContext(const base::Context& ctx, std::string_view network,
                                                    std::string_view address) override;
  void Share() override;
  base::Result<std::unique_ptr<terminalsession::Process>> Shell(const base::Context& ctx, std::string_view command,
                                                                int columns, int rows, bool echo) override;

 private:
  // *cut_connection: the end of ctx cut the connection.
  base::Result<std::string> RunWithin(const base::Context& ctx, std::string_view command,
                                      std::string_view standard_input, bool* cut_connection);

  std::shared_ptr<internal::Core> core_;
  std::chrono::milliseconds probe_limit_;
  std::mutex keep_alive_mu_;  // one keep-alive request at a time
  // The connection carries the browser tunnel's channels, or was lent by
  // it: a command's end of context must not cut it.
  std::atomic<bool> shared_ = false;
};

}  // namespace wl::remotedeployment
