// The peer of the terminal page benchmark (terminal_page_bench.mjs): the raw
// pty read loop. It runs a program on a pty of its own (forkpty), types a
// command that prints a marker line until it has come (the shell is ready),
// then types the measured command and reads the pty in 64 KiB reads until the
// end marker line has come. It prints one JSON line: the milliseconds from the
// command's Enter to the end marker, this process's CPU milliseconds in that
// time, and the count and SHA-256 of the bytes between the begin and the end
// marker lines.
//
//   terminal_raw_loop READY-COMMAND READY-MARKER COMMAND BEGIN END PROGRAM [ARG...]
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/raw_pty.h"

namespace {

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

enum class Got { kFound, kEnded, kQuiet };

// Reads into out until it holds want; kQuiet when nothing came for quiet_ms
// (never when it is -1).
Got ReadUntil(int fd, std::string& out, const std::string& want, int quiet_ms = -1) {
  std::vector<char> chunk(64 << 10);
  for (size_t searched = 0;;) {
    // The marker may straddle two reads: the search starts just before what
    // the last read added.
    size_t look = searched > want.size() ? searched - want.size() : 0;
    if (out.find(want, look) != std::string::npos) return Got::kFound;
    searched = out.size();
    if (quiet_ms >= 0) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, quiet_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return Got::kQuiet;
    }
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Got::kEnded;
    out.append(chunk.data(), static_cast<size_t>(n));
  }
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s READY-COMMAND READY-MARKER COMMAND BEGIN END PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const std::string ready_command = argv[1], ready = argv[2], command = argv[3];
  const std::string begin = std::string(argv[4]) + "\r\n", end = std::string("\r\n") + argv[5] + "\r\n";
  pid_t pid = 0;
  int master = wl::bench::StartOnPty(argv + 6, &pid);
  if (master < 0) {
    std::perror("forkpty");
    return 1;
  }
  // A shell may drop what is typed before its line editor has started: the
  // ready command is typed again until the shell answers it.
  std::string out;
  for (Got got = Got::kQuiet; got != Got::kFound;) {
    if (got == Got::kEnded || !WriteAll(master, ready_command + "\r")) {
      std::fprintf(stderr, "the shell never said %s:\n%s\n", ready.c_str(), out.c_str());
      return 1;
    }
    got = ReadUntil(master, out, ready + "\r\n", 2000);
  }
  out.clear();
  out.reserve(64 << 20);
  double cpu0 = wl::bench::CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  bool whole = WriteAll(master, command + "\r") && ReadUntil(master, out, end) == Got::kFound;
  auto t1 = std::chrono::steady_clock::now();
  double cpu = wl::bench::CpuSeconds() - cpu0;
  (void)WriteAll(master, "exit\r");
  ::close(master);
  ::kill(pid, SIGHUP);
  int status = 0;
  ::waitpid(pid, &status, 0);
  size_t first = out.find(begin);
  size_t last = out.rfind(end);
  if (!whole || first == std::string::npos || last == std::string::npos || last < first + begin.size()) {
    std::fprintf(stderr, "the output did not hold the markers (%zu bytes)\n", out.size());
    return 1;
  }
  std::string_view between(out.data() + first + begin.size(), last - first - begin.size() + 2);
  std::printf("{\"ms\":%.3f,\"cpu_ms\":%.3f,\"bytes\":%zu,\"sha256\":\"%s\"}\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu * 1000, between.size(),
              Sha256Hex(between).c_str());
  return 0;
}
