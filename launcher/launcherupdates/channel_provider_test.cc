/*
 * Drives the channel provider through scripted endpoints: which addresses it builds, which release
 * it picks, what it refuses and where it downloads from. The fixture passes NewChannelProvider a
 * factory that records each address and keeps a raw pointer to the fake it returns, so a test
 * scripts an answer per channel and then calls Check or Download. Releases carry an identity
 * signed with a key generated for each test, and an Identity can disagree with its release in one
 * value. The followed channel is a fixture field read through a lambda, so a change to it takes
 * effect on the next call.
 */
#include "launcher/launcherupdates/channel_provider.h"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "base/json.h"
#include "testing/releaseservice/signer.h"

namespace wl::launcherupdates {
namespace {

const base::Context ctx = base::Context::Background();
// SignedRelease copies platform and arch from here, while IdentityArtifact spells out its own
// "linux" and "amd64". The two must agree, or releases meant to be accepted are refused.
const UpdateRequest kRequest{"1.1.0-alpha.1", "linux", "amd64"};
const std::string kStableURL = "https://updates.example.test/api/launcher/v1/updates/stable";

// The defaults describe the same file as SignedRelease does, including the digest of 32 'd' bytes,
// so an untouched artifact matches its release. The digest is held raw and becomes base64 only in
// the JSON.
struct IdentityArtifact {
  std::string platform = "linux";
  std::string arch = "amd64";
  std::string digest_algo = "sha256";
  std::string digest = std::string(32, 'd');
};

// The statement the publisher signs. A test changes only the value that should disagree with the
// release.
struct Identity {
  int schema_version = 1;
  std::string product = "wintrope-launcher";
  std::string version;  // "" : the release's
  std::string channel;  // "" : the release's
  std::vector<IdentityArtifact> artifacts = {IdentityArtifact{}};

  // Writes the payload that gets signed. The same input must give the same text, since the
  // tampered case rebuilds it and adds one space.
  std::string Json(const std::string& release_version, const std::string& release_channel) const {
    base::OrderedJson arts = base::OrderedJson::array();
    for (const auto& a : artifacts) {
      arts.push_back({{"Platform", a.platform},
                      {"Arch", a.arch},
                      {"DigestAlgo", a.digest_algo},
                      {"Digest", base::Base64Encode(a.digest)}});
    }
    return base::Dump(base::OrderedJson{{"schemaVersion", schema_version},
                                        {"Product", product},
                                        {"Version", version.empty() ? release_version : version},
                                        {"Channel", channel.empty() ? release_channel : channel},
                                        {"Artifacts", arts}});
  }
};

// A release as an endpoint gives it, with an identity signed by key for
// channel.
UpdaterRelease SignedRelease(const releaseservice::SigningKey& key, const std::string& version,
                             const std::string& channel, const Identity& identity = {}) {
  // The channel stays unset here: a release that went through Check has it filled in, and a test
  // that calls VerifyReleaseIdentity directly must set it first.
  UpdaterRelease r;
  r.version = version;
  r.name = "Release " + version;
  r.platform = kRequest.platform;
  r.arch = kRequest.arch;
  r.artifact.url = "https://updates.example.test/files/wintrope-launcher";
  r.artifact.digest_algo = "sha256";
  r.artifact.digest = std::string(32, 'd');
  r.artifact.signature_algo = "ed25519";
  // Filler of the 64 bytes an Ed25519 signature has; a 63-byte one is refused below. What the
  // fixture really signs is the identity envelope.
  r.artifact.signature = std::string(64, 's');
  auto envelope = key.Envelope(identity.Json(version, channel));
  EXPECT_TRUE(envelope);
  // The envelope is stored as parsed JSON rather than text, which lets a test replace its
  // "Payload" alone and keep the old signature.
  r.metadata = base::Json{{"wintropeRelease", base::Json::parse(*envelope)}};
  return r;
}

// Strict: a channel without a scripted answer must not be asked.
class FakeEndpoint : public ManifestEndpoint {
 public:
  explicit FakeEndpoint(std::string channel) : channel_(std::move(channel)) {}
  // Three layers: unset means no call is expected, a failed result is the endpoint's error, and a
  // result with an empty optional means the channel has no release.
  std::optional<base::Result<std::optional<UpdaterRelease>>> answer;
  std::vector<std::string> downloaded;  // versions

