// Ending what a container terminal started. `docker exec` starts the shell
// under the engine, not under the client that asked for it: when the client
// ends (the terminal closed, or its SSH session ended), the shell and
// whatever it started keep running in the container. So each terminal
// carries a random marker in its environment, and closing it runs a second,
// short exec that ends the processes inside the container that carry the
// marker, and those of their sessions. Closing the last terminal a launcher
// has open in a container ends every marked process, whatever its marker: a
// launcher that was killed left its terminals' shells running, and nothing
// else would ever end them.
//
// Locks: OpenTerminals' own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace wl::terminalsession {

// The environment variable whose value marks one terminal's processes.
inline constexpr std::string_view kTerminalMarker = "WINTROPE_TERMINAL_ID";

// The bash script, run inside the container with the marker's entry as $1
// ("NAME=value", or "NAME=" for every value), that ends the marked
// processes. The entry is an argument, never a part of the script's text.
std::string_view EndTerminalScript();

// The script's argument for marker, or for every marker without one.
std::string EndTerminalEntry(const std::optional<std::string>& marker);

// The markers of the terminals that a launcher has open in one container.
// The end of the last one ends every marker's processes, so a terminal that
// opens meanwhile waits until that end is over: it would end the new one too.
// Thread-safe.
class OpenTerminals {
 public:
  // Records marker as open, once no end of every marker is under way.
  void Add(const std::string& marker);
  // Forgets marker, of a terminal that did not start.
  void Discard(const std::string& marker);
  // Forgets marker, of a terminal that closes. True when no other terminal
  // is open: the caller then ends every marker's processes and calls
  // EndedAll when that is over.
  bool Remove(const std::string& marker);
  void EndedAll();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> open_;  // guarded by mu_
  bool ending_all_ = false;     // guarded by mu_
};

}  // namespace wl::terminalsession
