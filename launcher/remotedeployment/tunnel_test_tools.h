// A browser's side of the tunnel tests, against testdata/tunnel_service.py:
// connections to a tunnel's address, answers read whole and checked by
// their SHA-256.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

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
