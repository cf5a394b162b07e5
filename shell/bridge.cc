/*
 * Answers the page's requests by sorting them on path: files come from the assets, while calls,
 * cancellations and event polls go to the application. Handle checks the method and the input
 * first and answers a bad request at once with a JSON problem. Calls and polls are passed to the
 * application together with the done callback, so their answer can come after Handle has returned.
 * Every response built here gets the same set of standard headers, differing only in the cache
 * rule.
 */
#include "shell/bridge.h"

#include <charconv>

#include "base/text.h"

namespace wl::shell {
namespace {

constexpr std::string_view kRpcPrefix = "/rpc/";
constexpr size_t kMaxCallId = 128;

// An empty id passes, so a call may come without one; /cancel has to test for emptiness itself.
bool ValidCallId(std::string_view id) {
  if (id.size() > kMaxCallId) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Response JsonResponse(int status, const base::Json& body) {
  Response r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = base::Dump(body);
  AddStandardHeaders(r, true);
  return r;
}

// Has the shape of a failed call's reply, with ok, message and cause, for requests refused before
// they reach the application.
Response Problem(int status, std::string_view message) {
  return JsonResponse(status, base::Json{{"ok", false}, {"message", message}, {"cause", nullptr}});
}

// The value of "after" in a query such as "after=12"; nothing when absent.
// False for a value that is not a number.
bool ParseAfter(std::string_view query, std::optional<uint64_t>& after) {
  // Other keys are skipped, and if "after" is repeated the last one wins.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (base::HasPrefix(pair, "after=")) {
      std::string_view v = pair.substr(6);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The number must fill the whole value: "12x" stops before the end, "-1" and an empty value
      // do not parse, and a value beyond 64 bits sets ec.
      if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return false;
      after = n;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return true;
}

}  // namespace

Bridge::Bridge(App& app, const Assets& assets, BridgeOptions options)
    : app_(app), assets_(assets), options_(options) {}

// The match is exact apart from the call prefix, so "/rpc" without its slash or "/events/" is
// looked up as a file.
bool Bridge::IsProtocolPath(std::string_view path) {
  return base::HasPrefix(path, kRpcPrefix) || path == "/cancel" || path == "/events";
}

void AddStandardHeaders(Response& r, bool protocol) {
  r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  // Protocol answers must not be stored at all; files may be stored but have to be revalidated
  // before reuse.
  r.headers.emplace_back("Cache-Control", protocol ? "no-store" : "no-cache");
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

Response Bridge::File(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") return Problem(405, "only GET reads files");
  const Asset* asset = assets_.Find(request.path);
  if (!asset) {
    Response r;
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "not found\n";
    AddStandardHeaders(r, false);
    return r;
  }
  Response r;
  // Taken from the asset's path, not the request's: "/" has no extension and would otherwise be
  // sent as application/octet-stream.
  r.content_type = std::string(MimeType(asset->path));
  // HEAD gets the same headers as GET with an empty body.
  if (request.method == "GET") r.body = std::string(asset->bytes);
  AddStandardHeaders(r, false);
  return r;
}

// Takes the request by value so that its id and body can be moved into the call. The order of the
// checks matters: once files, events and cancel are dealt with, only a path starting with "/rpc/"
// is left.
void Bridge::Handle(Request request, std::function<void(Response)> done) {
  if (!IsProtocolPath(request.path)) {
    done(File(request));
    return;
  }
  if (request.path == "/events") {
    if (request.method != "GET") {
      done(Problem(405, "events are read with GET"));
      return;
    }
    // Stays empty when the query has no "after", which Wait can tell apart from an explicit 0.
    std::optional<uint64_t> after;
    if (!ParseAfter(request.query, after)) {
      done(Problem(400, "after must be a number"));
      return;
    }
    // Shared because two places may need to answer: the task when it runs, or the code below when
    // the task is refused. Moving done into the lambda alone would leave nothing to call after a
    // refusal.
    auto shared_done = std::make_shared<std::function<void(Response)>>(std::move(done));
    // The poll may outlive this bridge (a transport ends before the
    // application joins its threads): it holds the application only.
    base::Error refused = app_.Go([app = &app_, wait = options_.events_wait, after, shared_done](const base::Context& ctx) {
      EventBatch batch = app->events().Wait(ctx, after, wait);
      base::Json events = base::Json::array();
      for (Event& e : batch.events) events.push_back(base::Json{{"name", std::move(e.name)}, {"data", std::move(e.data)}});
      (*shared_done)(JsonResponse(200, base::Json{{"next", batch.next}, {"events", std::move(events)}}));
    });
    // The refused task must not run as well, or the request would be answered twice.
    if (refused) {
      CallReply reply = App::Refusal(refused);
      (*shared_done)(JsonResponse(reply.status, reply.body));
    }
    return;
  }
  if (request.method != "POST") {
    done(Problem(405, "calls are made with POST"));
    return;
  }
  if (request.path == "/cancel") {
    // Trimming lets an id that ends in a newline through; inside the id, white space is still
    // refused.
    std::string_view id = base::TrimSpace(request.body);
    if (id.empty() || !ValidCallId(id)) {
      done(Problem(400, "the body must be a call id"));
      return;
    }
    // The result is 204 whether or not a call with this id is running, as nothing is read back
    // from Cancel.
    app_.Cancel(id);
    Response r;
    r.status = 204;
    AddStandardHeaders(r, true);
    done(std::move(r));
    return;
  }
  if (!ValidCallId(request.call_id)) {
    done(Problem(400, "X-Call-Id must be up to 128 letters, digits, \"-\" or \"_\""));
    return;
  }
  // The prefix is known to be there, so substr cannot throw. For "/rpc/" itself the name is empty
  // and is passed on as it is.
  std::string name = request.path.substr(kRpcPrefix.size());
  app_.CallAsync(std::move(request.call_id), std::move(name), std::move(request.body),
                 [done = std::move(done)](CallReply reply) { done(JsonResponse(reply.status, reply.body)); });
}

}  // namespace wl::shell
