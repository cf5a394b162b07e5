// libFuzzer target: the version parser and precedence on hostile texts. The
// input is split at its first NUL into two versions; whatever parses must
// obey the rule's own laws (length, channel, a total order).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/version.h"
#include "launcher/headlessreleases/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view a_text = input.substr(0, nul);
  std::string_view b_text = nul == std::string_view::npos ? a_text : input.substr(nul + 1);

  auto a = wl::base::ParseVersion(a_text);
  auto b = wl::base::ParseVersion(b_text);
  for (const auto* v : {&a, &b}) {
    if (!*v) continue;
    std::string c = (*v)->Channel();
    if (c != "stable" && c != "alpha" && c != "beta") std::abort();
    if (wl::base::CompareVersion(**v, **v) != 0) std::abort();
  }
  if (a && a_text.size() > 64) std::abort();
  if (a && b) {
    int ab = wl::base::CompareVersion(*a, *b);
    if (ab != -wl::base::CompareVersion(*b, *a) || ab < -1 || ab > 1) std::abort();
  }

  // The replacement rule never accepts an older candidate.
  wl::headlessreleases::Release candidate{std::string(a_text), "amd64", "r@x"};
  wl::headlessreleases::Release previous{std::string(b_text), "amd64", "r@x"};
  wl::base::Error e = candidate.CheckPrevious(previous);
  if (!e && !b_text.empty() && (!a || !b || wl::base::CompareVersion(*a, *b) < 0)) std::abort();
  return 0;
}