  base::Result<std::optional<UpdaterRelease>> Check(const base::Context&, const UpdateRequest& request) override {
    EXPECT_EQ(request.platform, kRequest.platform);
    if (!answer) {
      // A non-fatal failure: the test is marked failed, but Check still gets a result and runs on.
      ADD_FAILURE() << "unexpected check of " << channel_;
      return std::nullopt;
    }
    // Returned as a copy, so one scripted answer serves repeated checks.
    return *answer;
  }
  base::Error Download(const base::Context&, const UpdaterRelease& release, const DownloadWriter& writer,
                       const DownloadProgress& progress) override {
    downloaded.push_back(release.version);
    // Three is the length of "exe", so the reported total agrees with the bytes written.
    progress(3, 3);
    return writer("exe");
  }

 private:
  std::string channel_;
};

class ProviderTest : public ::testing::Test {
 protected:
  // Builds the provider afresh for each test. The factory has run for every channel by the time
  // this ends, which is why answer() can look up an endpoint before any Check.
  void SetUp() override {
    auto k = releaseservice::SigningKey::Generate();
    ASSERT_TRUE(k);
    key_ = std::make_unique<releaseservice::SigningKey>(*k);
    auto p = NewChannelProvider(
        kStableURL, [this] { return channel_; }, key_->PublicKey(),
        [this](const std::string& address, const std::string& channel)
            -> base::Result<std::unique_ptr<ManifestEndpoint>> {
          addresses_[channel] = address;
          auto e = std::make_unique<FakeEndpoint>(channel);
          // Taken before the move below gives the endpoint away; the pointer is good only while
          // the provider keeps that endpoint.
          endpoints_[channel] = e.get();
          return std::unique_ptr<ManifestEndpoint>(std::move(e));
        });
    ASSERT_TRUE(p) << p.error().Text();
    provider_ = std::move(*p);
  }

  // Replaces any earlier answer. at() throws for a channel that got no endpoint, so a misspelt
  // name can't pass unnoticed.
  void answer(const std::string& channel, base::Result<std::optional<UpdaterRelease>> a) {
    endpoints_.at(channel)->answer = std::move(a);
  }
  UpdaterRelease release(const std::string& version, const std::string& channel, const Identity& identity = {}) {
    return SignedRelease(*key_, version, channel, identity);
  }

  std::unique_ptr<releaseservice::SigningKey> key_;
  Channel channel_ = "stable";
  std::map<std::string, std::string> addresses_;
  std::map<std::string, FakeEndpoint*> endpoints_;
  // Declared last and so destroyed first, while the fields its callbacks refer to still exist.
  std::unique_ptr<ChannelProvider> provider_;
};

// Looks at what SetUp recorded, with no Check made: beta and alpha get endpoints although the
// fixture follows stable.
TEST_F(ProviderTest, EndpointsPerChannel) {
  EXPECT_EQ(provider_->Name(), "wintrope-launcher-channels");
  EXPECT_EQ(addresses_["stable"], kStableURL);
  EXPECT_EQ(addresses_["beta"], "https://updates.example.test/api/launcher/v1/updates/beta");
  EXPECT_EQ(addresses_["alpha"], "https://updates.example.test/api/launcher/v1/updates/alpha");
  // Only the last path element changes; the query after it is kept.
  auto q = ChannelManifestUrl("https://h.test/a/stable?x=1", "beta");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "https://h.test/a/beta?x=1");
}

// Beta and alpha have no answer, so asking either fails the test. The request names an alpha
// version, which shows that the followed channel, not the running version, sets what is read.
TEST_F(ProviderTest, StableBuildReadsStableOnly) {
  answer("stable", release("1.2.0", "stable"));
  auto got = provider_->Check(ctx, kRequest);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, "1.2.0");
  // The endpoint gave the release without a channel; the provider put this in.
  EXPECT_EQ((*got)->channel, "stable");
}

// Version order decides, not how stable a channel is: 1.3.0-beta.1 beats 1.3.0-alpha.4 because
// "beta" sorts after "alpha", and both beat 1.2.0.
TEST_F(ProviderTest, AlphaFollowerTakesHighestVersion) {
  channel_ = "alpha";
  answer("stable", release("1.2.0", "stable"));
  answer("beta", release("1.3.0-beta.1", "beta"));
  answer("alpha", release("1.3.0-alpha.4", "alpha"));
  auto got = provider_->Check(ctx, kRequest);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, "1.3.0-beta.1");
  EXPECT_EQ((*got)->channel, "beta");

  // No release on a channel is no error; the others still count.
  answer("beta", std::optional<UpdaterRelease>());
  got = provider_->Check(ctx, kRequest);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->version, "1.3.0-alpha.4");
}

