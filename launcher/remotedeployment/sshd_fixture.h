// The loopback SSH server of scripts/testbed/sshd.sh, as the tests see it:
// its port, users, keys and log, and the script's controls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"

#include "launcher/remotedeployment/ssh_connection.h"

namespace wl::remotedeployment::test {

inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kPasswordUser = "wtl-pass";
inline constexpr std::string_view kSudoUser = "wtl-sudo";
inline constexpr std::string_view kNoPasswordSudoUser = "wtl-nopw";

// A failure to read the fixture fails the running test.
class Sshd {
 public:
  static std::string Port();
  static std::string ClientKey();
  static std::string Password(std::string_view user);
  // The host key hk_<name>.pub (ed, ed2, rsa).
  static PublicKey HostKey(std::string_view name);
  // The server's log, from its start.
  static std::string Log();
  // The log from offset on, once it holds needle (waits for the server to
  // write it, a few seconds at most).
  static std::string AwaitLog(size_t offset, std::string_view needle);
  // Runs sshd.sh with the arguments (restart ed2, pause, resume, drop).
  static void Control(std::string_view args);

  // A request for user: the key for root and wtl-nopw, the password for the
  // others.
  static Request RequestFor(std::string_view user);
};

// A loopback listener of the test's own, beside the server.
class Listener {
 public:
  Listener();
  ~Listener();
  std::string port() const { return std::to_string(port_); }
  // Accepts connections and hands each to serve, one after the other, until
  // the listener goes.
  void Serve(std::function<void(base::Fd)> serve);

 private:
  base::Fd fd_;
  int port_ = 0;
  std::thread thread_;
};

// A host-key callback that accepts the key and notes it.
HostKeyCallback AcceptAny(PublicKey* seen = nullptr);

}  // namespace wl::remotedeployment::test
