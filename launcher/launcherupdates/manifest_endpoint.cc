/*
 * Asks one channel's address for a JSON manifest, turns the first artifact that fits the caller's
 * system into a release, and later streams that artifact's bytes to the caller's writer. Check
 * builds the query and sorts the HTTP statuses, then decode reads the body; an empty optional
 * means there is nothing to offer, an error means the answer could not be used. Download takes a
 * release that decode filled and relies on its url and size. The two calls follow different
 * redirect and size rules, so Download works on a changed copy of the client.
 */
#include "launcher/launcherupdates/manifest_endpoint.h"

#include <charconv>
#include <chrono>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "base/version.h"

namespace wl::launcherupdates {
namespace {

// 8,388,608 bytes. A longer body comes back marked as truncated, which Check reports as a manifest
// that is too large.
constexpr size_t kMaxManifestBytes = 8 << 20;
// A download whose manifest names no size still may not fill the disk.
constexpr size_t kMaxArtifactBytes = size_t{512} << 20;
constexpr int kMaxRedirects = 10;

// Standard base64 with or without its padding.
std::optional<std::string> DecodeBase64(std::string text) {
  // The length tells how much padding is gone: 43 characters leave 3 over a multiple of four and
  // get one '=', 86 leave 2 and get two. A single one left over is passed on as it is, since no
  // padding makes it valid.
  if (text.find('=') == std::string::npos && text.size() % 4 >= 2) text.append(4 - text.size() % 4, '=');
  return base::Base64Decode(text);
}

// An artifact that names no platform or arch fits any system. Otherwise case is ignored, first
// against the requested name and then against its aliases, so "Win64" fits a windows request.
bool fits(std::string_view value, std::string_view running, std::initializer_list<std::string_view> aliases) {
  if (value.empty() || base::EqualFold(value, running)) return true;
  for (auto a : aliases) {
    if (base::EqualFold(value, a)) return true;
  }
  return false;
}

// The manifest's members go by their exact names. Its texts are optional: one
// of another type reads as empty, as an absent one does.
base::JsonReader ManifestReader() { return base::JsonReader(base::CannotReadWording, base::JsonKeys::kExact); }

std::string TextOf(const base::Json& obj, std::string_view key) { return ManifestReader().Text(obj, key); }

// An integer member; absent or null leaves out as it was. False when the
// member is of another type.
bool IntegerOf(const base::Json& obj, std::string_view key, int64_t* out) {
  // A new reader for this one member, so that ok() speaks of it alone.
  base::JsonReader r = ManifestReader();
  r.Read(obj, key, out);
  return r.ok();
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

  // Kept as text and not as a parsed Url, because Check appends its query to the exact spelling.
  // It may carry a query or a fragment of its own.
  const std::string address_text_;
  const std::string channel_;
  const base::http::Client client_;
};

base::Result<std::optional<UpdaterRelease>> HttpManifestEndpoint::Check(const base::Context& ctx,
                                                                       const UpdateRequest& request) {
  // Appended to the address as written: rebuilding it through the URL parser
  // would rewrite the escapes' letter case.
  std::string query = "arch=" + base::FormEncode(request.arch) + "&channel=" + base::FormEncode(channel_) +
                      "&platform=" + base::FormEncode(request.platform) +
                      "&version=" + base::FormEncode(request.current_version);
  // A query written after a fragment would become part of the fragment, so the fragment is cut
  // first. Without a '#', find gives npos and substr keeps the whole address.
  std::string base = address_text_.substr(0, address_text_.find('#'));
  char sep = '?';
  // An address ending in "u" goes on with "?arch=", one ending in "u?k=1" with "&arch=". One that
  // already ends in '?' needs no separator, which the null character stands for.
  if (size_t q = base.find('?'); q != std::string::npos) sep = q + 1 == base.size() ? '\0' : '&';
  std::string text = sep ? base + sep + query : base + query;
  auto res = client_.Get(ctx, text, {{"Accept", "application/json"}});
  if (!res) return base::Fail(base::Wrap(res.error(), "read " + channel_ + " Launcher manifest"));
  // Both mean that the channel has no release, which is a good answer and not a failure. This must
  // come before the range test: 204 would pass it, and its empty body would then fail to decode.
  if (res->status == 204 || res->status == 404) return std::nullopt;
  if (res->status < 200 || res->status > 299) {
    return base::Fail(fmt::format("read {} Launcher manifest: status {}", channel_, res->status));
  }
  // Tested before decoding, so that a cut body is reported by its size and not as broken JSON.
  if (res->body_truncated) return base::Fail(fmt::format("read {} Launcher manifest: manifest too large", channel_));
  // The address just asked, query included, is the base for relative artifact references. It stays
  // the base even when the request was redirected.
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
  // A manifest without schemaVersion keeps this 0 and is read like version 1; only a higher number
  // is refused.
  int64_t schema = 0;
  if (!IntegerOf(m, "schemaVersion", &schema)) return base::Fail("schemaVersion is not an integer");
  if (schema > 1) return base::Fail("unsupported schemaVersion");
  UpdaterRelease r;
  r.version = TextOf(m, "version");
  if (r.version.empty()) return base::Fail("missing version");
  // Drops one leading letter, so that "v1.2.0" is compared and reported as "1.2.0".
  if (r.version[0] == 'v' || r.version[0] == 'V') r.version.erase(0, 1);
  std::string channel = TextOf(m, "channel");
  // A manifest of another channel counts as no release. One that names no channel is accepted as
  // this endpoint's own.
  if (!channel.empty() && !base::EqualFold(channel, channel_)) return std::nullopt;

  // Only a newer release counts; one whose version does not read goes to the
  // provider, which refuses it by name.
  if (base::ParseVersion(r.version)) {
    base::Result<int> order = base::CompareVersions(r.version, request.current_version);
    // The release's version has just been parsed, so a failed comparison is put down to the
    // running version.
    if (!order) return base::Fail("invalid current Launcher version");
    // Equal versions give 0 and count as nothing new, just as older ones do.
    if (*order <= 0) return std::nullopt;
  }
  r.name = TextOf(m, "name");
  r.notes = TextOf(m, "notes");
  r.published_at = TextOf(m, "publishedAt");
  // The release carries the names from the request, while its artifact below keeps the manifest's
  // own spelling, such as "x86_64" for amd64.
  r.platform = request.platform;
  r.arch = request.arch;
  // Its ok() is not asked, so a metadata or artifacts member of the wrong type does not by itself
  // fail the manifest.
  base::JsonReader lenient = ManifestReader();
  r.metadata = lenient.Object(m, "metadata");

  // The first artifact that fits wins and later ones are not looked at. One for another system is
  // skipped before its url, size or digest is read, so a fault in those members does not fail the
  // check.
  for (const auto& a : lenient.Array(m, "artifacts")) {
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
    // A reference such as "/files/x" takes scheme and host from the manifest's address; an
    // absolute one brings its own, which is why the scheme is tested on the result.
    auto url = base::http::Resolve(manifest_url, ref);
    if (!url) return base::Fail("invalid artifact address");
    auto parsed = base::http::Url::Parse(*url);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) {
      return base::Fail("artifact url must be http or https");
    }
    out.url = *url;
    out.filename = TextOf(a, "filename");
    // Only the path counts, so "/files/wintrope-launcher?x=1" gives "wintrope-launcher". Without a
    // slash, npos + 1 wraps to 0 and the whole path is taken.
    if (out.filename.empty()) out.filename = parsed->path.substr(parsed->path.rfind('/') + 1);
    out.filetype = base::AsciiLower(TextOf(a, "filetype"));
    if (out.filetype.empty()) {
      // The type falls back to the name's last extension: "setup.EXE" gives "exe". A name without
      // a dot leaves it empty.
      size_t dot = out.filename.rfind('.');
      if (dot != std::string::npos) out.filetype = base::AsciiLower(out.filename.substr(dot + 1));
    }
    // A size that is absent is no error; Download takes anything not above 0 as unknown.
    if (!IntegerOf(a, "size", &out.size)) return base::Fail("artifact size is not an integer");
    out.platform = platform;
    out.arch = arch;
    out.digest_algo = base::AsciiLower(TextOf(a, "digestAlgo"));
    if (out.digest_algo.empty()) out.digest_algo = "sha256";
    // The value is already in lower case and has its default, so "SHA256" and an absent name both
    // pass. Digest and signature are handed on as decoded bytes and are not compared with anything
    // here.
    if (out.digest_algo != "sha256" && out.digest_algo != "sha512") return base::Fail("unsupported digest algorithm");
    auto digest = DecodeBase64(TextOf(a, "digest"));
    if (!digest) return base::Fail("artifact digest is not base64");
    out.digest = std::move(*digest);
    out.signature_algo = base::AsciiLower(TextOf(a, "signatureAlgo"));
    auto signature = DecodeBase64(TextOf(a, "signature"));
    if (!signature) return base::Fail("artifact signature is not base64");
    out.signature = std::move(*signature);
    return r;
  }
  // Nothing for this system: no release on this channel.
  return std::nullopt;
}

// Hands the artifact's bytes to the writer as they arrive, so that a large
// release is never held whole in memory.
class ArtifactSink final : public base::http::BodySink {
 public:
  // Writer and progress are held by reference, so both must outlive the sink. In Download they are
  // the caller's own arguments and the sink is a local.
  ArtifactSink(int64_t size, const DownloadWriter& writer, const DownloadProgress& progress)
      : size_(size), writer_(writer), progress_(progress) {}

