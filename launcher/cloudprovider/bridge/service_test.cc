// The cloud provider service through its bound form, as the page calls it:
// real accounts over records files in a temporary folder, the Hetzner
// account's requests answered by the provider's strict loopback fake.
#include "launcher/cloudprovider/bridge/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "common/formerrors/formerrors.h"
#include "launcher/cloudprovider/account_testing.h"
#include "launcher/digitalocean/api.h"
#include "launcher/hetzner/api.h"
#include "launcher/hetzner/fake.h"
#include "testing/support/https_fixture.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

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

// Two accounts as the launcher builds them, over records files prepared
// directly; only the Hetzner one reaches a provider (its fake).
class AccountsTest : public test::HttpsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    fake_ = std::make_unique<hetzner::Fake>(*server_);
    fake_->pricing = {{"currency", "EUR"}, {"primary_ips", base::Json::array()}};
  }
  void TearDown() override {
    for (auto& a : accounts_) a->Close();
  }

  // Writes the provider's records file with these servers, then opens its
  // account.
  Account* Open(std::shared_ptr<const API> api, const std::vector<Server>& servers) {
    std::string path = dir_.Join("state/" + api->GetProfile().key + ".json");
    if (!servers.empty()) {
      base::OrderedJson file = {{"token", ""}, {"servers", servers}, {"choice", {{"location", ""}, {"serverType", ""}}}};
      EXPECT_FALSE(base::WriteFileAtomic(path, file.dump()));
    }
    auto a = Account::New({.path = path, .api = std::move(api), .deployments = &deployments_, .logger = [](std::string_view) {}});
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) return nullptr;
    accounts_.push_back(*a);
    return a->get();
  }
  std::shared_ptr<const API> Hetzner() { return hetzner::NewAPI(server_->Url("/"), TrustingClient()); }
  // No request of these tests reaches it.
  static std::shared_ptr<const API> DigitalOcean() { return digitalocean::NewAPI("https://127.0.0.1:9"); }

  static Server Handed(std::string provider, std::string name) {
    Server s;
    s.cloud_provider = std::move(provider);
    s.deployment = "D" + name;
    s.id = "41";
    s.name = std::move(name);
    return s;
  }

  test::TempDir dir_;
  std::unique_ptr<hetzner::Fake> fake_;
  testing::RecordingDeployments deployments_;
  std::vector<std::shared_ptr<Account>> accounts_;
};

TEST_F(AccountsTest, ServersJoinsEveryAccountByName) {
  const Service service({{"hetzner", Open(Hetzner(), {Handed("hetzner", "a")})},
                         {"digitalocean", Open(DigitalOcean(), {Handed("digitalocean", "c"), Handed("digitalocean", "b")})}});
  base::Result<base::Json> r = Call(service.Bind(), "Servers", base::Json::array());
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> names;
  for (const base::Json& s : *r) names.push_back(s.at("name").get<std::string>() + "@" + s.at("cloudProvider").get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"a@hetzner", "b@digitalocean", "c@digitalocean"}));
  // The record as the page reads it: every key of the record, the interface's
  // needs-token text left out while empty.
  EXPECT_EQ(r->at(0).size(), 21u);
  EXPECT_FALSE(r->at(0).contains("needsToken"));
}

TEST_F(AccountsTest, KnownProviderAnswersStatusAndAnEmptyChoiceWithoutFailing) {
  const Service service({{"hetzner", Open(Hetzner(), {})}});
  const shell::Service bound = service.Bind();
  test::LogCapture log;
  base::Result<base::Json> status = Call(bound, "Status", {"hetzner"});
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, (base::Json{{"connected", false}}));
  base::Result<base::Json> choice = Call(bound, "Choice", {"hetzner"});
  ASSERT_TRUE(choice) << choice.error().Text();
  EXPECT_EQ(*choice, (base::Json{{"location", ""}, {"serverType", ""}}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(AccountsTest, RefusedTokensFailWithOneLineThatNeverCarriesTheToken) {
  const Service service({{"hetzner", Open(Hetzner(), {})}});
  const shell::Service bound = service.Bind();
  struct Case {
    const char* name;
    std::string token;
    bool reaches_provider;
    bool field_error;  // on "token", for the page's token field
  } cases[] = {
      {"refused by the provider", "not-the-token-Qx71", true, true},
      {"control characters, refused before any request", "tok\nen-Qx71", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = fake_->requests().size();
    test::LogCapture log;
    base::Result<base::Json> r = Call(bound, "SaveToken", {"hetzner", c.token});
    ASSERT_FALSE(r);
    EXPECT_EQ(fake_->requests().size() > before, c.reaches_provider);
    if (c.field_error) {
      std::optional<std::string> form = formerrors::Marshal(r.error());
      ASSERT_TRUE(form);
      base::Json errors = base::Json::parse(*form).at("errors");
      ASSERT_FALSE(errors.empty());
      for (const base::Json& e : errors) EXPECT_EQ(e.value("field", ""), "token");
    }
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("launcher: action=\"save-token\" cloudProvider=\"hetzner\" "));
    EXPECT_THAT(log.Lines()[0], ::testing::Not(HasSubstr("Qx71")));
  }
  base::Result<base::Json> ok = Call(bound, "SaveToken", {"hetzner", hetzner::Fake::kToken});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*Call(bound, "Status", {"hetzner"}), (base::Json{{"connected", true}}));
}

}  // namespace
}  // namespace wl::cloudprovider::bridge
