#include "launcher/launcherupdates/manifest_endpoint.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/launcherupdates/version.h"

namespace wl::launcherupdates {
namespace {

constexpr size_t kMaxManifestBytes = 8 << 20;
// A download whose manifest names no size still may not fill the disk.
constexpr size_t kMaxArtifactBytes = size_t{512} << 20;
constexpr int kMaxRedirects = 10;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) { return lower(std::string(a)) == lower(std::string(b)); }

// Query escaping as forms write it: unreserved bytes stay, a blank is "+".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Standard base64 with or without its padding.
std::optional<std::string> DecodeBase64(std::string text) {
  if (text.find('=') == std::string::npos && text.size() % 4 >= 2) text.append(4 - text.size() % 4, '=');
  return base::Base64Decode(text);
}

base::Result<std::string> resolve(const std::string& base_url, const std::string& ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, base_url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
    return base::Fail("invalid artifact address");
  }
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return base::Fail("invalid artifact address");
  std::string s(out);
  curl_free(out);
  return s;
}

bool fits(std::string_view value, std::string_view running, std::initializer_list<std::string_view> aliases) {
  if (value.empty() || EqualFold(value, running)) return true;
  for (auto a : aliases) {
    if (EqualFold(value, a)) return true;
  }
  return false;
}

std::string TextOf(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class HttpManifestEndpoint final : public ManifestEndpoint {
 public:
  HttpManifestEndpoint(std::string address, std::string channel, base::http::Client client)
      : address_text_(std::move(address)), channel_(std::move(channel)), client_(std::move(client)) {}

  base::Result<std::optional<UpdaterRelease>> Check(const base::Context& ctx, const UpdateRequest& request) override;
  base::Error Download(const base::Context& ctx, const UpdaterRelease& release, const DownloadWriter& writer,
                       const DownloadProgress& progress) override;

 private:
  base::Result<std::optional<UpdaterRelease>> decode(const std::string& manifest_url, std::string_view body,
                                                     const UpdateRequest& request) const;

  const std::string address_text_;
  const std::string channel_;
  const base::http::Client client_;
};

base::Result<std::optional<UpdaterRelease>> HttpManifestEndpoint::Check(const base::Context& ctx,
                                                                       const UpdateRequest& request) {
  // Appended to the address as written: rebuilding it through the URL parser
  // would rewrite the escapes' letter case.
  std::string query = "arch=" + QueryEscape(request.arch) + "&channel=" + QueryEscape(channel_) +
                      "&platform=" + QueryEscape(request.platform) + "&version=" + QueryEscape(request.current_version);
  std::string base = address_text_.substr(0, address_text_.find('#'));
  char sep = '?';
  if (size_t q = base.find('?'); q != std::string::npos) sep = q + 1 == base.size() ? '\0' : '&';
  std::string text = sep ? base + sep + query : base + query;
  auto res = client_.Get(ctx, text, {{"Accept", "application/json"}});
  if (!res) return base::Fail(base::Wrap(res.error(), "read " + channel_ + " Launcher manifest"));
  if (res->status == 204 || res->status == 404) return std::nullopt;
  if (res->status < 200 || res->status > 299) {
    return base::Fail(fmt::format("read {} Launcher manifest: status {}", channel_, res->status));
  }
  if (res->body_truncated) return base::Fail(fmt::format("read {} Launcher manifest: manifest too large", channel_));
  auto release = decode(text, res->body, request);
  if (!release) return base::Fail(base::Wrap(release.error(), "decode " + channel_ + " Launcher manifest"));
  return release;
}

base::Result<std::optional<UpdaterRelease>> HttpManifestEndpoint::decode(const std::string& manifest_url,
                                                                        std::string_view body,
                                                                        const UpdateRequest& request) const {
  auto doc = base::Parse(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("not a JSON object");
  const base::Json& m = *doc;
  if (auto it = m.find("schemaVersion"); it != m.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail("schemaVersion is not an integer");
    if (it->get<int64_t>() > 1) return base::Fail("unsupported schemaVersion");
  }
  UpdaterRelease r;
  r.version = TextOf(m, "version");
  if (r.version.empty()) return base::Fail("missing version");
  if (r.version[0] == 'v' || r.version[0] == 'V') r.version.erase(0, 1);
  std::string channel = TextOf(m, "channel");
  if (!channel.empty() && !EqualFold(channel, channel_)) return std::nullopt;

  // Only a newer release counts; one whose version does not read goes to the
  // provider, which refuses it by name.
  if (ParseVersion(r.version)) {
    auto [cmp, err] = CompareVersions(r.version, request.current_version);
    if (err) return base::Fail("invalid current Launcher version");
    if (cmp <= 0) return std::nullopt;
  }
  r.name = TextOf(m, "name");
  r.notes = TextOf(m, "notes");
  r.published_at = TextOf(m, "publishedAt");
  r.platform = request.platform;
  r.arch = request.arch;
  if (auto it = m.find("metadata"); it != m.end() && it->is_object()) r.metadata = *it;

  auto artifacts = m.find("artifacts");
  if (artifacts == m.end() || !artifacts->is_array()) return std::nullopt;
  for (const auto& a : *artifacts) {
    if (!a.is_object()) return base::Fail("artifact is not a JSON object");
    std::string platform = TextOf(a, "platform"), arch = TextOf(a, "arch");
    bool windows = request.platform == "windows", amd64 = request.arch == "amd64";
    if (!fits(platform, request.platform, windows ? std::initializer_list<std::string_view>{"win", "win32", "win64"}
                                                  : std::initializer_list<std::string_view>{}) ||
        !fits(arch, request.arch, amd64 ? std::initializer_list<std::string_view>{"x86_64", "x64"}
                                        : std::initializer_list<std::string_view>{})) {
      continue;
    }
    Artifact& out = r.artifact;
    std::string ref = TextOf(a, "url");
    if (ref.empty()) return base::Fail("artifact has no url");
    auto url = resolve(manifest_url, ref);
    if (!url) return base::Fail(url.error());
    auto parsed = base::http::Url::Parse(*url);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) {
      return base::Fail("artifact url must be http or https");
    }
    out.url = *url;
    out.filename = TextOf(a, "filename");
    if (out.filename.empty()) out.filename = parsed->path.substr(parsed->path.rfind('/') + 1);
    out.filetype = lower(TextOf(a, "filetype"));
    if (out.filetype.empty()) {
      size_t dot = out.filename.rfind('.');
      if (dot != std::string::npos) out.filetype = lower(out.filename.substr(dot + 1));
    }
    if (auto s = a.find("size"); s != a.end() && !s->is_null()) {
      if (!s->is_number_integer()) return base::Fail("artifact size is not an integer");
      out.size = s->get<int64_t>();
    }
    out.platform = platform;
    out.arch = arch;
    out.digest_algo = lower(TextOf(a, "digestAlgo"));
    if (out.digest_algo.empty()) out.digest_algo = "sha256";
    if (out.digest_algo != "sha256" && out.digest_algo != "sha512") return base::Fail("unsupported digest algorithm");
    auto digest = DecodeBase64(TextOf(a, "digest"));
    if (!digest) return base::Fail("artifact digest is not base64");
    out.digest = std::move(*digest);
    out.signature_algo = lower(TextOf(a, "signatureAlgo"));
    auto signature = DecodeBase64(TextOf(a, "signature"));
    if (!signature) return base::Fail("artifact signature is not base64");
    out.signature = std::move(*signature);
    return r;
  }
  // Nothing for this system: no release on this channel.
  return std::nullopt;
}

base::Error HttpManifestEndpoint::Download(const base::Context& ctx, const UpdaterRelease& release,
                                           const DownloadWriter& writer, const DownloadProgress& progress) {
  const Artifact& a = release.artifact;
  base::http::Client client = client_;
  // The artifact's bytes are bound by digest to the signed identity, so plain
  // http is allowed for it.
  client.allow_http = true;
  client.max_body_bytes = a.size > 0 ? static_cast<size_t>(a.size) : kMaxArtifactBytes;
  client.redirect = [](int requests, const base::http::Url&, const base::http::Url& next) -> base::Error {
    if (requests > kMaxRedirects) return base::New("stopped after 10 redirects");
    if (next.scheme != "https" && next.scheme != "http") return base::New("redirect to an unsupported scheme");
    return base::Error();
  };
  auto res = client.Get(ctx, a.url);
  if (!res) return base::Wrap(res.error(), "download Launcher release");
  if (res->status < 200 || res->status > 299) {
    return base::New(fmt::format("download Launcher release: status {}", res->status));
  }
  if (res->body_truncated) return base::New("download Launcher release: larger than the manifest says");
  if (a.size > 0 && static_cast<int64_t>(res->body.size()) != a.size) {
    return base::New("download Launcher release: smaller than the manifest says");
  }
  int64_t total = a.size > 0 ? a.size : static_cast<int64_t>(res->body.size());
  if (base::Error err = writer(res->body)) return base::Wrap(err, "write Launcher release");
  if (progress) progress(static_cast<int64_t>(res->body.size()), total);
  return base::Error();
}

}  // namespace

base::http::Client DefaultManifestClient() {
  base::http::Client c;
  c.timeout = std::chrono::minutes(30);
  c.max_body_bytes = kMaxManifestBytes;
  // A manifest never leaves https, even through a redirect.
  c.redirect = [](int requests, const base::http::Url&, const base::http::Url& next) -> base::Error {
    if (requests > kMaxRedirects) return base::New("stopped after 10 redirects");
    if (next.scheme != "https") return base::New("redirect leaves https");
    return base::Error();
  };
  return c;
}

base::Result<std::unique_ptr<ManifestEndpoint>> NewManifestEndpoint(const std::string& address,
                                                                    const std::string& channel,
                                                                    const base::http::Client& client) {
  auto url = base::http::Url::Parse(address);
  if (!url) return base::Fail(base::Wrap(url.error(), "Launcher manifest address"));
  return std::unique_ptr<ManifestEndpoint>(std::make_unique<HttpManifestEndpoint>(address, channel, client));
}

ManifestEndpointFactory ManifestEndpoints(base::http::Client client) {
  return [client = std::move(client)](const std::string& address, const std::string& channel) {
    return NewManifestEndpoint(address, channel, client);
  };
}

}  // namespace wl::launcherupdates