// Stable has a good 1.2.0 to offer, yet the failure of alpha is what Check returns, and the error
// compares equal to the endpoint's own.
TEST_F(ProviderTest, EndpointErrorEndsWholeCheck) {
  channel_ = "alpha";
  const base::Error broken = base::New("get manifest: status 500");
  answer("stable", release("1.2.0", "stable"));
  answer("beta", std::optional<UpdaterRelease>());
  answer("alpha", base::Fail(broken));
  auto got = provider_->Check(ctx, kRequest);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), broken);
}

// Each case spoils one thing in a beta release. Faults in the version, the channel or the form of
// the signature have texts of their own; whatever concerns the signed identity shares a single
// text.
TEST_F(ProviderTest, RejectedReleases) {
  constexpr const char* kIdentity = "Launcher release identity does not match its publisher signature";
  auto no_signature = release("1.3.0-beta.1", "beta");
  no_signature.artifact.signature.clear();
  auto short_signature = release("1.3.0-beta.1", "beta");
  short_signature.artifact.signature = std::string(63, 's');
  auto other_algo = release("1.3.0-beta.1", "beta");
  other_algo.artifact.signature_algo = "rsa";
  // Properly signed, but for another channel: the identity says stable while the release is served
  // on beta.
  Identity for_stable;
  for_stable.channel = "stable";
  // Values are compared exactly, so "Linux" does not match "linux".
  Identity capital;
  capital.artifacts[0].platform = "Linux";
  Identity upper_algo;
  upper_algo.artifacts[0].digest_algo = "SHA256";
  Identity other_digest;
  other_digest.artifacts[0].digest = std::string(32, 'e');
  Identity other_arch;
  other_arch.artifacts[0].arch = "arm64";
  Identity product;
  product.product = "wintrope-headless";
  Identity schema;
  schema.schema_version = 2;
  Identity version;
  version.version = "1.3.0-beta.2";
  // Cleared after signing, so the identity still lists a digest and only the release lacks one.
  auto no_digest = release("1.3.0-beta.1", "beta");
  no_digest.artifact.digest.clear();
  // The added space leaves the JSON's meaning as it was, so every value still matches; only a
  // signature over the exact payload bytes can tell the difference.
  auto tampered = release("1.3.0-beta.1", "beta");
  tampered.metadata["wintropeRelease"]["Payload"] =
      base::Base64Encode(Identity{}.Json("1.3.0-beta.1", "beta") + " ");
  // All values agree here, but the envelope is signed by a key the provider was not given.
  auto other_key = SignedRelease(*releaseservice::SigningKey::Generate(), "1.3.0-beta.1", "beta");
  auto no_identity = release("1.3.0-beta.1", "beta");
  no_identity.metadata = base::Json::object();

  struct Case {
    const char* name;
    UpdaterRelease beta;
    std::string want;
  } cases[] = {
      {"stable version on beta", release("1.3.0", "beta"), "Launcher release 1.3.0 does not belong to beta"},
      {"alpha version on beta", release("1.3.0-alpha.1", "beta"),
       "Launcher release 1.3.0-alpha.1 does not belong to beta"},
      {"bad version", release("1.3", "beta"), "invalid Launcher release version \"1.3\""},
      {"no signature", no_signature, "Launcher release 1.3.0-beta.1 requires an Ed25519 publisher signature"},
      {"63-byte signature", short_signature, "Launcher release 1.3.0-beta.1 requires an Ed25519 publisher signature"},
      {"other algorithm", other_algo, "Launcher release 1.3.0-beta.1 requires an Ed25519 publisher signature"},
      {"identity for stable on beta", release("1.3.0-beta.1", "beta", for_stable), kIdentity},
      {"platform case", release("1.3.0-beta.1", "beta", capital), kIdentity},
      {"digest algorithm case", release("1.3.0-beta.1", "beta", upper_algo), kIdentity},
      {"other digest", release("1.3.0-beta.1", "beta", other_digest), kIdentity},
      {"other arch", release("1.3.0-beta.1", "beta", other_arch), kIdentity},
      {"other product", release("1.3.0-beta.1", "beta", product), kIdentity},
      {"schema 2", release("1.3.0-beta.1", "beta", schema), kIdentity},
      {"other version", release("1.3.0-beta.1", "beta", version), kIdentity},
      {"no manifest digest", no_digest, kIdentity},
      {"tampered payload", tampered, kIdentity},
      {"other key", other_key, kIdentity},
      {"no identity", no_identity, kIdentity},
  };
  channel_ = "beta";
  answer("stable", std::optional<UpdaterRelease>());
  for (const auto& c : cases) {
    answer("beta", c.beta);
    auto got = provider_->Check(ctx, kRequest);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST_F(ProviderTest, IdentityNamesIgnoreCaseValuesDoNot) {
  // The first artifact is for another platform and must be passed over; the second has an empty
  // arch, which matches the release's amd64.
  Identity any_arch;
  any_arch.artifacts = {IdentityArtifact{"windows", "amd64", "sha256", std::string(32, 'd')},
                       IdentityArtifact{"linux", "", "sha256", std::string(32, 'd')}};
  auto r = release("1.2.0", "stable", any_arch);
  // Set by hand because no Check runs here. A false error below means the identity was accepted.
  r.channel = "stable";
  EXPECT_FALSE(VerifyReleaseIdentity(r, key_->PublicKey()));

  // Member names in other letter case still name the members.
  std::string payload = R"({"SCHEMAVERSION":1,"product":"wintrope-launcher","version":"1.2.0","channel":"stable",)"
                        R"("artifacts":[{"platform":"linux","arch":"amd64","digestalgo":"sha256","digest":")" +
                        base::Base64Encode(std::string(32, 'd')) + R"("}]})";
  // The envelope is put together by hand, since the signer's own helper would choose the member
  // names.
  auto sig = key_->Sign(payload);
  ASSERT_TRUE(sig);
  r.metadata = base::Json{{"WintropeRelease",
                           {{"payload", base::Base64Encode(payload)}, {"signature", base::Base64Encode(*sig)}}}};
  EXPECT_FALSE(VerifyReleaseIdentity(r, key_->PublicKey()));

  // The signed identity still says stable, so the same release is refused once it claims beta.
  r.channel = "beta";
  EXPECT_TRUE(VerifyReleaseIdentity(r, key_->PublicKey()));
}

