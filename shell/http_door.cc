/*
 * Carries the bridge's protocol over HTTP on 127.0.0.1. Listen makes the secret, binds the port
 * and builds the expected Host and Origin from it; Serve then blocks, with the accept loop on a
 * second thread, until Stop is called or the loop ends. A request that passes the checks is handed
 * to the bridge, and its server thread sleeps on a Pending until the bridge or Stop fills it. mu_
 * guards stopped_ and the set of Pendings, each of which has its own lock. A stopped door stays
 * stopped.
 */
#include "shell/http_door.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include <optional>
#include <thread>

#include "base/encoding.h"

namespace wl::shell {

// The first response put here wins and later ones are dropped. It is shared because the bridge's
// callback may still come after the request's thread has gone.
struct HttpDoor::Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Response> response;
};

namespace {

void Send(const Response& from, httplib::Response& to) {
  to.status = from.status;
  for (const auto& [k, v] : from.headers) to.set_header(k, v);
  if (!from.content_type.empty()) {
    to.set_content(from.body, from.content_type.c_str());
  } else {
    to.body = from.body;
  }
}

Response Refusal(int status, std::string_view why) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(why) + "\n";
  AddStandardHeaders(r, true);
  return r;
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must be equal before it
  // runs.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

HttpDoor::HttpDoor(HttpDoorOptions options) : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {}

HttpDoor::~HttpDoor() = default;

base::Result<std::unique_ptr<HttpDoor>> HttpDoor::Listen(HttpDoorOptions options) {
  if (!options.assets) options.assets = &EmbeddedAssets();
  std::unique_ptr<HttpDoor> door(new HttpDoor(std::move(options)));
  auto token = base::RandomBase32(52);  // 260 bits
  if (!token) return std::unexpected(base::Wrap(token.error(), "make the door's secret"));
  door->token_ = std::move(*token);

  size_t threads = door->options_.threads;
  door->server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // These must be set before the bind below, which creates the socket. FD_CLOEXEC keeps programs
  // started by the application from inheriting the port.
  door->server_->set_socket_options([](int sock) {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  door->server_->set_payload_max_length(8 << 20);
  int port = door->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected(base::New("bind the test door on 127.0.0.1"));
  door->port_ = port;
  door->host_ = "127.0.0.1:" + std::to_string(port);
  door->origin_ = "http://" + door->host_;
  return door;
}

std::string HttpDoor::url() const { return origin_ + "/"; }

base::Error HttpDoor::Serve(App& app) {
  {
    std::lock_guard lock(mu_);
    // A Stop that came before Serve still counts, and is no error.
    if (stopped_) return {};
  }
  Bridge bridge(app, *options_.assets, options_.bridge);
  // The checks come first, before the library reads a body.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Every answer goes out as it is: the library would otherwise compress
    // each one at brotli's slowest setting, seconds for the bundle. The
    // request is the library's own, not a constant.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (req.get_header_value("Host") != host_) {
      Send(Refusal(421, "wrong host"), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "OPTIONS") {
      Send(Refusal(405, "no cross-origin requests"), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A browser opens the page with neither Origin nor the secret, so files need only the right
    // Host.
    if (Bridge::IsProtocolPath(req.path)) {
      if (!req.has_header("Origin") || req.get_header_value("Origin") != origin_) {
        Send(Refusal(403, "wrong origin"), res);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!SameSecret(req.get_header_value(std::string(kSecretHeader).c_str()), token_)) {
        Send(Refusal(403, "wrong secret"), res);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto handle = [this, &bridge](const httplib::Request& req, httplib::Response& res) {
    Request request;
    request.method = req.method;
    request.path = req.path;
    // The bridge wants the query as raw text, so it is cut from the full target: "/events?after=5"
    // gives "after=5".
    size_t q = req.target.find('?');
    if (q != std::string::npos) request.query = req.target.substr(q + 1);
    request.call_id = req.get_header_value(std::string(kCallIdHeader).c_str());
    request.body = req.body;

    auto pending = std::make_shared<Pending>();
    {
      // The check and the insert share one lock. A request is thus either refused here or in the
      // set that Stop copies; it cannot slip between them and wait for its call to finish.
      std::lock_guard lock(mu_);
      if (stopped_) {
        Send(Refusal(503, "stopping"), res);
        return;
      }
      pending_.insert(pending);
    }
    bridge.Handle(std::move(request), [pending](Response r) {
      std::lock_guard lock(pending->mu);
      if (!pending->response) pending->response = std::move(r);
      pending->cv.notify_all();
    });
    Response answer;
    {
      std::unique_lock lock(pending->mu);
      pending->cv.wait(lock, [&] { return pending->response.has_value(); });
      // The optional still holds a value after the move, so a late second response is dropped as
      // well.
      answer = std::move(*pending->response);
    }
    {
      std::lock_guard lock(mu_);
      pending_.erase(pending);
    }
    Send(answer, res);
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);

  // The server's own stop is lost when it comes before the accept loop has
  // begun, so the stop is repeated until the loop has ended.
  bool ok = false;
  bool ended = false;
  std::thread loop([&] {
    bool r = server_->listen_after_bind();
    std::lock_guard lock(mu_);
    ok = r;
    ended = true;
    changed_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_ || ended; });
    while (!ended) {
      // The loop's thread takes mu_ to set ended, and requests take it to leave pending_; holding
      // it during stop() would keep them from finishing.
      lock.unlock();
      server_->stop();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return ended; });
    }
  }
  loop.join();
  std::lock_guard lock(mu_);
  // Once a stop was asked for, the way the loop ended no longer matters.
  if (!ok && !stopped_) return base::New("serve the test door");
  return {};
}

void HttpDoor::Stop() {
  std::set<std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Working on a copy means mu_ is never held together with a Pending's lock, and the shared
    // pointers keep each entry alive if its request finishes meanwhile.
    pending = pending_;
    changed_.notify_all();
  }
  for (const auto& p : pending) {
    std::lock_guard lock(p->mu);
    if (!p->response) p->response = Refusal(503, "stopping");
    p->cv.notify_all();
  }
}

}  // namespace wl::shell
