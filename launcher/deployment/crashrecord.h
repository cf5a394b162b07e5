// The two records of the crash test: large enough that a write takes a while,
// so kills land in its middle.
#pragma once

#include <string>

#include "launcher/deployment/record.h"

namespace wl::deployment::testutil {

inline record CrashRecord(char c) {
  record r;
  r.Endpoint = std::string(1, c);
  r.ImageID = "sha256:" + std::string(64, c);
  r.Images.assign(2000, r.ImageID);
  return r;
}

}  // namespace wl::deployment::testutil
