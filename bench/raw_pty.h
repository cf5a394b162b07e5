// The raw pty read loop that the terminal benchmarks hold the launcher
// against: a program on a pty of its own (forkpty, 80 by 24), and this
// process's CPU time.
#pragma once

#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace wl::bench {

// Starts argv[0] (found on PATH) with argv on a new pty; the master, or -1.
inline int StartOnPty(char* const* argv, pid_t* pid) {
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  int master = -1;
  *pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (*pid < 0) return -1;
  if (*pid == 0) {
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  return master;
}

inline double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace wl::bench
