/*
 * Defines the errors that callers compare against and the strict parser for provider ids. Each
 * error is a local static, built on the first call, so it's ready even when used during another
 * file's static initialization.
 */
#include "launcher/cloudprovider/api.h"

#include <charconv>

namespace wl::cloudprovider {

const base::Error& ErrTokenRefused() {
  static const base::Error e = base::New("the Cloud provider refused the API token");
  return e;
}

const base::Error& ErrTurnedDown() {
  static const base::Error e = base::New("the Cloud provider turned the request down");
  return e;
}

const base::Error& ErrServerGone() {
  static const base::Error e = base::New("the server no longer exists");
  return e;
}

const base::Error& ErrNoServer() {
  static const base::Error e = base::New("no server with this name");
  return e;
}

base::Result<int64_t> ParseID(std::string_view text) {
  int64_t v = 0;
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (ok) {
    // Only the range can still fail here: 9223372036854775808 is one too large, yet fits with a
    // minus.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    ok = ec == std::errc() && end == text.data() + text.size();
  }
  if (!ok) return base::Fail("not a decimal 64-bit integer");
  return v;
}

}  // namespace wl::cloudprovider
