// The client against a real HTTPS release service on loopback, trusted
// through the per-run test CA.
#include "launcher/headlessreleases/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "testing/support/https_fixture.h"
#include "testing/support/server.h"
#include "testing/releaseservice/payload.h"
#include "testing/releaseservice/signer.h"

namespace wl::headlessreleases {
namespace {

using releaseservice::Digest;
using releaseservice::Payload;
using releaseservice::SigningKey;

const std::string kPath = "/api/headless/v1/updates";
// The redirect rule's own message, which ends a longer error that also names the request.
const char* kRedirectRefused = "Wintrope release redirect left the configured HTTPS origin";

// Gives each test a running HTTPS server and a new signing key. The clients it makes hold that
// key's public half, so a manifest passes only if it was signed through Signed.
class ClientTest : public test::HttpsFixture {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. This macro makes it end
    // this one too, before anything relies on the server.
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    auto key = SigningKey::Generate();
    ASSERT_TRUE(key);
    key_.emplace(std::move(*key));
  }

  // An empty url selects the folder that Serve fills. The check is an EXPECT because ASSERT macros
  // work only in functions that return void.
  Client MakeClient(std::string url = "") {
    auto c = New(url.empty() ? server_->Url(kPath) : url, repo_, key_->PublicKeyBase64(), TrustingClient());
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  // A valid payload that the tests change one field at a time. The two architectures have
  // different digests, so picking the wrong image shows up in the result.
  Payload Stable() const {
    return Payload{.version = "1.4.0", .channel = "stable", .repository = repo_,
                   .images = {{.arch = "amd64", .digest = Digest('a')}, {.arch = "arm64", .digest = Digest('b')}}};
  }

  // Tests call this again for the same channel to replace the earlier answer, while the client
  // stays the same.
  void Serve(const std::string& channel, const std::string& body, int status = 200) {
    server_->Handle("GET", kPath + "/" + channel + ".json", test::Reply(status, "application/json", body));
  }

  // Signs exactly the JSON text that goes into the envelope, so a changed payload is still
  // correctly signed and gets past the signature check.
  std::string Signed(const Payload& p) { return *key_->Envelope(p.Json()); }

  // Built from the registry host of the build, because New refuses a repository on another host.
  std::string repo_ = std::string(RegistryHost()) + "/wintrope/headless";
  std::optional<SigningKey> key_;
};

TEST_F(ClientTest, ResolvesEachChannelAndArchitecture) {
  Serve("stable", Signed(Stable()));
  Payload beta = Stable();
  beta.version = "2.0.0-beta.1";
  beta.channel = "beta";
  // The order is the reverse of Stable's, so the test fails if an image is chosen by position
  // instead of architecture.
  beta.images = {{.arch = "arm64", .digest = Digest('d')}, {.arch = "amd64", .digest = Digest('c')}};
  Serve("beta", Signed(beta));
  std::string accept, path;
  // Records what the server received, for the checks after the loop. The handler holds references
  // to the two local strings, so they must outlive its last call.
  server_->Handle("GET", kPath + "/alpha.json", [&](const httplib::Request& req, httplib::Response& res) {
    accept = req.get_header_value("Accept");
    path = req.path;
    Payload alpha = Stable();
    alpha.version = "2.1.0-alpha.7+build.3";
    alpha.channel = "alpha";
    res.set_content(Signed(alpha), "application/json");
  });

  // Trailing slashes of the configured folder are dropped before the name.
  Client c = MakeClient(server_->Url(kPath + "//"));
  struct Case {
    std::string channel, arch;
    Release want;
  };
  // The expected image joins the repository and the digest with "@", which pins the exact content
  // rather than a tag. The alpha row expects digest b because that payload keeps Stable's images.
  const std::vector<Case> cases = {
      {"stable", "amd64", {"1.4.0", "amd64", repo_ + "@" + Digest('a')}},
      {"stable", "arm64", {"1.4.0", "arm64", repo_ + "@" + Digest('b')}},
      {"beta", "amd64", {"2.0.0-beta.1", "amd64", repo_ + "@" + Digest('c')}},
      {"beta", "arm64", {"2.0.0-beta.1", "arm64", repo_ + "@" + Digest('d')}},
      {"alpha", "arm64", {"2.1.0-alpha.7+build.3", "arm64", repo_ + "@" + Digest('b')}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.channel + " " + k.arch);
    auto r = c.Resolve(base::Context::Background(), k.channel, k.arch);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, k.want);
  }
  EXPECT_EQ(accept, "application/json");
  // The client was given a folder ending in "//", so this also shows that just one slash is left
  // before the file name.
  EXPECT_EQ(path, kPath + "/alpha.json");
}

// Each fault a release service can serve, as a real answer, with its text.
TEST_F(ClientTest, RefusesEachFaultyManifest) {
  // A proper key pair that the client does not know: its envelope is well formed and fails only
  // because of who signed it.
  auto other_key = SigningKey::Generate();
  ASSERT_TRUE(other_key);
  // Starts from a fresh valid payload, applies one change and signs the result with the right key.
  // Each case built this way therefore fails for the changed field and not for its signature.
  auto with = [this](auto change) {
    Payload p = Stable();
    change(p);
    return Signed(p);
  };
  const std::string kSignature = "Wintrope could not verify this release's publisher signature; nothing was installed";
  const std::string kMismatch = "Wintrope release does not match this product, repository, or channel";
  const std::string kVersion = "invalid Wintrope release version for this channel";
  const std::string kImage = "invalid or duplicate Wintrope release image";
  std::string signed_stable = Signed(Stable());
  std::string tampered = signed_stable;
  // Writes B where an A already stands, so the byte differs whatever the key and payload were, and
  // the text stays within the base64 alphabet.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';  // a byte of the base64 payload

  struct Case {
    std::string name, body;
    // An empty string means that the call must succeed. With two entries, the first is for amd64
    // and the second for arm64.
    std::vector<std::string> errors;  // for amd64 and arm64; one entry: both
    int status = 200;
  };
  // The version limit is tested on both sides: "1.4.0+" has 6 characters, so 59 more make 65 and
  // are refused, while 58 make 64 and pass. A faulty image entry fails both architectures, even
  // the one it does not describe, because the whole list is checked. A missing image fails only
  // the architecture that asks for it. The two HTTP rows carry a valid manifest, so the status
  // alone causes the refusal.
  const std::vector<Case> cases = {
      {"signed by another key", *other_key->Envelope(Stable().Json()), {kSignature}},
      {"payload changed after signing", tampered, {kSignature}},
      {"not JSON", "<html>release</html>", {kSignature}},
      {"empty body", "", {kSignature}},
      {"of the beta channel", with([](Payload& p) { p.channel = "beta"; }), {kMismatch}},
      {"of another repository",
       with([](Payload& p) { p.repository = std::string(RegistryHost()) + "/wintrope/other"; }), {kMismatch}},
      {"of another product", with([](Payload& p) { p.product = "wintrope-desktop"; }), {kMismatch}},
      {"of another schema", with([](Payload& p) { p.schema_version = 2; }), {kMismatch}},
      {"a beta version on stable", with([](Payload& p) { p.version = "2.0.0-beta.1"; }), {kVersion}},
      {"a release-candidate version", with([](Payload& p) { p.version = "1.4.0-rc.1"; }), {kVersion}},
      {"a version of 65 characters", with([](Payload& p) { p.version = "1.4.0+" + std::string(59, 'b'); }),
       {kVersion}},
      {"a version of 64 characters", with([](Payload& p) { p.version = "1.4.0+" + std::string(58, 'b'); }), {""}},
      {"a second amd64 image",
       with([](Payload& p) { p.images.push_back({.arch = "amd64", .digest = Digest('e')}); }), {kImage}},
      {"a windows image",
       with([](Payload& p) { p.images.push_back({.os = "windows", .arch = "amd64", .digest = Digest('e')}); }),
       {kImage}},
      {"an s390x image", with([](Payload& p) { p.images.push_back({.arch = "s390x", .digest = Digest('e')}); }),
       {kImage}},
      {"an upper-case digest", with([](Payload& p) { p.images[1].digest = Digest('B'); }), {kImage}},
      {"a short digest", with([](Payload& p) { p.images[0].digest = "sha256:abc"; }), {kImage}},
      {"a digest of another algorithm",
       with([](Payload& p) { p.images[0].digest = "sha512:" + std::string(64, 'a'); }), {kImage}},
      {"only an arm64 image", with([](Payload& p) { p.images.erase(p.images.begin()); }),
       {"Wintrope release has no Linux amd64 image", ""}},
      {"no images", with([](Payload& p) { p.images.clear(); }),
       {"Wintrope release has no Linux amd64 image", "Wintrope release has no Linux arm64 image"}},
      {"HTTP 404", signed_stable, {"Wintrope release information is unavailable (HTTP 404)"}, 404},
      {"HTTP 500", signed_stable, {"Wintrope release information is unavailable (HTTP 500)"}, 500},
  };
  // One client serves all the cases, so a refused manifest must leave nothing behind that affects
  // the next call.
  Client c = MakeClient();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Serve("stable", k.body, k.status);
    for (int i = 0; i < 2; ++i) {
      std::string arch = i == 0 ? "amd64" : "arm64";
      // A single entry is used for both rounds; otherwise the round's number selects the entry.
      std::string want = k.errors[k.errors.size() == 1 ? 0 : i];
      auto r = c.Resolve(base::Context::Background(), "stable", arch);
      if (want.empty()) {
        EXPECT_TRUE(r) << arch << ": " << r.error().Text();
      } else {
        ASSERT_FALSE(r) << arch;
        EXPECT_EQ(r.error().Text(), want) << arch;
      }
    }
  }
}