// The right to download is judged again at download time: a release found while following alpha is
// refused after the user moves to stable.
TEST_F(ProviderTest, DownloadOnlyFromReadableChannel) {
  channel_ = "alpha";
  answer("stable", std::optional<UpdaterRelease>());
  answer("beta", std::optional<UpdaterRelease>());
  answer("alpha", release("1.3.0-alpha.4", "alpha"));
  auto found = provider_->Check(ctx, kRequest);
  ASSERT_TRUE(found && found->has_value());

  std::string written;
  int64_t total = 0;
  auto writer = [&](std::string_view b) {
    written.append(b);
    return base::Error();
  };
  auto progress = [&](int64_t, int64_t t) { total = t; };
  // An empty error means success; the bytes and the total come from the alpha endpoint.
  ASSERT_FALSE(provider_->Download(ctx, *found, writer, progress));
  EXPECT_EQ(written, "exe");
  EXPECT_EQ(total, 3);
  EXPECT_EQ(endpoints_["alpha"]->downloaded, std::vector<std::string>{"1.3.0-alpha.4"});

  channel_ = "stable";
  EXPECT_EQ(provider_->Download(ctx, *found, writer, progress), ChannelRefusal());
  EXPECT_EQ(provider_->Download(ctx, std::nullopt, writer, progress), ChannelRefusal());
  // Still one download, so the refusals came before the endpoint was called.
  EXPECT_EQ(endpoints_["alpha"]->downloaded.size(), 1u);
}

TEST(NewChannelProvider, Errors) {
  auto factory = [](const std::string&, const std::string&) -> base::Result<std::unique_ptr<ManifestEndpoint>> {
    return std::unique_ptr<ManifestEndpoint>(std::make_unique<FakeEndpoint>("x"));
  };
  auto bad = NewChannelProvider(kStableURL, [] { return Channel("stable"); }, "short", factory);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid Launcher release identity public key");

  const base::Error refused = base::New("endpoint refused");
  // Any 32 bytes pass as a raw key, so construction gets as far as the factory, whose error comes
  // back unchanged.
  auto failing = NewChannelProvider(
      kStableURL, [] { return Channel("stable"); }, std::string(32, 'k'),
      [&](const std::string&, const std::string&) -> base::Result<std::unique_ptr<ManifestEndpoint>> {
        return base::Fail(refused);
      });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), refused);
}

}  // namespace
}  // namespace wl::launcherupdates