  // Runs before any body byte reaches the writer, so an error page or an artifact announced as too
  // large leaves nothing written.
  base::Error Begin(long status, const base::http::Headers& headers) override {
    if (status < 200 || status > 299) return base::New(fmt::format("status {}", status));
    ok_ = true;
    int64_t announced = 0;
    std::string length = headers.Get("Content-Length");
    // The length counts only if the whole header is a number. With a size of 3, "4" is refused
    // here; an absent or malformed header is passed over, and the client's body cap still applies.
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    if (size_ > 0 && ec == std::errc() && end == length.data() + length.size() && announced > size_) {
      return base::New("larger than the manifest says");
    }
    return base::Error();
  }

  // Bytes are counted only after the writer has taken them. A writer's error is returned to the
  // client, and progress is not reported for that piece.
  base::Error Write(std::string_view bytes) override {
    if (base::Error err = writer_(bytes)) return base::Wrap(err, "write Launcher release");
    written_ += static_cast<int64_t>(bytes.size());
    // The callback may be empty. The total is the manifest's size, not the announced length, so it
    // is not above 0 when the manifest names none.
    if (progress_) progress_(written_, size_);
    return base::Error();
  }

  bool ok() const { return ok_; }
  int64_t written() const { return written_; }

 private:
  const int64_t size_;
  const DownloadWriter& writer_;
  const DownloadProgress& progress_;
  bool ok_ = false;
  int64_t written_ = 0;
};

base::Error HttpManifestEndpoint::Download(const base::Context& ctx, const UpdaterRelease& release,
                                           const DownloadWriter& writer, const DownloadProgress& progress) {
  const Artifact& a = release.artifact;
  base::http::Client client = client_;
  // The artifact's bytes are bound by digest to the signed identity, so plain
  // http is allowed for it.
  client.allow_http = true;
  // A manifest size of 3 allows 3 bytes; an unknown size falls back to 512 MiB.
  client.max_body_bytes = a.size > 0 ? static_cast<size_t>(a.size) : kMaxArtifactBytes;
  // Replaces whatever redirect rule the copied client had. The artifact may move to another host,
  // but the limit on redirects stays and other schemes are refused.
  client.redirect = [](int requests, const base::http::Url&, const base::http::Url& next) -> base::Error {
    if (requests > kMaxRedirects) return base::New("stopped after 10 redirects");
    if (next.scheme != "https" && next.scheme != "http") return base::New("redirect to an unsupported scheme");
    return base::Error();
  };
  ArtifactSink sink(a.size, writer, progress);
  base::http::Request request{.url = a.url, .body_sink = &sink};
  auto res = client.Do(ctx, request);
  if (!res) return base::Wrap(res.error(), "download Launcher release");
  if (res->status < 200 || res->status > 299) {
    return base::New(fmt::format("download Launcher release: status {}", res->status));
  }
  if (res->body_truncated) return base::New("download Launcher release: larger than the manifest says");
  // Catches a body that ended early, which neither the cap nor the status shows. The writer has
  // had the bytes by then, so after an error the caller must drop what it wrote.
  if (a.size > 0 && sink.written() != a.size) {
    return base::New("download Launcher release: smaller than the manifest says");
  }
  return base::Error();
}

}  // namespace

