/*
 * Runs a cpp-httplib server on its own thread and passes requests to Dispatch, which picks a
 * handler by method and exact path. The mutex guards both the route table and the stop flag.
 * Handlers that wait sleep on the condition variable, which the destructor signals before it stops
 * the server and joins. Starting goes in a fixed order: bind, launch the thread, wait for the
 * accept loop. The bare sockets at the end serve clients that should get no answer or no
 * connection.
 */
#include "testing/support/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace wl::test {

base::Result<std::unique_ptr<Server>> Server::StartHttps(const TestCa& ca) {
  return StartHttps(ca.cert_file(), ca.key_file());
}

base::Result<std::unique_ptr<Server>> Server::StartHttps(const std::string& cert_file, const std::string& key_file,
                                                         int port) {
  auto server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  // The constructor does not report a bad certificate or key; is_valid() does.
  if (!server->is_valid()) return base::Fail("start https test server: certificate or key not accepted");
  return Start(std::move(server), "https", port);
}

base::Result<std::unique_ptr<Server>> Server::StartHttp() { return Start(std::make_unique<httplib::Server>(), "http"); }

base::Result<std::unique_ptr<Server>> Server::Start(std::unique_ptr<httplib::Server> server, std::string scheme,
                                                     int port) {
  ::signal(SIGPIPE, SIG_IGN);
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<Server> s(new Server());
  s->server_ = std::move(server);
  s->scheme_ = std::move(scheme);
  // The lambdas keep this raw pointer. It stays good when the unique_ptr is moved to the caller,
  // as the object itself does not move, and the destructor joins the thread before the members go.
  Server* self = s.get();
  auto dispatch = [self](const httplib::Request& req, httplib::Response& res) { self->Dispatch(req, res); };
  // One catch-all for each method, so cpp-httplib's own handler lists stay fixed while it runs and
  // later routes only touch routes_.
  s->server_->Get(".*", dispatch);
  s->server_->Post(".*", dispatch);
  s->server_->Put(".*", dispatch);
  s->server_->Patch(".*", dispatch);
  s->server_->Delete(".*", dispatch);
  s->server_->Options(".*", dispatch);
  // cpp-httplib's 5 s read limit also bounds the TLS handshake: a client that
  // loads the system's certificates on two busy cores under a sanitizer sent
  // its hello later than that and was cut off.
  s->server_->set_read_timeout(std::chrono::seconds(60));
  if (port > 0) {
    // A failed bind becomes -1, so both branches share the check below.
    s->port_ = s->server_->bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    s->port_ = s->server_->bind_to_any_port("127.0.0.1");
  }
  // The thread has not started yet, so destroying s on this return finds nothing to join.
  if (s->port_ <= 0) return base::Fail("start test server: bind 127.0.0.1 failed");
  s->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // The socket already listens, so clients may connect at once; but stop()
  // does nothing before the accept loop runs, and cpp-httplib gives no signal
  // for that, so wait for it here.
  while (!s->server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

Server::~Server() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under the lock: otherwise a handler that has just tested the flag, but does not sleep
    // yet, could miss the notification and wait forever.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  // Comes after the wake-up, because the join below needs running handlers to return.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void Server::Handle(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard<std::mutex> g(mu_);
  routes_[method + " " + path] = std::move(handler);
}

std::string Server::Url(std::string_view path, std::string_view host) const {
  return scheme_ + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void Server::Dispatch(const httplib::Request& req, httplib::Response& res) {
  // cpp-httplib gives HEAD requests to the Get handlers with the method still HEAD, while the
  // table has them under GET.
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  HttpHandler h;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = routes_.find(method + " " + req.path);
    // Copied so that it runs without the lock: handlers may take mu_ themselves, as NeverAnswer
    // does, or add routes, and a concurrent replacement cannot destroy the one running.
    if (it != routes_.end()) h = it->second;
  }
  if (!h) {
    res.status = 404;
    res.set_content("no route\n", "text/plain");
    return;
  }
  h(req, res);
}

bool Server::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns the flag's value, hence the negation: a pause that runs its full time gives
  // true.
  return !stopping_cv_.wait_for(lock, d, [this] { return stopping_; });
}

HttpHandler Server::NeverAnswer() {
  return [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_cv_.wait(lock, [this] { return stopping_; });
    // Reached only once the server is stopping.
    res.status = 503;
  };
}

HttpHandler Server::SlowBody(std::string chunk, int count, std::chrono::milliseconds pause) {
  return [this, chunk = std::move(chunk), count, pause](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, chunk, count, pause, sent = 0](size_t, httplib::DataSink& sink) mutable {
                                       // With count 2, the calls go pause and chunk, pause and
                                       // chunk, then done without a pause. A stop also ends the
                                       // body through done(), with fewer chunks.
                                       if (sent == count || !Pause(pause)) {
                                         sink.done();
                                         return true;
                                       }
                                       ++sent;
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  };
}

void Server::RedirectChain(int hops, const std::string& target) {
  // Routed whatever hops is. With hops 3 the loop adds /hop/2 and /hop/3, each pointing one lower.
  Handle("GET", "/hop/1", Redirect(target));
  for (int n = 2; n <= hops; ++n) Handle("GET", "/hop/" + std::to_string(n), Redirect("/hop/" + std::to_string(n - 1)));
}

HttpHandler Reply(int status, std::string content_type, std::string body) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  };
}

HttpHandler Redirect(std::string location, int status) {
  return [=](const httplib::Request&, httplib::Response& res) { res.set_redirect(location, status); };
}

base::Result<std::unique_ptr<SilentListener>> SilentListener::Start() {
  std::unique_ptr<SilentListener> l(new SilentListener());
  l->fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->fd_.IsOpen()) return base::Fail(base::SystemError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int fd = l->fd_.Get();
  // The port in addr is 0, which asks the system for a free one; getsockname then overwrites addr
  // with the port chosen.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::SystemError("listen on 127.0.0.1", errno));
  }
  l->port_ = ntohs(addr.sin_port);
  return l;
}

std::string SilentListener::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

base::Result<int> ClosedPort() {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) return base::Fail(base::SystemError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Without listen, the bound port accepts no connection. fd closes on return and gives the number
  // back.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::SystemError("bind 127.0.0.1", errno));
  }
  return ntohs(addr.sin_port);
}

}  // namespace wl::test
