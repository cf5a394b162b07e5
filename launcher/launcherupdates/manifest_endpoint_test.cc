/*
 * Runs the manifest endpoint against a local HTTPS server, first alone and then behind the channel
 * provider. The fixture makes a signing key for each test, and its helpers build a signed
 * manifest, serve it under a channel's path and open an endpoint on that path. The tests cover the
 * request as sent, the decoded release, the split between no release and a failure, the redirect
 * rules, and downloads whose length differs from the manifest's size.
 */
#include "launcher/launcherupdates/manifest_endpoint.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/encoding.h"
#include "testing/support/https_fixture.h"
#include "testing/support/server.h"
#include "base/json.h"
#include "launcher/launcherupdates/channel_provider.h"
#include "testing/releaseservice/signer.h"

namespace wl::launcherupdates {
namespace {

const base::Context ctx = base::Context::Background();
// The running version, platform and arch. Manifests in these tests count as newer or older against
// 1.1.0-beta.1.
const UpdateRequest kRequest{"1.1.0-beta.1", "linux", "amd64"};
constexpr const char* kPath = "/api/launcher/v1/updates/";

class EndpointTest : public test::HttpsFixture {
 protected:
  void SetUp() override {
    // The base fixture must come up first, since the server and its certificate authority come
    // from there. The macro stops this setup if that failed.
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    auto k = releaseservice::SigningKey::Generate();
    ASSERT_TRUE(k);
    key_ = std::make_unique<releaseservice::SigningKey>(*k);
  }

  base::http::Client client() const {
    // Starts from the real default client and changes only the authority file, so that the tests
    // meet the real size limit and redirect rules.
    base::http::Client c = DefaultManifestClient();
    c.ca_file = ca().ca_file();
    return c;
  }
  std::string address(const std::string& channel) const { return server_->Url(std::string(kPath) + channel); }
  std::unique_ptr<ManifestEndpoint> endpoint(const std::string& channel) {
    auto e = NewManifestEndpoint(address(channel), channel, client());
    EXPECT_TRUE(e);
    return std::move(*e);
  }
  void serve(const std::string& channel, int status, const std::string& body) {
    server_->Handle("GET", std::string(kPath) + channel, test::Reply(status, "application/json", body));
  }

  // A signed manifest of version on channel with one artifact of bytes.
  std::string manifest(const std::string& version, const std::string& channel, const std::string& bytes,
                       const std::string& digest_text = "") {
    // 32 letters, the length of a sha256 digest but not the digest of the bytes served. The tests
    // therefore show how a digest is carried, not that it matches the artifact.
    std::string digest = std::string(32, 'd');
    // The signed payload repeats the outer manifest's version, channel, platform and digest, so
    // that the two agree. Only here is the version without its "v".
    std::string payload = base::Dump(base::OrderedJson{
        {"schemaVersion", 1},
        {"Product", "wintrope-launcher"},
        {"Version", version},
        {"Channel", channel},
        {"Artifacts", {{{"Platform", "linux"}, {"Arch", "amd64"}, {"DigestAlgo", "sha256"},
                        {"Digest", base::Base64Encode(digest)}}}}});
    auto envelope = key_->Envelope(payload);
    EXPECT_TRUE(envelope);
    // Replaces the digest's text in the outer manifest alone; the signed payload keeps the padded
    // form.
    std::string d = digest_text.empty() ? base::Base64Encode(digest) : digest_text;
    // The windows artifact comes first and must be skipped. The second matches a linux and amd64
    // request only through case folding and the "x86_64" alias, and its url carries a query that
    // must not end up in the filename.
    return base::Dump(base::OrderedJson{
        {"schemaVersion", 1},
        {"version", "v" + version},
        {"channel", channel},
        {"name", "Release " + version},
        {"notes", "## " + version},
        {"artifacts",
         {{{"url", "/files/windows.exe"}, {"platform", "windows"}, {"arch", "amd64"}},
          {{"url", "/files/wintrope-launcher?x=1"},
           {"platform", "Linux"},
           {"arch", "x86_64"},
           {"size", static_cast<int64_t>(bytes.size())},
           {"digest", d},
           {"signatureAlgo", "Ed25519"},
           {"signature", base::Base64Encode(std::string(64, 's'))}}}},
        {"metadata", {{"wintropeRelease", base::Json::parse(*envelope)}}}});
  }

