// Loopback servers for tests of HTTP clients: cpp-httplib on 127.0.0.1 and a
// free port, over HTTPS with a TestCa's certificate or over plain HTTP.
//
// A test routes a method and an exact path to a handler, at any time, also
// while the server runs; anything else is answered 404. The same server is
// reachable as https://127.0.0.1:<port> and https://localhost:<port>, two
// origins for redirect tests. Handlers run on the server's threads.
//
// Starting a server ignores SIGPIPE in the process (as the launcher does):
// cpp-httplib writes to sockets that a client may have closed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors.h"
#include "base/fd.h"
#include "testing/support/test_ca.h"

namespace wl::test {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> StartHttps(const TestCa& ca);
  // Serves the certificate and key given (PEM files) instead, on port when
  // it is not 0 (a test whose clients have the address built in).
  static base::Result<std::unique_ptr<Server>> StartHttps(const std::string& cert_file, const std::string& key_file,
                                                         int port = 0);
  static base::Result<std::unique_ptr<Server>> StartHttp();
  // Releases handlers that wait (NeverAnswer, SlowBody), then stops and joins.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes method ("GET", "POST", ...) and path (without query) to handler,
  // replacing an earlier route. HEAD requests take the GET route.
  void Handle(std::string method, std::string path, HttpHandler handler);

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by path; host "localhost" names the
  // same server as another origin.
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Holds the request without answering until the server stops.
  HttpHandler NeverAnswer();
  // Answers 200 with a chunked body: chunk, count times, a pause before each.
  // A pause ends early when the server stops.
  HttpHandler SlowBody(std::string chunk, int count, std::chrono::milliseconds pause);

  // Routes GET /hop/1 to /hop/<hops>: /hop/n redirects to /hop/<n-1> and
  // /hop/1 to target, so /hop/n reaches target after n redirects.
  void RedirectChain(int hops, const std::string& target);

 private:
  Server() = default;
  static base::Result<std::unique_ptr<Server>> Start(std::unique_ptr<httplib::Server> server, std::string scheme,
                                                     int port = 0);
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  // Waits up to d; false when the server is stopping.
  bool Pause(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, HttpHandler> routes_;  // "METHOD /path"
};

// Answers with status, Content-Type and body.
HttpHandler Reply(int status, std::string content_type, std::string body);
// Answers with a redirect to location (absolute or relative).
HttpHandler Redirect(std::string location, int status = 302);

// A TCP socket listening on 127.0.0.1 that never accepts: connections
// complete in the kernel and then hear nothing, not even a TLS handshake.
class SilentListener {
 public:
  static base::Result<std::unique_ptr<SilentListener>> Start();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path) const;

 private:
  SilentListener() = default;
  base::Fd fd_;
  int port_ = 0;
};

// A loopback port that nothing listens on (taken from the system, then let
// go): a connection to it is refused.
base::Result<int> ClosedPort();

}  // namespace wl::test

// The former name, for the tests that have not moved to wl::test yet.
namespace wl {
namespace httptest = test;
}  // namespace wl