TEST_F(ClientTest, ReadsAtMostOneMebibyte) {
  std::string envelope = Signed(Stable());
  // Pads with spaces after the JSON value, which a parser may skip, so the envelope stays valid at
  // exactly the cap.
  std::string exact = envelope + std::string((1 << 20) - envelope.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  Client c = MakeClient();

  Serve("stable", exact);
  auto r = c.Resolve(base::Context::Background(), "stable", "amd64");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->version, "1.4.0");

  // One byte more, 1048577 in all, is refused for its size although the manifest in it is still
  // valid.
  Serve("stable", exact + " ");
  r = c.Resolve(base::Context::Background(), "stable", "amd64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Wintrope release information is too large");

  // Far more than the cap, sent slowly in pieces: refused once the cap is
  // passed, without waiting for the rest.
  server_->Handle("GET", kPath + "/stable.json",
                  server_->SlowBody(std::string(64 << 10, 'x'), 1000, std::chrono::milliseconds(1)));
  // Sixteen pieces of 64 KiB fill the cap exactly, so the seventeenth is the one that passes it.
  r = c.Resolve(base::Context::Background(), "stable", "amd64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Wintrope release information is too large");
}

TEST_F(ClientTest, FollowsRedirectsOnlyWithinTheOrigin) {
  // The plain HTTP server offers the same valid manifest. If the client followed a redirect there,
  // the call would succeed and the test would notice.
  auto plain = test::Server::StartHttp();
  ASSERT_TRUE(plain);
  Serve("stable", Signed(Stable()));
  const std::string target = kPath + "/stable.json";
  plain->get()->Handle("GET", target, test::Reply(200, "application/json", Signed(Stable())));
  server_->RedirectChain(5, target);

  struct Case {
    std::string name, location;
    bool followed;
  };
  std::string port = std::to_string(server_->port());
  // The first redirect counts as well: going to /hop/3 takes four redirects and so five requests,
  // which is the limit, and /hop/4 needs one more. Most refused rows differ from the origin in one
  // respect, such as the scheme, the host name or the port. Using localhost shows that the names
  // are compared as text, not by the machine they lead to.
  const std::vector<Case> cases = {
      {"a relative path", target, true},
      {"the same origin, absolute", server_->Url(target), true},
      {"four redirects in a row", "/hop/3", true},
      {"a fifth redirect", "/hop/4", false},
      {"another host name for the same server", server_->Url(target, "localhost"), false},
      {"plain http", plain->get()->Url(target), false},
      {"plain http on the same port", "http://127.0.0.1:" + port + target, false},
      {"user information", "https://user@127.0.0.1:" + port + target, false},
      {"the same host without the port", "https://127.0.0.1" + target, false},
  };
  // This folder answers with nothing but a redirect, so the rule is asked in every case.
  Client c = MakeClient(server_->Url("/api/headless/v1/updates-moved"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Replaces the previous case's redirect. Status 307 keeps the request a GET with its headers.
    server_->Handle("GET", "/api/headless/v1/updates-moved/stable.json", test::Redirect(k.location, 307));
    auto r = c.Resolve(base::Context::Background(), "stable", "amd64");
    if (k.followed) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->version, "1.4.0");
    } else {
      ASSERT_FALSE(r);
      // The client's request error names the hop that redirected.
      EXPECT_TRUE(r.error().Text().starts_with("check Wintrope release: get https://127.0.0.1:" + port + "/"))
          << r.error().Text();
      // The start and the end are checked apart, because the address between them depends on the
      // hop that was refused.
      EXPECT_TRUE(r.error().Text().ends_with(kRedirectRefused)) << r.error().Text();
    }
  }
}

