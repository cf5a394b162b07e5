// What both forms of the runner do with the bytes a program writes.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/log.h"

namespace wl::system::internal {

// The progress sink; dropped after its first failure.
struct Progress {
  base::Writer* w;
  void Send(std::string_view bytes) {
    if (!w) return;
    if (auto [n, err] = w->Write(bytes); err) w = nullptr;
  }
};

// Keeps bytes in *kept up to cap, setting *cut past it; progress gets them all.
inline void Keep(std::string* kept, size_t cap, bool* cut, Progress& progress, std::string_view bytes) {
  size_t room = cap - std::min(cap, kept->size());
  if (bytes.size() > room) *cut = true;
  kept->append(bytes.substr(0, room));
  progress.Send(bytes);
}

}  // namespace wl::system::internal
