// The cloud provider service through its bound form, as the page calls it:
// an unknown provider key, and the typed arguments' decoding.
#include "launcher/cloudprovider/bridge/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "testing/support/log_capture.h"

namespace wl::cloudprovider::bridge {
namespace {

using ::testing::HasSubstr;

base::Result<base::Json> Call(const shell::Service& s, std::string_view method, base::Json args) {
  const shell::Method* m = s.Find(method);
  if (m == nullptr) return base::Fail("no method " + std::string(method));
  return m->call(base::Context::Background(), args);
}

TEST(CloudProviderServiceTest, UnknownProviderIsRefusedAndLoggedOnceUnderEachAction) {
  const Service service({});
  const shell::Service bound = service.Bind();
  struct Case {
    const char* method;
    base::Json args;
    const char* action;
  } cases[] = {
      {"Status", {"aws"}, "cloud-provider-status"},
      {"SaveToken", {"aws", "t"}, "save-token"},
      {"Catalog", {"aws", false}, "load-servers"},
      {"Choose", {"aws", {{"location", "fsn1"}, {"serverType", "cx22"}}}, "choose-server"},
      {"Choice", {"aws"}, "chosen-server"},
      {"CreateServer", {"aws", "fsn1", "cx22"}, "create-server"},
      {"CheckUnconfirmed", {"aws", "wintrope-abc123"}, "check-unconfirmed-server"},
      {"ForgetUnconfirmed", {"aws", "wintrope-abc123"}, "forget-unconfirmed-server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    test::LogCapture log;
    base::Result<base::Json> r = Call(bound, c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unknown Cloud provider \"aws\"");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("launcher: action=\"") + c.action +
                                                    "\" cloudProvider=\"aws\" failed: unknown Cloud provider \"aws\""});
  }
}

TEST(CloudProviderServiceTest, ServersWithoutAccountsIsAnEmptyList) {
  const Service service({});
  base::Result<base::Json> r = Call(service.Bind(), "Servers", base::Json::array());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, base::Json::array());
}

TEST(CloudProviderServiceTest, ArgumentsOfTheWrongKindAreRefusedBeforeAnyLookup) {
  const Service service({});
  test::LogCapture log;
  base::Result<base::Json> r = Call(service.Bind(), "Catalog", {"hetzner", "yes"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("refresh"));
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace wl::cloudprovider::bridge