TEST_F(ClientTest, TransportFailures) {
  Client c = MakeClient();
  // A body cut off before its announced length.
  server_->Handle("GET", kPath + "/stable.json", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes, sends 11 and then gives up: offset is the number of bytes sent so far,
    // so the second call returns false and the connection is cut.
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("{\"Payload\":", 11);
      return true;
    });
  });
  auto r = c.Resolve(base::Context::Background(), "stable", "amd64");
  ASSERT_FALSE(r);
  // The headers had arrived when the body failed, which is why the text begins with "read" and not
  // with "check".
  EXPECT_TRUE(r.error().Text().starts_with("read Wintrope release: get https://127.0.0.1:")) << r.error().Text();

  // A server that is not trusted: the default client knows no test CA.
  auto untrusted = New(server_->Url(kPath), repo_, key_->PublicKeyBase64());
  // New succeeds because it only checks its arguments and connects to nothing. The certificate
  // matters first in Resolve.
  ASSERT_TRUE(untrusted);
  // The manifest is valid and correctly signed, so the failure below can come only from the
  // connection.
  Serve("stable", Signed(Stable()));
  r = untrusted->Resolve(base::Context::Background(), "stable", "amd64");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("check Wintrope release: ")) << r.error().Text();

  // A body that trickles in ends with the caller's limit.
  server_->Handle("GET", kPath + "/alpha.json", server_->SlowBody("{", 1000, std::chrono::milliseconds(50)));
  {
    // One byte every 50 milliseconds would take about 50 seconds for the whole body. Data keeps
    // arriving, so a limit on silence alone would not end this; the deadline has to cover the
    // entire exchange.
    base::ScopedContext limited = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
    r = c.Resolve(limited.ctx(), "alpha", "amd64");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded())) << r.error().Text();
  }

  // The caller's limit ends a server that never answers.
  server_->Handle("GET", kPath + "/beta.json", server_->NeverAnswer());
  // Unlike the trickling body, this server sends nothing at all, so the deadline must also end the
  // wait for the first byte of the answer.
  base::ScopedContext limited = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  r = c.Resolve(limited.ctx(), "beta", "amd64");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded())) << r.error().Text();
}

