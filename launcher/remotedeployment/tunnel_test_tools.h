// A browser's side of the tunnel tests, against testdata/tunnel_service.py:
// connections to a tunnel's address, answers read whole and checked by
// their SHA-256.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace wl::remotedeployment::test {

// A connection to "127.0.0.1:port"; not open when it was refused.
base::Fd Browse(std::string_view address);
// Everything until the end of the stream; false on an error.
bool ReadToEnd(int fd, std::string* out);
std::string Sha256Hex(std::string_view bytes);

// Asks for n bytes ("down"), optionally ending its writing side right after
// the request, and checks the whole answer against its digest.
::testing::AssertionResult Down(std::string_view address, size_t n, bool half_close = false);
// The same on an open connection that sent its request already.
::testing::AssertionResult CheckDown(int fd, size_t n);
// Sends n random bytes ("up"), ends writing and checks the service's count.
::testing::AssertionResult Up(std::string_view address, size_t n);

// A link towards this computer slowed to bytes_per_second (0: not slowed),
// from a port of its own on 127.0.0.1 to target_port there: what the server
// sends waits in the link's queue, as behind a slow uplink, and the other
// way is not held. Each crossing has a queue and a rate of its own.
class SlowLink {
 public:
  SlowLink(size_t bytes_per_second, std::string target_port);
  ~SlowLink();
  std::string port() const { return port_; }
  // Waits until at least n bytes wait in one crossing; false after a long
  // while.
  bool AwaitQueued(size_t n);
  // From now on, not slowed.
  void Unslow();
  // Resets both TCP connections of every crossing, as a middlebox that lost
  // them does: each side gets a reset, and no end of its stream.
  void ResetBoth();

 private:
  struct Crossing;
  void Accept();
  static void Pass(int from, int to);
  void Take(Crossing& c, int from);
  void Give(Crossing& c, int to);

  std::atomic<size_t> rate_;
  const std::string target_;
  base::Fd listener_;
  std::string port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                           // guarded by mu_
  std::vector<std::unique_ptr<Crossing>> crossings_;  // guarded by mu_
  std::vector<base::Fd> sockets_;                   // guarded by mu_
  std::vector<std::thread> threads_;                // guarded by mu_
  std::thread accept_;
};

// The service on this machine's 127.0.0.1, any port; stopped when this
// goes.
class LocalService {
 public:
  LocalService();
  ~LocalService();
  std::string address() const { return "127.0.0.1:" + port_; }

 private:
  std::string port_;
  int pid_ = 0;
};

// The service's source, for a server to run.
std::string ServiceScript();

}  // namespace wl::remotedeployment::test
