/*
 * Sends one authenticated JSON request and sorts its outcome into a reply, a refused token, the
 * provider's refusal, or a transport or reading failure worded by the dialect. The public calls
 * all go through Exchange and differ in whether they want the reply and what they keep of it. The
 * client's members stay unchanged after construction; a listing's running totals live in a
 * separate budget that the caller feeds page by page.
 */
#include "launcher/cloudprovider/request.h"

#include <fmt/format.h>

#include "launcher/cloudprovider/api.h"

namespace wl::cloudprovider {

Client::Client(std::string base, base::http::Client http, Dialect dialect)
    : base_(std::move(base)), http_(std::move(http)), dialect_(std::move(dialect)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  // Both limits replace whatever the passed HTTP client was set to.
  http_.max_body_bytes = kMaxReplyBytes;
  http_.timeout = kRequestTimeout;
}

base::Error Client::Send(const base::Context& ctx, std::string_view token, std::string_view method,
                         std::string_view path, const base::Json& body) const {
  auto r = Exchange(ctx, token, method, path, body, false);
  return r ? base::Error() : r.error();
}

base::Result<base::Json> Client::Do(const base::Context& ctx, std::string_view token, std::string_view method,
                                    std::string_view path, const base::Json& body) const {
  auto r = Exchange(ctx, token, method, path, body, true);
  if (!r) return base::Fail(r.error());
  return std::move(r->reply);
}

base::Result<Page> Client::GetPage(const base::Context& ctx, std::string_view token, std::string_view path) const {
  return Exchange(ctx, token, "GET", path, nullptr, true);
}

base::Result<Page> Client::Exchange(const base::Context& parent, std::string_view token, std::string_view method,
                                    std::string_view path, const base::Json& body, bool want_reply) const {
  // A token with a line break inside would add header lines of its own.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return base::Fail("invalid API token: it holds a control character");
  }
  base::http::Request req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.headers.Add("Authorization", "Bearer " + std::string(token));
  if (!body.is_null()) {
    req.headers.Add("Content-Type", "application/json");
    req.body = base::Dump(body);  // nlohmann's object keeps its keys in byte order
  }
  // The deadline is derived from the caller's context, so a caller with less than 30 s left still
  // ends the request earlier.
  base::ScopedContext limited = base::WithTimeout(parent, kRequestTimeout);
  auto resp = http_.Do(limited.ctx(), req);
  if (!resp) {
    // A body that broke off means the provider was reached, so only failures before that carry the
    // reach prefix.
    if (base::As<base::http::BodyReadError>(resp.error()))
      return base::Fail(base::Wrap(resp.error(), dialect_.response));
    return base::Fail(base::Wrap(resp.error(), dialect_.reach));
  }
  // Tested before the range check, which would otherwise hand 401 to the dialect's refusal.
  if (resp->status == 401) return base::Fail(ErrTokenRefused());
  if (resp->status < 200 || resp->status > 299) return base::Fail(dialect_.refusal(resp->status, resp->body));
  // Leaves before the size and JSON checks, so a 2xx answer with an empty or non-JSON body still
  // counts as success.
  if (!want_reply) return Page{};
  // Checked before parsing, since a cut-off body would otherwise be reported as malformed JSON
  // instead of too large.
  if (resp->body_truncated)
    return base::Fail(fmt::format("{}: the reply is larger than {} bytes", dialect_.response, kMaxReplyBytes));
  auto parsed = base::Parse(resp->body);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), dialect_.response));
  // Every reply read is an object; "[]" read as an empty one would give
  // zero ids.
  if (!parsed->is_object()) return base::Fail(dialect_.response + ": the reply is not a JSON object");
  return Page{std::move(*parsed), resp->body.size()};
}

base::Error ListingBudget::Take(size_t items, size_t bytes) {
  items_ += items;
  bytes_ += bytes;
  // The limits are inclusive: 10000 items pass and the next one fails.
  if (items_ > kMaxListingItems) {
    return base::New(fmt::format("the listing holds more than {} items", kMaxListingItems));
  }
  if (bytes_ > kMaxListingBytes) {
    return base::New(fmt::format("the listing is larger than {} MiB", kMaxListingBytes >> 20));
  }
  return base::Error();
}

namespace {

std::string ReplyWording(const base::JsonMismatch& m) {
  // An absent member and an explicit null are both worded as missing, not as a wrong type.
  if (m.found == base::Json::value_t::null) return fmt::format("member {} is missing", m.path);
  std::string_view want = m.wanted == base::JsonKind::kBool ? "true or false" : base::JsonKindName(m.wanted);
  return fmt::format("member {} is not {}", m.path, want);
}

}  // namespace

base::JsonReader ReplyReader() { return base::JsonReader(ReplyWording); }

}  // namespace wl::cloudprovider