base::http::Client DefaultManifestClient() {
  base::http::Client c;
  c.timeout = std::chrono::minutes(30);
  c.max_body_bytes = kMaxManifestBytes;
  // A manifest never leaves https, nor the release service's origin, even
  // through a redirect: its address is the one the build trusts.
  c.redirect = [](int requests, const base::http::Url& current, const base::http::Url& next) -> base::Error {
    if (requests > kMaxRedirects) return base::New("stopped after 10 redirects");
    if (next.scheme != "https") return base::New("redirect leaves https");
    // Each hop is compared with the one before it, port included, so a chain in which every hop
    // passes ends at the host and port where it began.
    if (!base::EqualFold(next.HostPort(), current.HostPort())) return base::New("redirect leaves the release service");
    return base::Error();
  };
  return c;
}

base::Result<std::unique_ptr<ManifestEndpoint>> NewManifestEndpoint(const std::string& address,
                                                                    const std::string& channel,
                                                                    const base::http::Client& client) {
  // Parsed only to refuse a bad address early; the endpoint is given the text as written.
  auto url = base::http::Url::Parse(address);
  if (!url) return base::Fail(base::Wrap(url.error(), "Launcher manifest address"));
  return std::unique_ptr<ManifestEndpoint>(std::make_unique<HttpManifestEndpoint>(address, channel, client));
}

ManifestEndpointFactory ManifestEndpoints(base::http::Client client) {
  // The factory owns its client and hands it to each endpoint it makes, so it does not depend on
  // the caller's object.
  return [client = std::move(client)](const std::string& address, const std::string& channel) {
    return NewManifestEndpoint(address, channel, client);
  };
}

}  // namespace wl::launcherupdates
