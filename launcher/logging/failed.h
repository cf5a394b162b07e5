// The one log line of a failed bound call:
//   launcher: action="open" deployment="abc" rejected: <field errors>
// ending in " rejected: ", " cancelled: " or " failed: ". The service logs it
// and returns the error in the same expression:
//   return wl::logging::Failed(err, "open-terminal", "session", id);
// Safe from any thread: the line goes out in one standard-log call.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string_view>

#include "base/errors.h"

namespace wl::logging {

namespace detail {
base::Error failed(const base::Error& err, std::string_view action, std::span<const std::string_view> texts);
}

// Logs err (nothing when there is none) with the action and the key and value
// texts taken in pairs (a last text without a partner is ignored), and returns
// err unchanged.
template <class... Texts>
  requires(std::convertible_to<const Texts&, std::string_view> && ...)
base::Error Failed(const base::Error& err, std::string_view action, const Texts&... texts) {
  const std::array<std::string_view, sizeof...(Texts)> all{std::string_view(texts)...};
  return detail::failed(err, action, all);
}

}  // namespace wl::logging
