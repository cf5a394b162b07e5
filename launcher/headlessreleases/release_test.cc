#include "launcher/headlessreleases/release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wl::headlessreleases {
namespace {

const std::string kRepo = "127.0.0.1:5000/wintrope/headless";
const std::string kDigestA = kRepo + "@sha256:" + std::string(64, 'a');
const std::string kDigestB = kRepo + "@sha256:" + std::string(64, 'b');

// The replacement rule over the version rule's precedence (whose own table
// is beside the rule, in base): a newer candidate is accepted, an older one
// refused and an equal one accepted only when nothing changed.
TEST(ReleaseTest, CheckPrevious) {
  const char* kOlder = "refusing an older Wintrope release; the existing version has been retained";
  const char* kChanged = "this published Wintrope version has changed; the existing version has been retained";
  struct Case {
    std::string candidate, candidate_ref, previous, previous_ref;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The chain of the semantic-versioning precedence example, pair by pair.
      {"1.0.0-alpha.1", kDigestA, "1.0.0-alpha", kDigestA, ""},
      {"1.0.0-beta", kDigestA, "1.0.0-alpha.1", kDigestA, ""},
      {"1.0.0-beta.2", kDigestA, "1.0.0-beta", kDigestA, ""},
      {"1.0.0-beta.11", kDigestA, "1.0.0-beta.2", kDigestA, ""},
      {"1.0.0", kDigestA, "1.0.0-beta.11", kDigestA, ""},
      {"1.0.0-alpha", kDigestA, "1.0.0", kDigestA, kOlder},
      // Numbers compare as whole numbers, of any size.
      {"1.10.0", kDigestA, "1.9.9", kDigestA, ""},
      {"1.9.9", kDigestA, "1.10.0", kDigestA, kOlder},
      {"2.0.0", kDigestA, "1.99999999999999999999999.0", kDigestA, ""},
      {"1.0.100000000000000000000", kDigestA, "1.0.99999999999999999999", kDigestA, ""},
      {"1.0.0-beta.100000000000000000000", kDigestA, "1.0.0-beta.99999999999999999999", kDigestA, ""},
      // A numeric identifier is lower than any other.
      {"1.0.0-alpha.beta", kDigestA, "1.0.0-alpha.1", kDigestA, ""},
      {"1.0.0-alpha.1", kDigestA, "1.0.0-alpha.beta", kDigestA, kOlder},
      // Others compare by bytes: upper case before lower case.
      {"1.0.0-beta.B", kDigestA, "1.0.0-beta.a", kDigestA, kOlder},
      {"1.2.0", kDigestA, "1.3.0", kDigestA, kOlder},
      // Equal precedence: only the same text and the same image.
      {"1.2.0", kDigestA, "1.2.0", kDigestA, ""},
      {"1.2.0", kDigestB, "1.2.0", kDigestA, kChanged},
      {"1.2.0+b", kDigestA, "1.2.0", kDigestA, kChanged},
      {"1.0.0+build.5", kDigestA, "1.0.0+build.6", kDigestA, kChanged},
      // An empty previous accepts anything, even what does not parse.
      {"1.0.0", kDigestA, "", "", ""},
      {"not a version", kDigestA, "", "", ""},
      // Parse failures: the candidate's own error first, then the kept one's.
      {"1.2", kDigestA, "1.0.0", kDigestA, "invalid release version"},
      {"v1.2.0", kDigestA, "1.0.0", kDigestA, "invalid release version"},
      {"1.0.0-" + std::string(59, 'a'), kDigestA, "1.0.0", kDigestA, "invalid release version"},  // 65
      {"1.4.0-rc.1", kDigestA, "1.0.0", kDigestA, "invalid prerelease channel"},
      {"1.4.0-Beta.1", kDigestA, "1.0.0", kDigestA, "invalid prerelease channel"},
      {"1.2", kDigestA, "1.4.0-rc.1", kDigestA, "invalid release version"},
      {"1.0.0", kDigestA, "1.4.0-rc.1", kDigestA, "retained Wintrope release version is invalid"},
      {"1.0.0", kDigestA, "01.0.0", kDigestA, "retained Wintrope release version is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate + " against " + c.previous);
    Release candidate{c.candidate, "amd64", c.candidate_ref};
    // The architecture takes no part in the decision.
    Release previous{c.previous, "arm64", c.previous_ref};
    EXPECT_EQ(candidate.CheckPrevious(previous).Text(), c.error);
  }
}

TEST(ReleaseTest, JsonKeys) {
  Release r{"1.2.0", "arm64", kDigestA};
  base::OrderedJson j = r;
  EXPECT_EQ(base::Dump(j), R"({"version":"1.2.0","architecture":"arm64","reference":")" + kDigestA + R"("})");
  EXPECT_EQ(j.get<Release>(), r);
  EXPECT_EQ(base::OrderedJson::parse(R"({"version":"1.0.0"})").get<Release>(), (Release{"1.0.0", "", ""}));
  EXPECT_THROW(base::OrderedJson::parse(R"({"version":1})").get<Release>(), base::OrderedJson::type_error);
  EXPECT_THROW(base::OrderedJson::parse("[]").get<Release>(), base::OrderedJson::type_error);
}

}  // namespace
}  // namespace wl::headlessreleases