// The exchange's own limit of 30 seconds, with a client that has none.
TEST_F(ClientTest, EndsAServerThatNeverAnswers) {
  server_->Handle("GET", kPath + "/stable.json", server_->NeverAnswer());
  base::http::Client unlimited = TrustingClient();
  // Zero turns the client's own limit off, which leaves the one that Resolve puts on the context.
  unlimited.timeout = std::chrono::milliseconds(0);
  auto c = New(server_->Url(kPath), repo_, key_->PublicKeyBase64(), unlimited);
  ASSERT_TRUE(c);
  // A steady clock is used because a change of the system time during the wait would falsify the
  // measurement.
  auto start = std::chrono::steady_clock::now();
  auto r = c->Resolve(base::Context::Background(), "stable", "amd64");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded())) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("check Wintrope release: ")) << r.error().Text();
  // One second of slack below the 30 allows for timer differences, and fifteen above for a slow
  // machine. The test really waits this long.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(45));
}

TEST_F(ClientTest, ChecksChannelAndArchitectureFirst) {
  // No manifest is served under this folder, so a request sent by mistake would end in another
  // error than the ones expected here.
  Client c = MakeClient(server_->Url("/nothing-here"));
  struct Case {
    std::string channel, arch, error;
  };
  // The row with both values wrong expects the channel's error, which fixes the order of the two
  // checks. Names are matched exactly, so "Stable" and "x86_64" are refused. The last row shows
  // that the architecture is quoted in the message, with its line break written as an escape.
  const std::vector<Case> cases = {
      {"latest", "amd64", "unsupported Wintrope release channel"},
      {"Stable", "amd64", "unsupported Wintrope release channel"},
      {"", "amd64", "unsupported Wintrope release channel"},
      {"latest", "386", "unsupported Wintrope release channel"},
      {"stable", "386", "Wintrope is not available for Docker architecture \"386\""},
      {"beta", "x86_64", "Wintrope is not available for Docker architecture \"x86_64\""},
      {"beta", "arm/v7\n", "Wintrope is not available for Docker architecture \"arm/v7\\n\""},
  };
  for (const Case& k : cases) {
    auto r = c.Resolve(base::Context::Background(), k.channel, k.arch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.error);
  }
}

