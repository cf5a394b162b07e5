// The demo stack's release service: serves a folder of signed manifests and
// release notes over HTTPS on 127.0.0.1 until SIGINT or SIGTERM. Test-only.
//
//   release_service --dir DIR --cert FILE --key FILE [--port N]
//
// --cert and --key are the server's PEM certificate and key (a certificate for
// 127.0.0.1, from a CA that the launcher is given as its CA file). Port 0, the
// default, takes a free port. Once listening it prints one line,
// "release service: listening on https://127.0.0.1:PORT".
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "testing/releaseservice/folder.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "release_service: %s\nusage: release_service --dir DIR --cert FILE --key FILE [--port N]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, cert, key;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage("every option takes a value");
    std::string value = argv[++i];
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--cert") {
      cert = value;
    } else if (arg == "--key") {
      key = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || p < 0 || p > 65535) return Usage("--port takes a number from 0 to 65535");
      port = static_cast<int>(p);
    } else {
      return Usage("unknown option");
    }
  }
  if (dir.empty() || cert.empty() || key.empty()) return Usage("--dir, --cert and --key are required");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  // Block the stop signals before any thread starts, so only the waiter below
  // takes them; a client that hangs up must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "release_service: certificate or key not accepted\n");
    return 1;
  }
  server.set_pre_routing_handler([&dir](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      return httplib::Server::HandlerResponse::Handled;
    }
    wl::releaseservice::Answer a = wl::releaseservice::ServeFolder(dir, req.path);
    res.status = a.status;
    res.set_content(a.body, a.content_type);
    return httplib::Server::HandlerResponse::Handled;
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "release_service: cannot listen on 127.0.0.1\n");
    return 1;
  }

  std::thread waiter([&server, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
  });
  std::printf("release service: listening on https://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  bool ok = server.listen_after_bind();
  // listen_after_bind returns only after stop(), or on a failure: wake the
  // waiter in the second case.
  if (!ok) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return ok ? 0 : 1;
}
