#include "launcher/remotedeployment/tunnel_test_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "system/process/process.h"

namespace wl::remotedeployment::test {

base::Fd Browse(std::string_view address) {
  size_t colon = address.rfind(':');
  int port = 0;
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return base::Fd();
  return fd;
}

bool ReadToEnd(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

namespace {

std::string RandomBytes(size_t n) {
  std::mt19937_64 random(std::random_device{}());
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = random();
    for (size_t j = 0; j < 8 && i + j < n; ++j) bytes[i + j] = static_cast<char>(v >> (8 * j));
  }
  return bytes;
}

}  // namespace

::testing::AssertionResult CheckDown(int fd, size_t n) {
  std::string answer;
  if (!ReadToEnd(fd, &answer)) return ::testing::AssertionFailure() << "reading failed: " << strerror(errno);
  size_t line = answer.find('\n');
  if (line == std::string::npos) return ::testing::AssertionFailure() << "no answer (" << answer.size() << " bytes)";
  std::string_view body = std::string_view(answer).substr(line + 1);
  if (body.size() != n) return ::testing::AssertionFailure() << body.size() << " bytes of " << n;
  if (Sha256Hex(body) != answer.substr(0, line)) return ::testing::AssertionFailure() << "the bytes differ";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Down(std::string_view address, size_t n, bool half_close) {
  base::Fd fd = Browse(address);
  if (!fd.IsOpen()) return ::testing::AssertionFailure() << "refused: " << address;
  if (base::SendAll(fd.Get(), fmt::format("down {}\n", n)) != 0) {
    return ::testing::AssertionFailure() << "sending failed";
  }
  if (half_close) shutdown(fd.Get(), SHUT_WR);
  return CheckDown(fd.Get(), n);
}

::testing::AssertionResult Up(std::string_view address, size_t n) {
  base::Fd fd = Browse(address);
  if (!fd.IsOpen()) return ::testing::AssertionFailure() << "refused: " << address;
  std::string bytes = RandomBytes(n);
  if (base::SendAll(fd.Get(), "up\n") != 0 || base::SendAll(fd.Get(), bytes) != 0) {
    return ::testing::AssertionFailure() << "sending failed";
  }
  shutdown(fd.Get(), SHUT_WR);
  std::string answer;
  if (!ReadToEnd(fd.Get(), &answer)) return ::testing::AssertionFailure() << "reading failed";
  std::string want = fmt::format("{} {}\n", Sha256Hex(bytes), n);
  if (answer != want) return ::testing::AssertionFailure() << "answer " << answer << " wanted " << want;
  return ::testing::AssertionSuccess();
}

std::string ServiceScript() {
  base::Result<std::string> text = base::ReadFile(WL_TUNNEL_SERVICE);
  if (!text) ADD_FAILURE() << text.error().Text();
  return text ? *text : std::string();
}

LocalService::LocalService() {
  base::Result<system::ProcessResult> r = system::RunProcess(
      base::Context::Background(), {.program = "python3", .args = {WL_TUNNEL_SERVICE, "0", std::to_string(getpid())}});
  if (!r || r->error) {
    ADD_FAILURE() << "the tunnel service did not start";
    return;
  }
  std::istringstream words(r->stdout_bytes);
  words >> port_ >> pid_;
}

LocalService::~LocalService() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

}  // namespace wl::remotedeployment::test
