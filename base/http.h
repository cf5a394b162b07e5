// The one HTTP client of the launcher, on libcurl.
//
// A Client is a copyable value of settings; a caller that needs other rules
// copies it and changes the copy. Redirects are never followed by libcurl: the
// client follows them itself, one hop at a time, asking the caller's policy
// before each, so a rule such as "stay on this origin" holds on every hop.
// Certificate verification is always on; a CA file or CA text adds trust
// anchors to the system's, it never replaces them.
//
// Error texts name the method and the address ("get https://host/path: ..."),
// without user information, header values or bodies, so they can be logged.
//
// Thread-safe: one Client serves concurrent calls; each call uses libcurl
// handles of its own. The redirect policy runs on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace wl::base::http {

// An address split into its parts by libcurl's URL parser. Parts keep the text
// as written in the address (percent escapes stay, nothing is decoded), so an
// address rebuilt from unchanged parts is the same address.
struct Url {
  std::string scheme;                   // lower case, e.g. "https"
  std::optional<std::string> user;      // set whenever the address has user information, even an empty one
  std::optional<std::string> password;  // set when the user information has a ":"
  std::string host;                     // as written; an IPv6 address keeps its brackets
  std::string port;                     // "" when the address names no port
  std::string path;                     // "/" at least; dot segments resolved
  std::string query;                    // without the "?"; "" for none
  std::string fragment;                 // without the "#"; "" for none

  // Fails with "invalid address: <reason>" (the address itself is not repeated,
  // it may hold credentials). A scheme is required.
  static Result<Url> Parse(std::string_view text);

  bool HasUserinfo() const { return user.has_value() || password.has_value(); }
  // The host with ":port" when a port is written: what an origin check compares.
  std::string HostPort() const;
  // The whole address, built back through the parser; fails when a part does
  // not fit the address form (a space in the path, a bad host).
  Result<std::string> String() const;
  // The address without user information and fragment, for error texts.
  std::string Redacted() const;
};

// The address reference names when read against base, as a link or a
// redirect's Location is read: an absolute reference stands for itself, a
// relative one ("x.zip", "../y", "/z?q") is resolved against base, dot
// segments removed. Fails with "invalid address: <reason>" when base is no
// absolute address or the result is none.
Result<std::string> Resolve(std::string_view base, std::string_view reference);

// Header fields in order. Names compare without regard to letter case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  void Add(std::string name, std::string value);
  // Drops every field of that name.
  void Remove(std::string_view name);
  // The first value of the named field; "" when it is absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Takes the body of a call's final answer as it arrives, so that a large
// body goes to a file rather than to memory. Begin comes once that answer's
// status and headers are in, before its first byte (also when it has no
// body); an error from Begin or Write ends the call at once, and Do fails
// with that error wrapped (base::Is finds it). Called on the calling thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Error Begin(long status, const Headers& headers) = 0;
  virtual Error Write(std::string_view bytes) = 0;
};

struct Request {
  std::string method = "GET";  // upper-case token: GET, HEAD, POST, PUT, PATCH, DELETE
  std::string url;
  Headers headers;   // sent as given; without a Content-Type, none is sent
  std::string body;  // sent when non-empty, and always for POST, PUT and PATCH; none with GET or HEAD
  // Receives the final answer's body instead of Response::body, which stays
  // empty; the client's max_body_bytes still bounds it (body_truncated). The
  // body of a redirect that is followed stays out of it. Default none.
  BodySink* body_sink = nullptr;
};

struct Response {
  long status = 0;
  Headers headers;
  // At most the client's max_body_bytes.
  std::string body;
  // The server sent more than max_body_bytes; body holds the first
  // max_body_bytes of it and the rest was not read.
  bool body_truncated = false;
};

// The failure of a call whose answer's status and headers had arrived: the
// body could not be read whole. Callers that word the two failures apart find
// it with base::As<BodyReadError>. When the context ended the call, the cause
// is ctx.Err(), so Is(err, Canceled()) still holds.
class BodyReadError final : public ErrorNode {
 public:
  explicit BodyReadError(std::string text, Error cause = Error()) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// Decides one redirect before it is followed. requests counts the requests of
// this call so far (1 at the first redirect); current is the address that
// answered with the redirect, next the one its Location names, resolved
// against current. An error refuses the
// redirect and ends the call with that error wrapped; a policy bounds the
// number of hops itself.
using RedirectPolicy = std::function<Error(int requests, const Url& current, const Url& next)>;

struct Client {
  // Limit of one call, from the first connection to the last byte of the last
  // answer, redirects included. The context's deadline wins when it is
  // earlier. Zero: the context alone limits the call. Default 30 seconds.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);

  // A PEM file of further trust anchors (tests, the demo build), added to the
  // system's. Default "": the system store alone.
  std::string ca_file;

  // PEM text of further trust anchors, added like ca_file's (both may be
  // set): the anchors a build embeds (the demo build's CA). Default "".
  std::string ca_pem;

  // Asked before each redirect. Default none: a redirect answer is returned
  // as it is, unfollowed.
  RedirectPolicy redirect;

  // Limit of each connection's set-up: the TCP connect and the TLS
  // handshake. A server that accepts and never answers the handshake is left
  // after it. Zero: only the limits above. Default 30 seconds.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);

  // A transfer that moves fewer than stall_bytes_per_second bytes a second,
  // for stall_time on end, is aborted: a server that takes the request and
  // then sends nothing, or stops in the middle of a body, ends the call long
  // before a generous timeout would. Waiting for the answer's first byte
  // counts. stall_time zero: never aborted. Defaults 1 byte a second, for 60
  // seconds; the check runs once a second, so stall_time has whole seconds.
  long stall_bytes_per_second = 1;
  std::chrono::seconds stall_time = std::chrono::seconds(60);

  // Plain http is refused unless this is set (the local readiness probe on
  // loopback). Default false: https only, on every hop.
  bool allow_http = false;

  // Whether the proxy variables of the environment (http_proxy, https_proxy,
  // all_proxy, no_proxy) apply. A probe of a loopback address sets false:
  // a proxy cannot reach this computer's loopback, and one that answers
  // would fake the answer. Default true.
  bool use_proxy = true;

  // The most body bytes a call reads; more sets Response::body_truncated.
  // Default 1,048,576.
  size_t max_body_bytes = 1 << 20;

  // Sends the request, following redirects that the policy allows. An answer
  // of any status is a Response; an error means no complete answer came. A
  // call ended by its context gives an error wrapping ctx.Err(), or
  // DeadlineExceeded() when the timeout above ran out.
  Result<Response> Do(const Context& ctx, const Request& request) const;
  Result<Response> Get(const Context& ctx, std::string url, Headers headers = {}) const;
};

// The standard reason phrase of a status code ("Not Found"), or "" for a
// code without one. The client keeps the code only: HTTP/2 sends no phrase.
std::string_view ReasonPhrase(long status);
// The code and its phrase, as a status line gives them: "404 Not Found";
// the code alone when it has no phrase.
std::string StatusText(long status);

}  // namespace wl::base::http
