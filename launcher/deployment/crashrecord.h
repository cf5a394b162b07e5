// The two records of the crash test: large enough that a write takes a while,
// so kills land in its middle.
#pragma once

#include <string>

#include "launcher/deployment/record.h"

namespace wl::deployment::testutil {

inline Record CrashRecord(char c) {
  Record r;
  r.endpoint = std::string(1, c);
  r.image_id = "sha256:" + std::string(64, c);
  r.images.assign(2000, r.image_id);
  return r;
}

}  // namespace wl::deployment::testutil
