/*
 * Runs a Hetzner account through the real client against a loopback fake, and compares what the
 * records file holds, which requests reach the provider and which errors come back. The fixture
 * brings the data folder, the fake, a client with hooks and a clock that stands still until a test
 * moves now_. An error value is true when something failed, so ASSERT_FALSE around Choose or
 * SaveToken asserts success, while a Result is true on success. The two tests at the end need no
 * account: they cover the JSON form of a server record and the wait bound to a context.
 */
#include "launcher/cloudprovider/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/files.h"
#include "common/formerrors/formerrors.h"
#include "launcher/cloudprovider/account_testing.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::cloudprovider {
namespace {

using hetzner::Fake;
using AccountTest = testing::HetznerAccountTest;

// Compared as text, so member order and spacing count. The same text is expected before a token
// was ever given and after one was accepted: connecting leaves no trace in the file.
constexpr char kConnectedFile[] = R"({"token":"","servers":[],"choice":{"location":"fsn1","serverType":"cx22"}})";

TEST_F(AccountTest, RequiresPathAndAPI) {
  // Each call leaves out one of the two, and both get the same text.
  EXPECT_EQ(Account::New({.api = api_}).error().Text(), "a Cloud provider's records path and API are required");
  EXPECT_EQ(Account::New({.path = path_}).error().Text(), "a Cloud provider's records path and API are required");
}

TEST_F(AccountTest, RecordsFileIsWrittenWholeWithPrivateModesAndRemovedWhenEmpty) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  // Opening an account without records creates no file; the first Choose does.
  EXPECT_EQ(File(), "<absent>");
  ASSERT_FALSE(a->Choose({"fsn1", "cx22"}));
  EXPECT_EQ(File(), kConnectedFile);
  EXPECT_EQ(a->GetChoice(), (servercatalog::Choice{"fsn1", "cx22"}));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::FolderNames(base::DirName(path_)), std::vector<std::string>{"hetzner.json"});

  // Nothing left to keep: the file goes.
  ASSERT_FALSE(a->Choose({}));
  EXPECT_EQ(File(), "<absent>");
  ASSERT_FALSE(a->Choose({}));  // already absent is no failure
}

TEST_F(AccountTest, FailedWriteKeepsTheChoiceAndLeavesNoTemporaryFile) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Choose({"fsn1", "cx22"}));
  // A folder in the file's place: the rename fails, for root too.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // Writing a file below the path turns the path into a folder that isn't empty, which a rename
  // can't replace with a file.
  dir_.Write("home/.wintrope/state/hetzner.json/inside", "");
  base::Error err = a->Choose({"nbg1", "cx32"});
  EXPECT_TRUE(err.Text().starts_with("save the chosen server: ")) << err.Text();
  // The getter answers the last choice that was saved, not the last one asked for, so memory and
  // disk can't drift apart after a failure.
  EXPECT_EQ(a->GetChoice(), (servercatalog::Choice{"fsn1", "cx22"}));
  // The one name is now the folder itself; a temporary file left behind would show as a second.
  EXPECT_EQ(test::FolderNames(base::DirName(path_)), std::vector<std::string>{"hetzner.json"});
}

TEST_F(AccountTest, SavedTokenIsScrubbedAtStartAndNeverAdopted) {
  // Used both in the file written here and in the text expected back, so its members must stand in
  // the order in which the account writes them.
  const std::string server =
      R"({"cloudProvider":"hetzner","deployment":"r1","id":"7","name":"wintrope-abcdef","keyID":"8","location":"fsn1",)"
      R"("serverType":"cx22","label":"CX22","ipv4":"192.0.2.10","hostKey":"ssh-ed25519 AAAA wintrope-launcher",)"
      R"("city":"Falkenstein","cores":2,"memoryGB":4.5,"diskGB":40,"monthlyCents":-451,"currency":"EUR",)"
      R"("taxIncluded":true,"ipv4Extra":true,"starting":false,"unconfirmed":"","deleted":false})";
  dir_.Write("home/.wintrope/state/hetzner.json",
             R"({"token":"secret-token","servers":[)" + server + R"(],"choice":{"location":"nbg1","serverType":""}})");
  auto a = MustOpen();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->GetStatus().connected);
  // Opening alone has rewritten the file: the token is out, while the server and the half-filled
  // choice come back unchanged.
  EXPECT_EQ(File(), R"({"token":"","servers":[)" + server + R"(],"choice":{"location":"nbg1","serverType":""}})");
  ASSERT_EQ(a->Servers().size(), 1u);
  EXPECT_EQ(a->Servers()[0].monthly_cents, -451);
  EXPECT_EQ(a->Servers()[0].memory_gb, 4.5);
  // The saved token isn't even tried against the provider.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(AccountTest, UnreadableOrInvalidRecordsStopTheStart) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Each document has one fault, and all get the same error text, so only the trace tells which
  // case failed.
  const Case cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"token of another type", R"({"token":5})"},
      {"servers not a list", R"({"servers":{}})"},
      {"a server that is no object", R"({"servers":[1]})"},
      {"a count as text", R"({"servers":[{"name":"wintrope-abcdef","cores":"2"}]})"},
      {"a count with a fraction", R"({"servers":[{"name":"wintrope-abcdef","diskGB":1.5}]})"},
      {"choice not an object", R"({"choice":"fsn1"})"},
      {"location of another type", R"({"choice":{"location":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("home/.wintrope/state/hetzner.json", c.content);
    auto a = Open();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), "Hetzner records are invalid");
  }
  // Null members read as nothing, as an absent one does.
  dir_.Write("home/.wintrope/state/hetzner.json", R"({"token":null,"servers":null,"choice":null})");
  EXPECT_TRUE(Open());

  // A folder in the file's place makes the read itself fail, which is told apart from content that
  // was read but is invalid.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  auto a = Open();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Text().starts_with("read Hetzner records: ")) << a.error().Text();
}