// Needs no server, since New judges the three texts without a request.
TEST(NewTest, ChecksRepositoryThenUrlThenKey) {
  const std::string host(RegistryHost());
  const std::string repo = host + "/wintrope/headless";
  const std::string url = "https://127.0.0.1:8443/api/headless/v1/updates";
  // 32 bytes encode to 44 characters, the last of them "=".
  const std::string key = base::Base64Encode(std::string(32, '\x07'));
  const std::string kRepo = "invalid Wintrope release repository";
  const std::string kUrl =
      "Wintrope release URL must be an HTTPS directory without credentials, query, or fragment";
  const std::string kKey = "invalid Wintrope release verification key";
  // The URL-safe alphabet spells the same bytes with "-" and "_".
  std::string url_safe_key = base::Base64Encode(std::string(32, '\xfb'));
  for (char& ch : url_safe_key) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  std::string key_stray_bits = key;
  // Character 42 is the last before the "=" and carries only four bits of the key. Here it is "c",
  // 011100 in binary; "d" is 011101, which changes just the two unused bits. A lenient decoder
  // returns the same 32 bytes, so only encoding them again reveals the difference.
  key_stray_bits[42] = key_stray_bits[42] == 'c' ? 'd' : 'c';  // same bytes, other padding bits
  struct Case {
    std::string repository, url, key, error;
  };
  // An empty error means that New must succeed. The repository rows try each way to break the
  // two-part form: a doubled or leading separator, an upper-case letter, an empty, missing or
  // third part, a tag and a digest. The key rows include lengths of 31 and 33 bytes, one on each
  // side of the required 32.
  const std::vector<Case> cases = {
      {repo, url, key, ""},
      {host + "/a.b_c-d/e_f", url, key, ""},
      {host + "/wintrope/e__f", url, key, kRepo},
      {host + "/wintrope/headless.v2", "https://releases.example/api/headless/v1/updates/", key, ""},
      {"other.example/wintrope/headless", url, key, kRepo},
      {"x" + repo, url, key, kRepo},
      {host + "/wintrope", url, key, kRepo},
      {host + "/wintrope/headless/extra", url, key, kRepo},
      {host + "/Wintrope/headless", url, key, kRepo},
      {host + "/wintrope/headless:1.4.0", url, key, kRepo},
      {host + "/wintrope/headless@" + Digest('a'), url, key, kRepo},
      {host + "/wintrope/-headless", url, key, kRepo},
      {host + "/wintrope/head..less", url, key, kRepo},
      {host + "//headless", url, key, kRepo},
      {"", url, key, kRepo},
      {"bad repo", "http://x", "bad key", kRepo},  // the repository is checked first
      {repo, "http://127.0.0.1:8443/api/headless/v1/updates", key, kUrl},
      {repo, "https://user:pw@127.0.0.1:8443/api/headless/v1/updates", key, kUrl},
      {repo, "https://user@127.0.0.1:8443/api/headless/v1/updates", key, kUrl},
      {repo, url + "?channel=stable", key, kUrl},
      {repo, url + "?", key, kUrl},
      {repo, url + "#top", key, kUrl},
      {repo, "/api/headless/v1/updates", key, kUrl},
      {repo, "https://", key, kUrl},
      {repo, "https:///api/headless/v1/updates", key, kUrl},
      {repo, "https:/api/headless/v1/updates", key, kUrl},
      {repo, "", key, kUrl},
      {repo, "not a url", "bad key", kUrl},  // then the URL
      {repo, url, "", kKey},
      {repo, url, key.substr(0, 43), kKey},
      {repo, url, base::Base64Encode(std::string(31, '\x07')), kKey},
      {repo, url, base::Base64Encode(std::string(33, '\x07')), kKey},
      {repo, url, key_stray_bits, kKey},
      {repo, url, key + "\n", kKey},
      {repo, url, " " + key, kKey},
      {repo, url, base::Base64Encode(std::string(32, '\xfb')), ""},
      {repo, url, url_safe_key, kKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository + " | " + c.url + " | " + c.key);
    // Without a client argument New uses DefaultHttp, which is only stored here.
    auto r = New(c.url, c.repository, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(ConfigTest, EnabledWithAllThree) {
  // The values need not be usable, since Enabled only asks whether each one is empty. The extra
  // parentheses keep the preprocessor from splitting the macro's argument at the commas inside the
  // braces.
  EXPECT_TRUE((Config{"u", "r", "k"}.Enabled()));
  EXPECT_FALSE((Config{"", "r", "k"}.Enabled()));
  EXPECT_FALSE((Config{"u", "", "k"}.Enabled()));
  EXPECT_FALSE((Config{"u", "r", ""}.Enabled()));
}

}  // namespace
}  // namespace wl::headlessreleases
