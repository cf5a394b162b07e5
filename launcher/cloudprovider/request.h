// The request both provider clients send, and the reading of their replies.
//
// One request: a 30 s deadline covering the reply body too, a Bearer token,
// a compact JSON body with keys in byte order, a 4 MiB reply cap, HTTP 401 as
// ErrTokenRefused and every other status outside 2xx as the provider's own
// refusal. Nothing is logged or retried. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/json.h"

namespace wl::cloudprovider {

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr size_t kMaxReplyBytes = 4 << 20;

// What differs between the providers.
struct Dialect {
  std::string reach;     // "reach Hetzner": prefix of transport failures
  std::string response;  // "read Hetzner's response": prefix of unreadable replies
  // The provider's refusal for a status outside 2xx (401 excepted), from the
  // reply body, which may not be JSON at all.
  std::function<base::Error(long status, std::string_view body)> refusal;
};

class Client {
 public:
  // The base address loses its trailing "/"s; paths start with "/".
  Client(std::string base, base::http::Client http, Dialect dialect);

  // Sends the request; the parsed reply body when want_reply is set, else
  // null. body is sent as compact JSON when it is not null.
  base::Result<base::Json> Do(const base::Context& ctx, std::string_view token, std::string_view method,
                              std::string_view path, const base::Json& body = nullptr,
                              bool want_reply = true) const;
  // The same without a reply target: the body is never looked at.
  base::Error Send(const base::Context& ctx, std::string_view token, std::string_view method, std::string_view path,
                   const base::Json& body = nullptr) const;

  const Dialect& dialect() const { return dialect_; }

 private:
  std::string base_;
  base::http::Client http_;
  Dialect dialect_;
};

// "%"-escapes everything but unreserved characters: one path segment or one
// query component.
std::string Escape(std::string_view s);

// Reads typed members out of a reply the way a lenient decoder would: keys
// matched exactly, else without regard to case; null and absent members give
// the zero value; a member of the wrong type is a failure, of which the first
// is kept. Integers must be JSON integers within a signed 64-bit range.
class Reader {
 public:
  std::string String(const base::Json& obj, std::string_view key);
  int64_t Int(const base::Json& obj, std::string_view key);
  double Number(const base::Json& obj, std::string_view key);
  bool Bool(const base::Json& obj, std::string_view key);
  // An empty object or array when absent or null.
  const base::Json& Object(const base::Json& obj, std::string_view key);
  const base::Json& Array(const base::Json& obj, std::string_view key);
  // The member as it is, or nullptr when absent or null.
  const base::Json* Find(const base::Json& obj, std::string_view key);

  // The first failure, or no error.
  base::Error err() const { return err_; }

 private:
  const base::Json* Typed(const base::Json& obj, std::string_view key, bool ok(const base::Json&), const char* want);
  base::Error err_;
};

}  // namespace wl::cloudprovider
