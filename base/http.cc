/*
 * Sends HTTP requests through libcurl and returns the answer in memory or streams its body into a
 * sink. Client::Do checks the request, loads extra certificates and then loops: Call::Run makes
 * one request, and when the client's rule accepts a redirect, FollowRedirect rewrites the Hop for
 * the next round. During a request OnHeader, OnBody and OnProgress share one Transfer, which Run
 * reads afterwards to tell a whole answer, a cut one and a failure apart. The end of the context
 * wakes the poll and stops the call.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/text.h"

namespace wl::base::http {
namespace {

// Deleters for the C handles of libcurl and OpenSSL, so that the many early returns below free
// what they hold.
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlFree>;
using EasyHandle = std::unique_ptr<CURL, CurlEasyFree>;
using MultiHandle = std::unique_ptr<CURLM, CurlMultiFree>;
using HeaderList = std::unique_ptr<curl_slist, CurlSlistFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// The result of the one initialisation is kept, so after a failed start later calls report the
// same error instead of trying again. Url::Parse, Resolve, Url::String and Client::Do call this
// before they touch libcurl.
Error InitCurl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return New(fmt::format("initialise libcurl: {}", curl_easy_strerror(rc)));
  return Error();
}

// libcurl's messages start with a capital; ours are lower case. Acronyms
// ("SSL certificate problem") stay as they are.
std::string LowerFirst(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // A lower-case second letter marks an ordinary word: "Couldn't connect" becomes "couldn't
  // connect". The casts are needed because the ctype functions are undefined for a negative char.
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// "30s", or "1500ms" when not whole seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// nullopt when the address lacks the part.
Result<std::optional<std::string>> GetPart(CURLU* u, CURLUPart part) {
  // With flags 0 libcurl fills in no default port and decodes no percent escapes. The string it
  // hands out must be freed with curl_free, so it is copied first.
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, part, &value, 0);
  switch (rc) {
    case CURLUE_OK: {
      std::string s(value);
      curl_free(value);
      return s;
    }
    // These codes mean that the part is absent, which is not a failure. A whole address that lacks
    // its scheme or host also comes back as nullopt; Resolve and Url::String report that as
    // "incomplete".
    case CURLUE_NO_SCHEME:
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
      return std::optional<std::string>();
    default:
      return Fail("invalid address: " + LowerFirst(curl_url_strerror(rc)));
  }
}

// CURLU_NON_SUPPORT_SCHEME accepts schemes that libcurl cannot transfer. Parsing thus tells only
// whether the text is an address, and CheckScheme decides what may be requested.
Error SetPart(CURLU* u, CURLUPart part, const std::string& value) {
  CURLUcode rc = curl_url_set(u, part, value.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return New("invalid address: " + LowerFirst(curl_url_strerror(rc)));
  return Error();
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Narrower than IsToken: "GET" passes, while "get" and "M-SEARCH" do not.
bool IsUpperToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// A CR or LF in a value would end the line and start another header, and a NUL would cut short the
// C string that Configure builds. The explicit length 3 is needed because a plain literal would
// end at its NUL. The error quotes the name but leaves out the value, which may be a credential.
Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!IsToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return New(fmt::format("invalid header {}", Quote(name)));
    }
  }
  return Error();
}

// Do applies this to the first address and to the target of each redirect it follows, so a
// redirect cannot lead from https to http unless allow_http is set.
Error CheckScheme(const Url& url, bool allow_http) {
  if (url.scheme == "https" || (allow_http && url.scheme == "http")) return Error();
  return New(fmt::format("scheme {} is not allowed", Quote(url.scheme)));
}

// Makes an implied port comparable with a written one: https without a port and https with port
// 443 both give "443".
std::string EffectivePort(const Url& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "https") return "443";
  if (url.scheme == "http") return "80";
  return "";
}

// A move from http to https on the same host is a change of origin too, so FollowRedirect drops
// the credentials there.
bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && EqualFold(a.host, b.host) && EffectivePort(a) == EffectivePort(b);
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The certificates of the CA file and text, read once per call and handed to every
// TLS context of the call.
struct TrustAnchors {
  std::vector<Certificate> certs;
};

// Appends the certificates of pem to anchors; what names the text in errors.
Error ReadTrustAnchors(std::string_view pem, const std::string& what, TrustAnchors& anchors) {
  // The memory BIO reads pem in place, so pem must stay alive until the loop ends. The count taken
  // before the loop shows whether this text added anything: with two certificates from the file
  // and none in the embedded text, before is 2, the size stays 2, and the error names the embedded
  // text.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 &BIO_free);
  size_t before = anchors.certs.size();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) anchors.certs.emplace_back(x);
  ERR_clear_error();  // the loop ends on an "no start line" error
  if (anchors.certs.size() == before) return New(what + ": no certificate found");
  return Error();
}

// nullopt means that no extra certificates were asked for, and Configure then leaves the TLS
// context alone. File and text add up when both are given. A source that is given but holds no
// certificate fails the call instead of falling back on the system's store.
Result<std::optional<TrustAnchors>> LoadTrustAnchors(const std::string& path, std::string_view pem) {
  if (path.empty() && pem.empty()) return std::optional<TrustAnchors>();
  TrustAnchors anchors;
  if (!path.empty()) {
    auto file = ReadRegularFile(path, 4 << 20);
    if (!file) return Fail(Wrap(file.error(), "load ca file"));
    if (Error e = ReadTrustAnchors(*file, fmt::format("load ca file {}", Quote(path)), anchors)) return Fail(e);
  }
  if (!pem.empty()) {
    if (Error e = ReadTrustAnchors(pem, "load embedded ca", anchors)) return Fail(e);
  }
  return std::optional<TrustAnchors>(std::move(anchors));
}

// Adds the anchors to the context's store, which libcurl also fills with the
// system's (in 7.88 after this callback). The CA cache is off for these calls:
// a cached store is shared, and the anchors must reach no call that did not
// ask for them. Needs libcurl's OpenSSL backend, on Windows too.
CURLcode AddTrustAnchors(CURL*, void* ssl_ctx, void* data) {
  auto* anchors = static_cast<const TrustAnchors*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // X509_STORE_add_cert takes a reference of its own, so anchors keeps its certificates and can
  // fill the context of the next connection too. A result other than CURLE_OK makes libcurl give
  // up the connection.
  for (const Certificate& c : anchors->certs) {
    if (X509_STORE_add_cert(store, c.get()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

// The state that the callbacks share during one request. libcurl holds its address, so it must
// stay in place until the transfer is over.
struct Transfer {
  const Context* ctx;
  size_t max_body_bytes;
  Response response;
  bool headers_done = false;  // the final answer's headers have all arrived
  // The request's sink, and whether the client follows redirects (their
  // bodies stay out of the sink).
  BodySink* sink = nullptr;
  bool follows_redirects = false;
  long status = 0;  // of the answer under way, from its status line
  bool sink_begun = false;
  size_t sunk = 0;
  Error sink_error;

  // The body of a redirect about to be followed is collected in response.body instead, under the
  // same size limit. The answer depends on the status and Location, so it is right only once the
  // headers are in. A 302 without Location is a final answer and goes to the sink.
  bool ForSink() const {
    return sink && !(follows_redirects && IsRedirect(status) && !response.headers.Get("Location").empty());
  }
  // Begin, once; false when the sink refused.
  bool BeginSink() {
    if (sink_begun) return true;
    sink_begun = true;
    sink_error = sink->Begin(status, response.headers);
    return !sink_error;
  }
};

// Returning anything but len makes libcurl stop with CURLE_WRITE_ERROR. Both a refusal by the sink
// and a body over the limit end that way; Run tells them apart by sink_error and body_truncated.
size_t OnBody(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * count;
  if (t->ForSink()) {
    if (!t->BeginSink()) return 0;
    // What still fits is written before the stop. With a limit of 10 and 8 bytes sunk, a piece of
    // 5 finds room for 2: those are written and the body is marked truncated. A body of exactly 10
    // bytes is not marked, as only a further byte makes len exceed room.
    size_t room = t->max_body_bytes - t->sunk;
    size_t n = std::min(len, room);
    if (n > 0) {
      if (Error e = t->sink->Write(std::string_view(data, n))) {
        t->sink_error = e;
        return 0;
      }
    }
    t->sunk += n;
    if (len > room) {
      t->response.body_truncated = true;
      return 0;  // ends the transfer; the caller sees the flag, not an error
    }
    return len;
  }
  size_t room = t->max_body_bytes - t->response.body.size();
  if (len > room) {
    t->response.body.append(data, room);
    t->response.body_truncated = true;
    return 0;  // ends the transfer; the caller sees the flag, not an error
  }
  t->response.body.append(data, len);
  return len;
}

// Gets one header line per call, line end included: a status line, a field, or the blank line that
// ends the headers. It returns len even for a line without a usable field name, which is dropped
// without failing the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (HasPrefix(line, "HTTP/")) {
    // A new answer begins (after an interim 1xx one): only the last counts.
    t->response.headers = Headers();
    t->headers_done = false;
    // The code is the three characters after the first blank, so "HTTP/1.1 404 Not Found" and
    // "HTTP/2 404" both give 404. status is set to 0 first because from_chars leaves it unchanged
    // when it finds no number.
    size_t blank = line.find(' ');
    t->status = 0;
    if (blank != std::string_view::npos) {
      std::string_view code = line.substr(blank + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status);
    }
    return len;
  }
  if (line.empty()) {
    t->headers_done = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->response.headers.Add(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

// A result other than 0 aborts the transfer. This stops one that is busy inside
// curl_multi_perform, where the loop in Run cannot look at the context.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Transfer*>(p)->ctx->Done() ? 1 : 0;
}

// One request of a redirect chain. url and parsed describe the same address and must change
// together: libcurl is given url, while the origin check and the error texts use parsed.
struct Hop {
  std::string method;
  std::string url;
  Url parsed;
  Headers headers;
  std::string body;
  BodySink* sink = nullptr;
};

struct HopResult {
  Response response;
};

// POST, PUT and PATCH count even with an empty body, so that they announce a length of 0. Another
// method, such as DELETE, counts only when it has content.
bool SendsBody(const Hop& hop) {
  return hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH" || !hop.body.empty();
}

// Runs the requests of one Do, one after another. It owns nothing: the client, context, multi
// handle and anchors must outlive it.
class Call {
 public:
  Call(const Client& client, const Context& ctx, CURLM* multi, const TrustAnchors* anchors)
      : client_(client), ctx_(ctx), multi_(multi), anchors_(anchors) {}

  // Drives one request to its end on the calling thread. An answer with any HTTP status is a
  // success here, 404 and 500 included; errors are for transfers that fail, a context that ends
  // and a sink that refuses.
  Result<HopResult> Run(const Hop& hop) {
    EasyHandle easy(curl_easy_init());
    if (!easy) return Fail("create libcurl handle");
    Transfer transfer{&ctx_, client_.max_body_bytes, {}};
    transfer.sink = hop.sink;
    transfer.follows_redirects = static_cast<bool>(client_.redirect);
    char errbuf[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    if (Error e = Configure(easy.get(), hop, transfer, errbuf, headers)) return Fail(e);

    CURLMcode mc = curl_multi_add_handle(multi_, easy.get());
    if (mc != CURLM_OK) return Fail(New(LowerFirst(curl_multi_strerror(mc))));
    bool finished = false;
    CURLcode result = CURLE_OK;
    while (mc == CURLM_OK) {
      int running = 0;
      mc = curl_multi_perform(multi_, &running);
      int queued = 0;
      // The transfer's own result appears only in this queue, since curl_multi_perform reports
      // just the state of the multi handle.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
          finished = true;
          result = msg->data.result;
        }
      }
      // Tested before the poll, so that a finished transfer does not wait for more activity. An
      // answer that arrived whole is returned even if the context ended at the same moment.
      if (finished || mc != CURLM_OK || ctx_.Done()) break;
      // The context's end wakes the poll (curl_multi_wakeup); libcurl's own
      // timers shorten the wait as they need.
      mc = curl_multi_poll(multi_, nullptr, 0, 60'000, nullptr);
    }
    // The easy handle must leave the multi handle before it is cleaned up. Its connection can stay
    // in the multi handle's cache for the next hop.
    curl_multi_remove_handle(multi_, easy.get());

    // The sink's error comes first, because libcurl knows it merely as a failed write. A write
    // error with body_truncated set is the stop that OnBody made at the limit, and counts as a
    // complete answer.
    if (transfer.sink_error) return Fail(transfer.sink_error);
    bool complete = finished && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.response.body_truncated));
    if (!complete) {
      // Whether the answer had begun decides the wording, also when the
      // context ended the call.
      if (Error e = ctx_.Err()) {
        if (transfer.headers_done) return Fail(Error(std::make_shared<BodyReadError>(e.Text(), e)));
        return Fail(e);
      }
      if (mc != CURLM_OK) return Fail(New(LowerFirst(curl_multi_strerror(mc))));
      std::string text = result == CURLE_OPERATION_TIMEDOUT
                             ? TimedOut(easy.get(), hop)
                             : LowerFirst(errbuf[0] ? errbuf : curl_easy_strerror(result));
      if (transfer.headers_done) return Fail(Error(std::make_shared<BodyReadError>(std::move(text))));
      return Fail(New(std::move(text)));
    }

    // An answer without body reaches the sink too.
    if (transfer.ForSink() && !transfer.BeginSink()) return Fail(transfer.sink_error);
    HopResult out;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &out.response.status);
    // When a sink took the body, body is empty here, but body_truncated still tells the caller
    // whether the stream was cut.
    out.response.headers = std::move(transfer.response.headers);
    out.response.body = std::move(transfer.response.body);
    out.response.body_truncated = transfer.response.body_truncated;
    return out;
  }

 private:
  // The call's own time limit is the context's; libcurl times out only the
  // connection set-up and a stalled transfer, whose texts are ours.
  std::string TimedOut(CURL* c, const Hop& hop) const {
    curl_off_t connected = 0;
    // Connection set-up ends with the TLS handshake for https and with the TCP connection for
    // http. A time of 0 means that this point was not reached, so a connect_timeout of 30 seconds
    // gives "no connection within 30s"; a later time-out is a stall.
    curl_easy_getinfo(c, hop.parsed.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                      &connected);
    if (connected == 0) return "no connection within " + DurationText(client_.connect_timeout);
    return fmt::format("the transfer stalled: under {} {} a second for {}", client_.stall_bytes_per_second,
                       client_.stall_bytes_per_second == 1 ? "byte" : "bytes", DurationText(client_.stall_time));
  }

  // Sets up the handle for one hop. libcurl keeps pointers to the body, errbuf, transfer, anchors
  // and header list without copying them, so they must stay unchanged in place until the transfer
  // ends.
  Error Configure(CURL* c, const Hop& hop, Transfer& transfer, char* errbuf, HeaderList& list) {
    const char* protocols = client_.allow_http ? "http,https" : "https";
    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Do follows redirects itself, which lets the client's rule, the scheme check and the removal
    // of credentials act at each step.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // Progress is off by default in libcurl, and OnProgress would then not be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    if (!client_.use_proxy) {
      // Both: an empty proxy turns off the variables' proxy, and "*" their
      // no_proxy list's reading too.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    }
    if (client_.connect_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client_.connect_timeout.count()));
    }
    if (client_.stall_time.count() > 0) {
      // A limit of 0 would switch the stall check off, as no speed is below it; hence the minimum
      // of 1.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(client_.stall_bytes_per_second, 1L));
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client_.stall_time.count()));
    }
    if (anchors_) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &AddTrustAnchors);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, anchors_);
      curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }

    // POST has no branch because CURLOPT_POSTFIELDS below selects it. Methods such as PUT and
    // DELETE replace the verb by name. HEAD needs CURLOPT_NOBODY, or libcurl would wait for a body
    // that does not come.
    if (hop.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (hop.method != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    bool sends_body = SendsBody(hop);
    if (sends_body) {
      // The explicit size lets the body hold NUL bytes; without it libcurl would measure the body
      // with strlen.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
    }

    // Once the list has an entry, curl_slist_append returns the same head again. Ownership is
    // released first because reset would otherwise free the list just extended. On failure list
    // still owns the old entries.
    auto append = [&list](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return false;
      (void)list.release();
      list.reset(next);
      return true;
    };
    bool ok = true;
    for (const auto& [name, value] : hop.headers.fields()) {
      // "Name;" is libcurl's form for a field with an empty value.
      ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise add a form Content-Type to a body, and an Expect
    // that costs a round trip.
    if (sends_body && !hop.headers.Has("Content-Type")) ok = ok && append("Content-Type:");
    if (!hop.headers.Has("Expect")) ok = ok && append("Expect:");
    if (!ok) return New("build request headers");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    return Error();
  }

  const Client& client_;
  const Context& ctx_;
  CURLM* multi_;
  const TrustAnchors* anchors_;
};

// The request that follows a redirect answer: 301, 302 and 303 turn anything
// but GET and HEAD into a GET without body; 307 and 308 repeat the request.
// Credentials meant for one origin are not sent to another.
void FollowRedirect(Hop& hop, long status, std::string next_url, Url next) {
  // The two headers describe the dropped body, so they go with it: a POST answered with 303
  // continues as a plain GET, while one answered with 307 is sent again with body and headers
  // intact.
  if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.clear();
    hop.headers.Remove("Content-Type");
    hop.headers.Remove("Content-Length");
  }
  // Must come before hop.parsed is overwritten, as it compares the old address with the new.
  // Removed headers do not return: a chain that leaves an origin and comes back continues without
  // Authorization.
  if (!SameOrigin(hop.parsed, next)) {
    for (std::string_view name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) hop.headers.Remove(name);
  }
  hop.url = std::move(next_url);
  hop.parsed = std::move(next);
}

}  // namespace

Result<Url> Url::Parse(std::string_view text) {
  if (Error e = InitCurl()) return Fail(e);
  // SetPart passes a C string, so libcurl would see only the text before a NUL and accept a
  // different address.
  if (text.find('\0') != std::string_view::npos) return Fail("invalid address: contains a NUL byte");
  UrlHandle h(curl_url());
  if (!h) return Fail("invalid address: out of memory");
  if (Error e = SetPart(h.get(), CURLUPART_URL, std::string(text))) return Fail(e);
  Url url;
  // A row sets one of its two targets. user and password are optional, which keeps an empty one
  // apart from an absent one; the plain parts are "" when absent.
  struct Field {
    CURLUPart part;
    std::optional<std::string>* optional;
    std::string* plain;
  };
  const Field fields[] = {
      {CURLUPART_SCHEME, nullptr, &url.scheme}, {CURLUPART_USER, &url.user, nullptr},
      {CURLUPART_PASSWORD, &url.password, nullptr}, {CURLUPART_HOST, nullptr, &url.host},
      {CURLUPART_PORT, nullptr, &url.port}, {CURLUPART_PATH, nullptr, &url.path},
      {CURLUPART_QUERY, nullptr, &url.query}, {CURLUPART_FRAGMENT, nullptr, &url.fragment},
  };
  for (const Field& f : fields) {
    auto value = GetPart(h.get(), f.part);
    if (!value) return Fail(value.error());
    if (f.optional) {
      *f.optional = std::move(*value);
    } else if (*value) {
      *f.plain = std::move(**value);
    }
  }
  // libcurl reads "https:/h/x" and "https:///h/x" as naming the host h; only
  // an authority after "//" names one.
  size_t colon = text.find(':');
  // For rest "//h/x" the search from index 2 finds the slash at 3, and the host stays. For
  // "///h/x" it finds one at 2, so the host is cleared.
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!(rest.size() > 2 && rest.starts_with("//") && rest.find_first_of("/?#", 2) != 2)) url.host.clear();
  return url;
}

// Turns a Location value into a whole address: an absolute reference replaces base, and a relative
// one is read against it, so "../b" seen from path /x/y/a gives /x/b.
Result<std::string> Resolve(std::string_view base, std::string_view reference) {
  if (Error e = InitCurl()) return Fail(e);
  if (base.find('\0') != std::string_view::npos || reference.find('\0') != std::string_view::npos) {
    return Fail("invalid address: contains a NUL byte");
  }
  UrlHandle h(curl_url());
  if (!h) return Fail("invalid address: out of memory");
  // Setting a whole address on a handle that holds one reads it relative to
  // the one held.
  if (Error e = SetPart(h.get(), CURLUPART_URL, std::string(base))) return Fail(e);
  if (Error e = SetPart(h.get(), CURLUPART_URL, std::string(reference))) return Fail(e);
  auto text = GetPart(h.get(), CURLUPART_URL);
  if (!text) return Fail(text.error());
  if (!*text) return Fail("invalid address: incomplete");
  return std::move(**text);
}

std::string Url::HostPort() const { return port.empty() ? host : host + ":" + port; }

// Sets the parts one by one; after the first that libcurl refuses, the remaining steps are skipped
// and its error is returned. An empty path becomes "/".
Result<std::string> Url::String() const {
  if (Error e = InitCurl()) return Fail(e);
  UrlHandle h(curl_url());
  if (!h) return Fail("invalid address: out of memory");
  if (scheme.empty() || host.empty()) return Fail("invalid address: scheme and host are required");
  Error e = SetPart(h.get(), CURLUPART_SCHEME, scheme);
  if (!e && user) e = SetPart(h.get(), CURLUPART_USER, *user);
  if (!e && password) e = SetPart(h.get(), CURLUPART_PASSWORD, *password);
  if (!e) e = SetPart(h.get(), CURLUPART_HOST, host);
  if (!e && !port.empty()) e = SetPart(h.get(), CURLUPART_PORT, port);
  if (!e) e = SetPart(h.get(), CURLUPART_PATH, path.empty() ? "/" : path);
  if (!e && !query.empty()) e = SetPart(h.get(), CURLUPART_QUERY, query);
  if (!e && !fragment.empty()) e = SetPart(h.get(), CURLUPART_FRAGMENT, fragment);
  if (e) return Fail(e);
  auto text = GetPart(h.get(), CURLUPART_URL);
  if (!text) return Fail(text.error());
  if (!*text) return Fail("invalid address: incomplete");
  // Parts are taken as written, so only a second parse tells whether the
  // whole is an address.
  if (auto again = Parse(**text); !again) return Fail(again.error());
  return std::move(**text);
}

// Works on a copy, so the credentials stay in the original. The query is kept, except in the
// fallback for parts that do not form an address.
std::string Url::Redacted() const {
  Url plain = *this;
  plain.user.reset();
  plain.password.reset();
  plain.fragment.clear();
  if (auto s = plain.String()) return *s;
  return scheme + "://" + HostPort() + path;
}

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Removes all fields with that name in any case, as Add appends and may leave several.
void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// The first match wins. A missing field and an empty one both give ""; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

Result<Response> Client::Get(const Context& ctx, std::string url, Headers headers) const {
  return Do(ctx, Request{.method = "GET", .url = std::move(url), .headers = std::move(headers), .body = {}});
}

Result<Response> Client::Do(const Context& parent, const Request& request) const {
  if (Error e = InitCurl()) return Fail(e);
  if (!IsUpperToken(request.method)) return Fail(fmt::format("invalid request method {}", Quote(request.method)));
  const std::string verb = AsciiLower(request.method);
  auto parsed = Url::Parse(request.url);
  // Without a parsed address there is nothing to redact, so the error is wrapped with the method
  // alone and not with the raw text, which may hold a password.
  if (!parsed) return Fail(Wrap(parsed.error(), verb));

  Hop hop{request.method, request.url, std::move(*parsed), request.headers, request.body, request.body_sink};
  // Reads hop at the time of the call, so after a redirect the errors name the address then in
  // use.
  auto what = [&] { return verb + " " + hop.parsed.Redacted(); };
  if (Error e = CheckHeaders(hop.headers)) return Fail(Wrap(e, what()));
  if ((hop.method == "GET" || hop.method == "HEAD") && !hop.body.empty()) {
    return Fail(Wrap(New("a request body needs another method"), what()));
  }
  if (Error e = CheckScheme(hop.parsed, allow_http)) return Fail(Wrap(e, what()));
  auto loaded = LoadTrustAnchors(ca_file, ca_pem);
  if (!loaded) return Fail(Wrap(loaded.error(), what()));
  const std::optional<TrustAnchors>& anchors = *loaded;

  // A child context only when the client has a limit of its own.
  std::optional<ScopedContext> limited;
  // The limit covers the whole call with its redirects, not each request. ctx refers into limited,
  // which therefore has to live until the loop ends.
  if (timeout.count() > 0) limited.emplace(WithTimeout(parent, timeout));
  const Context& ctx = limited ? limited->ctx() : parent;
  if (Error e = ctx.Err()) return Fail(Wrap(e, what()));

  // One multi handle for the whole call: its connection cache lets a redirect
  // to the same host reuse the connection.
  MultiHandle multi(curl_multi_init());
  if (!multi) return Fail(Wrap(New("create libcurl handle"), what()));
  // The callback uses the raw multi handle. wake is declared after multi and so is destroyed
  // before it.
  DoneRegistration wake = ctx.OnDone([m = multi.get()] { curl_multi_wakeup(m); });

  Call call(*this, ctx, multi.get(), anchors ? &*anchors : nullptr);
  // requests is the number sent so far: the redirect rule gets 1 at the first redirect and 2 at
  // the second. The loop has no maximum of its own, so a bound on the chain has to come from that
  // rule returning an error.
  for (int requests = 1;; ++requests) {
    auto answer = call.Run(hop);
    if (!answer) return Fail(Wrap(answer.error(), what()));
    const std::string location = answer->response.headers.Get("Location");
    // Without a redirect rule the caller receives the redirect answer itself.
    if (!IsRedirect(answer->response.status) || location.empty() || !redirect) {
      return std::move(answer->response);
    }
    auto next_url = Resolve(hop.url, location);
    if (!next_url) return Fail(Wrap(Wrap(next_url.error(), "redirect"), what()));
    auto next = Url::Parse(*next_url);
    if (!next) return Fail(Wrap(Wrap(next.error(), "redirect"), what()));
    const std::string hop_what = "redirect to " + next->Redacted();
    // hop stays as it was until both the rule and the scheme check have passed, so a refusal names
    // the redirecting address as well as the target.
    if (Error refusal = redirect(requests, hop.parsed, *next)) return Fail(Wrap(Wrap(refusal, hop_what), what()));
    if (Error e = CheckScheme(*next, allow_http)) return Fail(Wrap(Wrap(e, hop_what), what()));
    FollowRedirect(hop, answer->response.status, std::move(*next_url), std::move(*next));
  }
}

std::string_view ReasonPhrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "";
}

// 404 gives "404 Not Found"; 299 is not in the table and gives "299" without a trailing blank.
std::string StatusText(long status) {
  std::string_view reason = ReasonPhrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

}  // namespace wl::base::http