  std::unique_ptr<releaseservice::SigningKey> key_;
};

TEST_F(EndpointTest, RequestAndDecode) {
  std::mutex mu;
  std::string target, accept;
  // 32 bytes encode to 44 characters ending in one '='. Keeping 43 drops it, which makes the
  // decoder restore the padding.
  std::string body = manifest("1.2.0-beta.2", "beta", "exe", base::Base64Encode(std::string(32, 'd')).substr(0, 43));
  server_->Handle("GET", std::string(kPath) + "beta", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on the server's side while the test body reads the same strings, so both
    // take the lock.
    std::lock_guard lock(mu);
    target = req.target;
    accept = req.get_header_value("Accept");
    res.set_content(body, "application/json");
  });
  UpdateRequest request = kRequest;
  // The '+' must arrive as %2B, because a form decoder reads a bare '+' as a space.
  request.current_version = "1.1.0-beta.1+build.7";
  auto got = endpoint("beta")->Check(ctx, request);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  const UpdaterRelease& r = **got;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(target,
              std::string(kPath) + "beta?arch=amd64&channel=beta&platform=linux&version=1.1.0-beta.1%2Bbuild.7");
    EXPECT_EQ(accept, "application/json");
  }
  EXPECT_EQ(r.version, "1.2.0-beta.2");
  EXPECT_EQ(r.name, "Release 1.2.0-beta.2");
  EXPECT_EQ(r.notes, "## 1.2.0-beta.2");
  // The relative reference was resolved against the manifest's address, and here the query is
  // kept.
  EXPECT_EQ(r.artifact.url, server_->Url("/files/wintrope-launcher?x=1"));
  EXPECT_EQ(r.artifact.filename, "wintrope-launcher");
  EXPECT_EQ(r.artifact.digest_algo, "sha256");
  EXPECT_EQ(r.artifact.digest, std::string(32, 'd'));  // unpadded text
  EXPECT_EQ(r.artifact.signature_algo, "ed25519");
  EXPECT_EQ(r.artifact.signature.size(), 64u);
  EXPECT_EQ(r.artifact.size, 3);
  EXPECT_TRUE(r.metadata.contains("wintropeRelease"));
}

TEST_F(EndpointTest, AnswersThatAreNoRelease) {
  // Each answer must give a result that holds no release, not an error. The last body also leaves
  // out schemaVersion and channel, which must not matter.
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"204", 204, ""},
      {"404", 404, "not here"},
      {"other channel", 200, manifest("1.2.0-beta.2", "alpha", "exe")},
      {"not newer", 200, manifest("1.1.0-beta.1", "beta", "exe")},
      {"older", 200, manifest("1.0.0", "beta", "exe")},
      {"no artifact for linux", 200,
       R"({"version":"1.2.0-beta.2","artifacts":[{"url":"/x","platform":"windows"}]})"},
  };
  for (const auto& c : cases) {
    serve("beta", c.status, c.body);
    auto got = endpoint("beta")->Check(ctx, kRequest);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_FALSE(got->has_value()) << c.name;
  }
}

TEST_F(EndpointTest, AnswersThatFail) {
  // Each answer must come back as an error. The "too large" body is a single byte over the 8 MiB
  // limit; the two artifact cases name no platform, so they fit and their members are read.
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"500", 500, "{}"},
      {"too large", 200, std::string((8 << 20) + 1, ' ')},
      {"not json", 200, "{"},
      {"schema 2", 200, R"({"schemaVersion":2,"version":"1.2.0-beta.2"})"},
      {"no version", 200, R"({"artifacts":[]})"},
      {"ftp artifact", 200, R"({"version":"1.2.0-beta.2","artifacts":[{"url":"ftp://h/x"}]})"},
      {"bad digest algorithm", 200, R"({"version":"1.2.0-beta.2","artifacts":[{"url":"/x","digestAlgo":"md5"}]})"},
  };
  for (const auto& c : cases) {
    serve("beta", c.status, c.body);
    EXPECT_FALSE(endpoint("beta")->Check(ctx, kRequest)) << c.name;
  }
}

