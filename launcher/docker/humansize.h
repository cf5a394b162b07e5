// Docker's human-readable sizes ("1.98MB", "0B", "12 kB"), read back as bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors.h"

namespace wl::docker {

// The number runs up to the last digit or "."; the rest, trimmed and
// upper-cased, is a decimal unit: B, KB, MB, GB, TB or PB. The result is
// rounded half away from zero. Errors: "unreadable size %q", "unknown size
// unit in %q".
base::Result<int64_t> ParseHumanSize(std::string_view text);

}  // namespace wl::docker