TEST_F(AccountTest, TokenIsCheckedAndKeptInMemoryOnly) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  const base::Context ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // FieldMessages of a list, else the text
    size_t requests;    // requests that reached the provider
  };
  // Only "refused" costs a request: blank tokens and those with control characters inside are
  // turned away before the provider is asked.
  const Case cases[] = {
      {"blank", " \t\n", "token|Paste the API token you created in the Hetzner Console.", 0},
      {"refused", "wrong-token",
       "token|Hetzner didn’t accept this token. Check that you copied all of it and that it wasn’t deleted.", 1},
      {"control character inside", "rw-\x01token",
       "token|Hetzner API tokens hold no line breaks or other control characters. Paste the token again.", 0},
      {"line break inside", "rw-\r\ntoken",
       "token|Hetzner API tokens hold no line breaks or other control characters. Paste the token again.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's list grows across the cases, so each one counts from where the last ended.
    size_t before = fake_->requests().size();
    base::Error err = a->SaveToken(ctx, c.token);
    std::string got = formerrors::Marshal(err) ? test::FieldMessages(err) : err.Text();
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(fake_->requests().size() - before, c.requests);
    EXPECT_FALSE(a->GetStatus().connected);
  }

  // Saved first so that a records file exists, which must read the same after the token is
  // accepted.
  ASSERT_FALSE(a->Choose({"fsn1", "cx22"}));
  // Blanks and line breaks around a token are trimmed, unlike those inside it: the header checked
  // below carries the bare token.
  ASSERT_FALSE(a->SaveToken(ctx, std::string("  ") + Fake::kToken + "\n"));
  EXPECT_TRUE(a->GetStatus().connected);
  EXPECT_EQ(fake_->requests().back().authorization, std::string("Bearer ") + Fake::kToken);
  EXPECT_EQ(File(), kConnectedFile);
  base::OrderedJson status = a->GetStatus();
  EXPECT_EQ(status.dump(), R"({"connected":true})");

  // A new launch starts without it.
  a->Close();
  auto again = MustOpen();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->GetStatus().connected);
}

