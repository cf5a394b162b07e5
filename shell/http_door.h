// The test door: the bridge's protocol on a loopback HTTP port, so that a
// browser driven by tests reaches the real application. The product opens no
// port; only the test host uses this.
//
// It binds 127.0.0.1 on a port the system picks. Every request must name
// that exact host and port in Host (a page on another name that resolves to
// 127.0.0.1 is refused); protocol requests must also carry the exact Origin
// of the door's page and the per-run secret in X-Wintrope-Bridge. It never
// answers a CORS preflight, so a page of another origin cannot send the
// secret header at all.
//
// Thread-safe: Stop may come from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/errors.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/bridge.h"

namespace httplib {
class Server;
}

namespace wl::shell {

inline constexpr std::string_view kSecretHeader = "X-Wintrope-Bridge";

struct HttpDoorOptions {
  // The files served. Default: EmbeddedAssets().
  const Assets* assets = nullptr;
  // Request threads; each call, long poll or file holds one while it runs.
  // Default: 64, since the library's default pool of a few threads would be
  // taken up by long polls.
  size_t threads = 64;
  BridgeOptions bridge;
};

class HttpDoor final : public Frontend {
 public:
  // Binds the port and makes the secret.
  static base::Result<std::unique_ptr<HttpDoor>> Listen(HttpDoorOptions options);
  ~HttpDoor() override;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const;
  // The per-run secret, to be sent in X-Wintrope-Bridge.
  const std::string& token() const { return token_; }

  base::Error Serve(App& app) override;
  void Stop() override;

 private:
  struct Pending;
  explicit HttpDoor(HttpDoorOptions options);

  HttpDoorOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::string token_;
  std::string host_;
  std::string origin_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
  // Requests waiting for a call; Stop answers them at once, so that the
  // server's threads end before the application ends its calls.
  std::set<std::shared_ptr<Pending>> pending_;
};

// Whether two secrets are equal, in time that does not depend on where they
// differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace wl::shell
