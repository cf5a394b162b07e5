// How the verifier reads the two documents. The faults a release service can
// serve are in client_test.cc, against the real server.
#include "launcher/headlessreleases/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "launcher/headlessreleases/client.h"
#include "testing/releaseservice/payload.h"
#include "testing/releaseservice/signer.h"

namespace wl::headlessreleases {
namespace {

using releaseservice::Digest;
using releaseservice::EnvelopeOf;
using releaseservice::SigningKey;

// Several faults share each of these texts, so a matching case proves at which stage the body was
// refused, not for which fault.
const char* kSignature = "Wintrope could not verify this release's publisher signature; nothing was installed";
const char* kMismatch = "Wintrope release does not match this product, repository, or channel";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // Changes the first occurrence only. The text must contain from: otherwise find gives npos and
  // replace throws std::out_of_range.
  return s.replace(s.find(from), from.size(), to);
}

// The opening of an object with count members besides the envelope's own,
// ready for more members after it.
std::string ManyMembers(int count) {
  // ManyMembers(2) gives {"k0":0,"k1":0, with an open brace and a trailing comma, so the caller
  // has to add at least one more member and the closing brace.
  std::string out = "{";
  for (int i = 0; i < count; ++i) out += "\"k" + std::to_string(i) + "\":0,";
  return out;
}

// Gives each test a new key pair, and fixes what is asked of the verifier: the stable amd64
// release in repo_, signed by that key. Test bodies vary only the document.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = SigningKey::Generate();
    // A fatal failure in SetUp keeps the test body from running, which is why the helpers can
    // dereference key_ without a check.
    ASSERT_TRUE(k);
    key_.emplace(std::move(*k));
  }

  std::string Signed(const std::string& payload) { return *key_->Envelope(payload); }

  base::Result<Release> Verify(const std::string& body) {
    return VerifyManifest(body, "stable", "amd64", repo_, key_->PublicKey());
  }

  std::string repo_ = std::string(RegistryHost()) + "/wintrope/headless";
  std::optional<SigningKey> key_;
};

