// The processor this program was built for, in Docker's and the release
// services' words.
#pragma once

#include <string_view>

namespace wl::base {

// "amd64", "arm64"; "unknown" for any other.
constexpr std::string_view BuildArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace wl::base
