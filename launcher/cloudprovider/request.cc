#include "launcher/cloudprovider/request.h"

#include <fmt/format.h>

#include <limits>

#include "launcher/cloudprovider/api.h"

namespace wl::cloudprovider {

Client::Client(std::string base, base::http::Client http, Dialect dialect)
    : base_(std::move(base)), http_(std::move(http)), dialect_(std::move(dialect)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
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
  auto [ctx, cancel] = base::WithTimeout(parent, kRequestTimeout);
  auto resp = http_.Do(ctx, req);
  cancel();
  if (!resp) {
    if (base::As<base::http::BodyReadError>(resp.error()))
      return base::Fail(base::Wrap(resp.error(), dialect_.response));
    return base::Fail(base::Wrap(resp.error(), dialect_.reach));
  }
  if (resp->status == 401) return base::Fail(ErrTokenRefused());
  if (resp->status < 200 || resp->status > 299) return base::Fail(dialect_.refusal(resp->status, resp->body));
  if (!want_reply) return Page{};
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
  if (items_ > kMaxListingItems) {
    return base::New(fmt::format("the listing holds more than {} items", kMaxListingItems));
  }
  if (bytes_ > kMaxListingBytes) {
    return base::New(fmt::format("the listing is larger than {} MiB", kMaxListingBytes >> 20));
  }
  return base::Error();
}

std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const base::Json* Reader::Find(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const base::Json* v = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    v = &*it;
  } else {
    v = base::FindKeyCaseInsensitive(obj, key);
  }
  return v && !v->is_null() ? v : nullptr;
}

const base::Json* Reader::Typed(const base::Json& obj, std::string_view key, bool ok(const base::Json&),
                                const char* want) {
  const base::Json* v = Find(obj, key);
  if (v && !ok(*v)) {
    if (!err_) err_ = base::New(fmt::format("member {} is not {}", key, want));
    return nullptr;
  }
  return v;
}

std::string Reader::String(const base::Json& obj, std::string_view key) {
  auto* v = Typed(obj, key, [](const base::Json& j) { return j.is_string(); }, "a text");
  return v ? v->get<std::string>() : std::string();
}

int64_t Reader::Int(const base::Json& obj, std::string_view key) {
  auto* v = Typed(
      obj, key,
      [](const base::Json& j) {
        return j.is_number_integer() &&
               (!j.is_number_unsigned() ||
                j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
      },
      "a 64-bit integer");
  return v ? v->get<int64_t>() : 0;
}

int64_t Reader::RequiredInt(const base::Json& obj, std::string_view key) {
  if (!Find(obj, key)) {
    if (!err_) err_ = base::New(fmt::format("member {} is missing", key));
    return 0;
  }
  return Int(obj, key);
}

double Reader::Number(const base::Json& obj, std::string_view key) {
  auto* v = Typed(obj, key, [](const base::Json& j) { return j.is_number(); }, "a number");
  return v ? v->get<double>() : 0;
}

bool Reader::Bool(const base::Json& obj, std::string_view key) {
  auto* v = Typed(obj, key, [](const base::Json& j) { return j.is_boolean(); }, "true or false");
  return v ? v->get<bool>() : false;
}

const base::Json& Reader::Object(const base::Json& obj, std::string_view key) {
  static const base::Json empty = base::Json::object();
  auto* v = Typed(obj, key, [](const base::Json& j) { return j.is_object(); }, "an object");
  return v ? *v : empty;
}

const base::Json& Reader::Array(const base::Json& obj, std::string_view key) {
  static const base::Json empty = base::Json::array();
  auto* v = Typed(obj, key, [](const base::Json& j) { return j.is_array(); }, "a list");
  return v ? *v : empty;
}

}  // namespace wl::cloudprovider
