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
#include "base/json_reader.h"

namespace wl::cloudprovider {

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr size_t kMaxReplyBytes = 4 << 20;
// What one paged listing may keep in all: far above any real account, and
// a bound on a server whose full pages never end.
inline constexpr size_t kMaxListingItems = 10000;
inline constexpr size_t kMaxListingBytes = 16 << 20;

// What differs between the providers.
struct Dialect {
  std::string reach;     // "reach Hetzner": prefix of transport failures
  std::string response;  // "read Hetzner's response": prefix of unreadable replies
  // The provider's refusal for a status outside 2xx (401 excepted), from the
  // reply body, which may not be JSON at all.
  std::function<base::Error(long status, std::string_view body)> refusal;
};

// One page of a listing: the reply and the size of its body.
struct Page {
  base::Json reply;
  size_t bytes = 0;
};

class Client {
 public:
  // The base address loses its trailing "/"s; paths start with "/".
  Client(std::string base, base::http::Client http, Dialect dialect);

  // Sends the request; the reply body, which must be a JSON object. body is
  // sent as compact JSON when it is not null.
  base::Result<base::Json> Do(const base::Context& ctx, std::string_view token, std::string_view method,
                              std::string_view path, const base::Json& body = nullptr) const;
  // The same without a reply target: the body is never looked at.
  base::Error Send(const base::Context& ctx, std::string_view token, std::string_view method, std::string_view path,
                   const base::Json& body = nullptr) const;
  // A GET whose reply is one page of a listing.
  base::Result<Page> GetPage(const base::Context& ctx, std::string_view token, std::string_view path) const;

  const Dialect& dialect() const { return dialect_; }

 private:
  base::Result<Page> Exchange(const base::Context& ctx, std::string_view token, std::string_view method,
                              std::string_view path, const base::Json& body, bool want_reply) const;

  std::string base_;
  base::http::Client http_;
  Dialect dialect_;
};

// Counts what a paged listing keeps, page by page.
class ListingBudget {
 public:
  // An error once the pages taken hold more than kMaxListingItems items or
  // kMaxListingBytes bytes of replies.
  base::Error Take(size_t items, size_t bytes);

 private:
  size_t items_ = 0;
  size_t bytes_ = 0;
};

// The reader of a reply: keys matched exactly, else without regard to case;
// null and absent members give the zero value; the first member of the wrong
// type fails the read as "member <key> is not <kind>".
base::JsonReader ReplyReader();

}  // namespace wl::cloudprovider
