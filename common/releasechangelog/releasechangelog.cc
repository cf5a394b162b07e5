/*
 * Turns a manifest address into the address of one version's notes and fetches them with a bounded
 * GET. Read checks the origin and then the version before it touches the network, so refused input
 * costs no request. The redirect rule and the body cap are set on a copy of the client, and the
 * answer passes status, type and size checks before its body is moved out.
 */
#include "common/releasechangelog/releasechangelog.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"

namespace wl::releasechangelog {
namespace {

constexpr auto kTimeLimit = std::chrono::seconds(5);
constexpr int kMaxRequests = 5;
constexpr size_t kMaxNotesBytes = 1 << 20;
constexpr std::string_view kMarkdown = "text/markdown";

// The version becomes the last segment of the path: anything that could
// leave that segment (a separator, an escape, a dot segment) is refused.
bool IsPathSafeVersion(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}


}  // namespace

base::Result<std::string> Read(const base::Context& ctx, std::string_view release_url, std::string_view version,
                               std::optional<base::http::Client> http) {
  auto origin = base::http::Url::Parse(release_url);
  if (!origin) return base::Fail(origin.error());
  size_t updates = origin->path.find("/updates");
  if (origin->scheme != "https" || origin->host.empty() || origin->HasUserinfo() ||
      updates == std::string::npos) {
    return base::Fail("invalid changelog origin");
  }
  if (!IsPathSafeVersion(version)) return base::Fail(fmt::format("invalid changelog version {}", base::Quote(version)));

  base::http::Url notes = *origin;
  notes.path = origin->path.substr(0, updates) + "/changelog/" + std::string(version);
  notes.query.clear();
  notes.fragment.clear();
  auto address = notes.String();
  if (!address) return base::Fail(address.error());

  base::http::Client client = http ? *http : base::http::Client{.timeout = kTimeLimit};
  client.max_body_bytes = kMaxNotesBytes;
  // requests counts those already made: the fourth redirect arrives with 4 and may pass, the fifth
  // with 5 and is refused. Another port of the same host is refused too.
  client.redirect = [host = origin->HostPort()](int requests, const base::http::Url&, const base::http::Url& next) {
    if (requests >= kMaxRequests || next.scheme != "https" || next.HostPort() != host || next.HasUserinfo()) {
      return base::New("changelog redirect left configured origin");
    }
    return base::Error();
  };

  // Bounds the whole exchange, redirects included, even when a given client allows longer.
  base::ScopedContext limited = base::WithTimeout(ctx, kTimeLimit);
  auto answer = client.Get(limited.ctx(), *address, {{"Accept", std::string(kMarkdown)}});
  if (!answer) return base::Fail(answer.error());
  // The prefix match lets "text/markdown; charset=utf-8" through, but letter case counts. An
  // oversized error page reports its status, as the size is checked later.
  if (answer->status != 200 || answer->headers.Get("Content-Type").substr(0, kMarkdown.size()) != kMarkdown) {
    return base::Fail(fmt::format("changelog unavailable (HTTP {})", answer->status));
  }
  if (answer->body_truncated) return base::Fail("changelog too large");
  return std::move(answer->body);
}

}  // namespace wl::releasechangelog
