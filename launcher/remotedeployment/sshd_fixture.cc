/*
 * Gives tests access to the state a loopback SSH server keeps in files under WL_SSHD_STATE, and
 * builds sign-in requests from it. Nothing is cached: each call reads its file again, so a value
 * reflects the server at that moment. A failed read is recorded as a test failure and yields an
 * empty value, and the caller runs on. Listener is independent of those files and accepts
 * connections on a thread of its own.
 */
#include "launcher/remotedeployment/sshd_fixture.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/inotify.h>

#include "base/fd.h"

#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "system/process/process.h"

namespace wl::remotedeployment::test {
namespace {

std::string Read(std::string_view name) {
  base::Result<std::string> r = base::ReadFile(std::string(WL_SSHD_STATE) + "/" + std::string(name));
  if (!r) ADD_FAILURE() << "the loopback sshd is not set up: " << r.error().Text();
  return r ? *r : std::string();
}

}  // namespace

std::string Sshd::Port() { return std::string(base::TrimSpace(Read("port"))); }
std::string Sshd::ClientKey() { return Read("keys/client"); }
std::string Sshd::Log() { return Read("log"); }

// The watch is armed before the first read, so a write that lands between reading the log and
// polling leaves an event queued and is not missed.
std::string Sshd::AwaitLog(size_t offset, std::string_view needle) {
  const std::string path = std::string(WL_SSHD_STATE) + "/log";
  base::Fd watch(inotify_init1(IN_CLOEXEC));
  inotify_add_watch(watch.Get(), path.c_str(), IN_MODIFY);
  const base::Clock::time_point until = base::Clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::string log = Log();
    // With offset 480 and a log of 500 bytes the tail is the last 20; a log no longer than offset
    // gives an empty tail, where substr past the end would throw.
    std::string tail = log.size() > offset ? log.substr(offset) : std::string();
    if (tail.find(needle) != std::string::npos) return tail;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "the sshd log never said " << needle << "; it has:\n" << tail;
      return tail;
    }
    pollfd p{watch.Get(), POLLIN, 0};
    // Queued events are drained, or the next poll would return at once and the loop would spin.
    if (poll(&p, 1, static_cast<int>(left)) > 0) {
      char events[4096];
      (void)!read(watch.Get(), events, sizeof events);
    }
  }
}

std::string Sshd::Password(std::string_view user) {
  std::istringstream lines(Read("passwords"));
  std::string line;
  while (std::getline(lines, line)) {
    // The space keeps a name from matching a longer one that starts with it. For "wtl-sudo abc"
    // the password starts at index 9.
    if (line.starts_with(std::string(user) + " ")) return line.substr(user.size() + 1);
  }
  ADD_FAILURE() << "no password for " << user;
  return {};
}

PublicKey Sshd::HostKey(std::string_view name) {
  base::Result<PublicKey> key = ParseKeyLine(Read(fmt::format("hk_{}.pub", name)));
  if (!key) ADD_FAILURE() << key.error().Text();
  return key ? *key : PublicKey{};
}

// Arguments split on whitespace, so none can contain a space. A failed assertion leaves only this
// function; the caller continues.
void Sshd::Control(std::string_view args) {
  std::vector<std::string> argv;
  std::istringstream words{std::string(args)};
  for (std::string w; words >> w;) argv.push_back(w);
  base::Result<system::ProcessResult> r =
      system::RunProcess(base::Context::Background(), {.program = WL_SSHD_SCRIPT, .args = argv});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(r->error) << "sshd.sh " << args << ": " << r->error.Text() << "\n" << r->stderr_bytes;
}

Request Sshd::RequestFor(std::string_view user) {
  Request r{.address = "127.0.0.1", .port = Port(), .user = std::string(user)};
  if (user == kRoot || user == kNoPasswordSudoUser) {
    r.method = "key";
    r.private_key = ClientKey();
  } else {
    r.method = "password";
    r.password = Password(user);
  }
  return r;
}

Listener::Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  // The port stays zero, so the kernel picks a free one, which getsockname then reports.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd_.Get(), 8), 0);
  socklen_t len = sizeof a;
  getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

// The shutdown makes a blocked accept4 fail, which ends the thread; the join also waits for a
// serve call still running.
Listener::~Listener() {
  ::shutdown(fd_.Get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

// Call at most once: assigning over a running thread terminates the program.
void Listener::Serve(std::function<void(base::Fd)> serve) {
  thread_ = std::thread([this, serve] {
    for (;;) {
      int c = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      serve(base::Fd(c));
    }
  });
}

// A non-null seen must outlive the callback. The empty error means the key is accepted.
HostKeyCallback AcceptAny(PublicKey* seen) {
  return [seen](std::string_view, std::string_view, const PublicKey& key) {
    if (seen != nullptr) *seen = key;
    return base::Error();
  };
}

}  // namespace wl::remotedeployment::test