// An empty error in a case means that the body must be accepted and must yield the same release as
// the plain payload, whatever its spelling or extra members.
TEST_F(ManifestTest, ReadsKeysWithoutRegardToCase) {
  const std::string digest = Digest('c');
  struct Case {
    std::string name;
    std::string body;  // a payload, or with envelope set, the whole body
    bool envelope = false;
    std::string error;
  };
  // Cases below cut this text by position. Its first 19 characters are {"schemaVersion":1, so
  // substr(19) starts at "Product" and another schema version can be put in front; substr(1) drops
  // only the brace. Changing the opening means changing those offsets.
  const std::string good = R"({"schemaVersion":1,"Product":"wintrope-headless","Version":"1.4.0","Channel":"stable",)"
                           R"("Repository":")" + repo_ + R"(","Images":[{"OS":"linux","Arch":"amd64","Digest":")" +
                           digest + R"("}]})";
  // The signature covers exact bytes, so one added space is enough for a refusal, and 63 of its 64
  // bytes are not enough to pass. The cases with 100,000 members check results only; a reader that
  // became slow on them would show as a long run, not as a failure.
  const std::vector<Case> cases = {
      {"as published", good},
      {"lower-case keys",
       R"({"schemaversion":1,"product":"wintrope-headless","version":"1.4.0","channel":"stable","repository":")" +
           repo_ + R"(","images":[{"os":"linux","arch":"amd64","digest":")" + digest + R"("}]})"},
      {"the later of two spellings counts",
       R"({"Product":"other","PRODUCT":"wintrope-headless","schemaVersion":1,"Version":"1.4.0","Channel":"stable",)"
       R"("Repository":")" + repo_ + R"(","Images":[{"OS":"linux","Arch":"amd64","Digest":")" + digest + R"("}]})"},
      {"unknown keys are passed over",
       R"({"Notes":"x","schemaVersion":1,"Product":"wintrope-headless","Version":"1.4.0","Channel":"stable",)"
       R"("Repository":")" + repo_ + R"(","Images":[{"OS":"linux","Arch":"amd64","Digest":")" + digest +
           R"(","Size":5}]})"},
      {"schema version 1.0 is no whole number", R"({"schemaVersion":1.0,)" + good.substr(19), false, kMismatch},
      {"schema version as text", R"({"schemaVersion":"1",)" + good.substr(19), false, kMismatch},
      {"a field of another type", Replace(good, R"("Channel":"stable")", R"("Channel":["stable"])"), false, kMismatch},
      {"an image field of another type", Replace(good, R"("Arch":"amd64")", R"("Arch":64)"), false, kMismatch},
      {"payload that is not JSON", "wintrope-headless 1.4.0", false, kMismatch},
      {"payload that is an array", "[1]", false, kMismatch},
      {"envelope keys in lower case",
       R"({"payload":")" + base::Base64Encode(good) + R"(","signature":")" + base::Base64Encode(*key_->Sign(good)) +
           R"("})",
       true},
      {"no signature", R"({"Payload":")" + base::Base64Encode(good) + R"("})", true, kSignature},
      {"signature cut short", EnvelopeOf(good, key_->Sign(good)->substr(0, 63)), true, kSignature},
      {"payload that is no base64", R"({"Payload":"not base64!","Signature":"AAAA"})", true, kSignature},
      {"signature of other bytes", EnvelopeOf(good + " ", *key_->Sign(good)), true, kSignature},
      {"envelope that is not JSON", "{\"Payload\":", true, kSignature},
      {"the later of two envelope spellings counts, other members are passed over",
       R"({"Payload":")" + base::Base64Encode("other") + R"(","Notes":{"Payload":1},"PAYLOAD":")" +
           base::Base64Encode(good) + R"(","Signature":")" + base::Base64Encode(*key_->Sign(good)) + R"("})",
       true},
      {"an envelope with 100,000 other members", ManyMembers(100000) + EnvelopeOf(good, *key_->Sign(good)).substr(1),
       true},
      {"other members that are not JSON", R"({"x":[1,},)" + EnvelopeOf(good, *key_->Sign(good)).substr(1), true,
       kSignature},
      // Many members below the top level are read as fast as above it.
      {"a payload member of 100,000 members", R"({"Payload":)" + ManyMembers(100000) + R"("x":0},"Signature":"AAAA"})",
       true, kSignature},
      {"an envelope of 100,000 members in a list", "[" + ManyMembers(100000) + R"("Payload":"AAAA"}])", true,
       kSignature},
      {"a signed payload with 100,000 members below an unknown key",
       R"({"Notes":)" + ManyMembers(100000) + R"("x":0},)" + good.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Payload cases are signed with the fixture's key, so that they get past the signature and
    // their faults are met in the payload's decoding. Envelope cases go in as written.
    auto r = Verify(c.envelope ? c.body : Signed(c.body));
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which is there only on
      // success. It also ends the whole test, so cases after a failed one do not run.
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, (Release{"1.4.0", "amd64", repo_ + "@" + digest}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// The first failed check decides the text: a payload wrong in every way is
// reported by its signature first, then by product, then by version.
TEST_F(ManifestTest, ChecksInOrder) {
  // Starts with every listed field wrong. Each later step repairs only what was just reported, so
  // the next text shows which check follows.
  releaseservice::Payload p{.version = "1.4.0-rc.1", .channel = "beta", .repository = "other/x",
                            .images = {{.os = "windows", .arch = "amd64", .digest = "sha256:A"}}};
  auto other = SigningKey::Generate();
  EXPECT_EQ(Verify(*other->Envelope(p.Json())).error().Text(), kSignature);
  EXPECT_EQ(Verify(Signed(p.Json())).error().Text(), kMismatch);
  // Channel and repository are repaired together because they share one error text and could not
  // be told apart.
  p.channel = "stable";
  p.repository = repo_;
  // The parser has its own text for the prerelease "rc"; the verifier puts this one in its place.
  EXPECT_EQ(Verify(Signed(p.Json())).error().Text(), "invalid Wintrope release version for this channel");
  p.version = "1.4.0";
  // The version is right by now, so the windows entry with its malformed digest is reached.
  EXPECT_EQ(Verify(Signed(p.Json())).error().Text(), "invalid or duplicate Wintrope release image");
  // A valid entry, but for arm64 while Verify asks for amd64. The os is left to the test payload's
  // default, which has to be linux for the last check to be reached.
  p.images = {{.arch = "arm64", .digest = Digest('1')}};
  EXPECT_EQ(Verify(Signed(p.Json())).error().Text(), "Wintrope release has no Linux amd64 image");
}

}  // namespace
}  // namespace wl::headlessreleases
