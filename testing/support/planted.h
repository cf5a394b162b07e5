// What hostile code can put at a name the launcher opens: the data folder is
// mounted into the local container. For the tests of every open there.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace wl::test {

enum class Plant {
  kLinkToFile,      // a symbolic link to a file of the user's elsewhere
  kLinkToNowhere,   // a symbolic link to a name that does not exist
  kFifo,            // a FIFO nobody reads
  kFifoWithReader,  // a FIFO that the planter holds open for reading
  kFolder,          // a folder holding a file
  kOthersFile,      // a regular file of another user's
  kDevice,          // a character device node (the null device's numbers: opening it does nothing)
  kSocket,          // a listening Unix socket (not among AllPlants)
};

// Every kind, for a table of cases.
const std::vector<Plant>& AllPlants();
std::string_view PlantName(Plant kind);

// Whether kind was planted as described: another user's file needs root
// to give it away, and is a file of the user's otherwise; a device node
// needs root to make, and is a file of the user's otherwise.
bool PlantedAsDescribed(Plant kind);

// Puts kind at path (its folder must exist); the link kinds point at target.
// Holds what the kind needs held (the FIFO's reader) while it lives. A
// failure fails the running test.
class Planted {
 public:
  Planted(Plant kind, const std::string& path, const std::string& target);

 private:
  base::Fd reader_;
};

// The names in a folder that are opened while it lives (inotify's open
// events): a look by O_PATH is no open, a real open of anything is.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& folder);
  // The names opened so far, in order.
  std::vector<std::string> Opened();

 private:
  base::Fd fd_;
  std::vector<std::string> opened_;
};

// Runs call on a thread of its own. When it has not returned within limit
// (a FIFO at fifo holds it), the FIFO is opened from the other end and
// closed again, so that the call returns before this does, and the answer
// is false.
bool ReturnsWithoutWaiting(const std::function<void()>& call, const std::string& fifo,
                           std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace wl::test