TEST_F(EndpointTest, ManifestRedirectMustStayHttps) {
  // The plain server's "{}" would fail to decode in any case, so a bare failure proves little. The
  // error's text shows that the redirect itself was refused.
  auto plain = test::Server::StartHttp();
  ASSERT_TRUE(plain);
  (*plain)->Handle("GET", std::string(kPath) + "beta", test::Reply(200, "application/json", "{}"));
  server_->Handle("GET", std::string(kPath) + "beta",
                  test::Redirect("http://127.0.0.1:" + std::to_string((*plain)->port()) + kPath + "beta"));
  auto got = endpoint("beta")->Check(ctx, kRequest);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("redirect leaves https"), std::string::npos) << got.error().Text();

  // Nor the release service's origin: the same server under another name.
  server_->Handle("GET", std::string(kPath) + "beta", test::Redirect(server_->Url(std::string(kPath) + "beta", "localhost")));
  // This target is https as well, so the scheme rule passes and only the comparison of host and
  // port can refuse it.
  got = endpoint("beta")->Check(ctx, kRequest);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("redirect leaves the release service"), std::string::npos) << got.error().Text();
}

TEST_F(EndpointTest, ProviderOverHttps) {
  // Stable has no release, so the one that is found must come from beta.
  serve("stable", 404, "");
  serve("beta", 200, manifest("1.2.0-beta.2", "beta", "exe"));
  server_->Handle("GET", "/files/wintrope-launcher", test::Reply(200, "application/octet-stream", "exe"));
  // The provider's callback captures this variable by reference, so assigning to it later switches
  // the channel without a new provider.
  Channel channel = "beta";
  auto p = NewChannelProvider(address("stable"), [&] { return channel; }, key_->PublicKey(),
                              ManifestEndpoints(client()));
  ASSERT_TRUE(p) << p.error().Text();
  auto found = (*p)->Check(ctx, kRequest);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.2.0-beta.2");
  EXPECT_EQ((*found)->channel, "beta");

  std::string written;
  int64_t total = 0;
  auto writer = [&](std::string_view b) {
    written.append(b);
    return base::Error();
  };
  // An Error is true when it holds a failure, so ASSERT_FALSE here asks for success.
  ASSERT_FALSE((*p)->Download(ctx, *found, writer, [&](int64_t, int64_t t) { total = t; }));
  EXPECT_EQ(written, "exe");
  EXPECT_EQ(total, 3);

  // More bytes than the manifest names are refused before the first byte
  // when announced; fewer fail the call once the body has ended (the writer
  // has seen them as they came, so the caller drops what it wrote).
  struct Case {
    // The manifest's size is 3: "exe!" is one byte over it and "ex" one byte under.
    const char* served;
    const char* error;
  } cases[] = {
      {"exe!", "larger than the manifest says"},
      {"ex", "smaller than the manifest says"},
  };
  for (const Case& c : cases) {
    server_->Handle("GET", "/files/wintrope-launcher", test::Reply(200, "application/octet-stream", c.served));
    written.clear();
    // With no progress callback, this also covers a download that nobody watches.
    base::Error err = (*p)->Download(ctx, *found, writer, nullptr);
    ASSERT_TRUE(err) << c.served;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    // Only the longer body is refused from its announced length before a write. The shorter one
    // has already reached the writer, so nothing is asked of it.
    if (std::string_view(c.served).size() > 3) {
      EXPECT_EQ(written, "") << c.served;
    }
  }
  // An answer that is no success writes nothing.
  server_->Handle("GET", "/files/wintrope-launcher", test::Reply(404, "text/plain", "not here"));
  written.clear();
  base::Error missing = (*p)->Download(ctx, *found, writer, nullptr);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Text().find("status 404"), std::string::npos) << missing.Text();
  EXPECT_EQ(written, "");

  // The alpha follower's alpha manifest fails: the whole check fails.
  channel = "alpha";
  serve("alpha", 500, "");
  // Beta still serves its release here, so the error shows that alpha's failure is not hidden
  // behind another channel's good answer.
  EXPECT_FALSE((*p)->Check(ctx, kRequest));
}

}  // namespace
}  // namespace wl::launcherupdates