TEST_F(AccountTest, CatalogIsCachedPerTokenForFiveMinutes) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(test::FormMessage(a->Catalog(ctx, false).error()), "Connect Hetzner before choosing a server.");
  ASSERT_FALSE(a->SaveToken(ctx, Fake::kToken));

  auto first = a->Catalog(ctx, false);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->checked_at, "2026-05-04T09:00:00Z");
  EXPECT_EQ(CatalogFetches(), 1u);

  // One second short of the limit, so the first catalog still serves.
  now_ += std::chrono::seconds(299);
  auto cached = a->Catalog(ctx, false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->checked_at, first->checked_at);
  EXPECT_EQ(CatalogFetches(), 1u);

  // True asks for a fresh catalog whatever the age of the cached one; 09:00:00 plus 299 seconds
  // gives the 09:04:59 below.
  auto refreshed = a->Catalog(ctx, true);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->checked_at, "2026-05-04T09:04:59Z");
  EXPECT_EQ(CatalogFetches(), 2u);

  // The age counts from the refresh, and at exactly 300 seconds the catalog is already too old.
  now_ += std::chrono::seconds(300);
  ASSERT_TRUE(a->Catalog(ctx, false));
  EXPECT_EQ(CatalogFetches(), 3u);

  // The clock hasn't moved, so the fourth fetch comes from the change of token alone.
  ASSERT_FALSE(a->SaveToken(ctx, Fake::kReadOnlyToken));
  ASSERT_TRUE(a->Catalog(ctx, false));
  EXPECT_EQ(CatalogFetches(), 4u);
  EXPECT_EQ(fake_->requests().back().authorization, std::string("Bearer ") + Fake::kReadOnlyToken);

  // The provider's failures come back as they are, and leave the cache as it was.
  fake_->FailNext("GET /v1/locations", 503, "oops");
  EXPECT_EQ(a->Catalog(ctx, true).error().Text(), "hetzner answered 503");
  // Well-formed JSON with status 200, but its name alone is 10 << 20 = 10,485,760 characters, and
  // reading the reply fails.
  fake_->FailNext("GET /v1/locations", 200, R"({"locations":[{"name":")" + std::string(10 << 20, 'x') + R"("}]})");
  std::string huge = a->Catalog(ctx, true).error().Text();
  EXPECT_TRUE(huge.starts_with("read Hetzner's ")) << huge;
  fake_->FailNext("GET /v1/locations", 401, R"({"error":{"code":"unauthorized","message":"unable to authenticate"}})");
  EXPECT_EQ(a->Catalog(ctx, true).error(), ErrTokenRefused());
  // Counted anew because failed attempts may have added to it. The next call must add none: the
  // catalog fetched with the read-only token is still cached.
  size_t fetches = CatalogFetches();
  ASSERT_TRUE(a->Catalog(ctx, false));
  EXPECT_EQ(CatalogFetches(), fetches);
}

TEST_F(AccountTest, CatalogFetchedWhileTheTokenChangedIsNotCached) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  const base::Context ctx = base::Context::Background();
  ASSERT_FALSE(a->SaveToken(ctx, Fake::kToken));
  // The hook runs before each catalog request; without this flag the token would be saved again
  // during the second fetch too.
  bool swapped = false;
  api_->before_catalog = [&] {
    if (swapped) return;
    swapped = true;
    // Runs in the middle of Catalog, so an account that held a lock needed by SaveToken during the
    // request would hang here.
    ASSERT_FALSE(a->SaveToken(ctx, Fake::kReadOnlyToken));
  };
  ASSERT_TRUE(a->Catalog(ctx, false));
  EXPECT_EQ(CatalogFetches(), 1u);
  // The first catalog went to its caller but was fetched with the replaced token, so this call
  // fetches again; the third is served from the cache.
  ASSERT_TRUE(a->Catalog(ctx, false));
  EXPECT_EQ(CatalogFetches(), 2u);
  ASSERT_TRUE(a->Catalog(ctx, false));
  EXPECT_EQ(CatalogFetches(), 2u);
}

TEST(ServerRecord, JsonKeepsTheRecordsOrderAndLeavesOutAnEmptyNeedsToken) {
  Server s{.cloud_provider = "digitalocean", .name = "wintrope-abcdef", .memory_gb = 8, .monthly_cents = 1200};
  base::OrderedJson j = s;
  // The memory is a double and prints as 8.0; the counts and cents are integers and print without
  // a fraction.
  EXPECT_EQ(j.dump(),
            R"({"cloudProvider":"digitalocean","deployment":"","id":"","name":"wintrope-abcdef","keyID":"",)"
            R"("location":"","serverType":"","label":"","ipv4":"","hostKey":"","city":"","cores":0,"memoryGB":8.0,)"
            R"("diskGB":0,"monthlyCents":1200,"currency":"","taxIncluded":false,"ipv4Extra":false,"starting":false,)"
            R"("unconfirmed":"","deleted":false})");
  s.needs_token = "Paste it.";
  j = s;
  // The ordered JSON keeps insertion order, so back() also proves that the member is written last.
  EXPECT_EQ(j.back(), "Paste it.");
  EXPECT_EQ(j.get<Server>(), s);
}

TEST(WaitContext, EndsWithTheContext) {
  EXPECT_FALSE(WaitContext(base::Context::Background(), std::chrono::milliseconds(1)));
  auto scoped = base::WithCancel(base::Context::Background());
  scoped.Cancel();
  // Already canceled, so the wait must return at once; one that ignored the context would hold the
  // test for an hour.
  EXPECT_EQ(WaitContext(scoped.ctx(), std::chrono::hours(1)), base::Canceled());
}

}  // namespace
}  // namespace wl::cloudprovider
