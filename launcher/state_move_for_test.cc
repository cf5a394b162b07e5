// A test-only program: the move of the launcher's state files from FROM to
// TO, killed with SIGKILL by itself at the NTH time it reaches step POINT,
// the way a user's kill -9 ends the launcher. The move's log lines go to
// standard output.
// Usage: state_move_for_test FROM TO POINT NTH
// Exit status 2 for a failed move, 3 when the point was never reached.
#include <csignal>
#include <cstdio>
#include <string>

#include "launcher/state_files.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FROM TO POINT NTH\n", argv[0]);
    return 2;
  }
  const std::string point = argv[3];
  const int nth = std::stoi(argv[4]);
  int seen = 0;
  wl::launcher::MoveStateOptions o{.from = argv[1], .to = argv[2], .log = [](std::string_view line) {
                                     std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
                                   }};
  o.at = [&](std::string_view step, std::string_view) {
    if (step == point && ++seen == nth) std::raise(SIGKILL);
  };
  if (wl::base::Error err = wl::launcher::MoveStateFiles(o)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }
  return 3;
}
