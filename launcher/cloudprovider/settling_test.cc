#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/cloudprovider/account_testing.h"
#include "launcher/digitalocean/api.h"
#include "launcher/digitalocean/fake.h"
#include "testing/support/field_errors.h"

namespace wl::cloudprovider {
namespace {

using base::OrderedJson;
using hetzner::Fake;

constexpr char kName[] = "wintrope-abcdef";
constexpr char kHostKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKey wintrope-launcher";

const std::string kCreationUnconfirmed =
    "Launcher couldn’t confirm whether Hetzner created your server wintrope-abcdef. Hetzner charges for it if it "
    "did. Look for wintrope-abcdef in the Hetzner Console.";
const std::string kGone =
    "Hetzner has no server wintrope-abcdef with this token. Launcher can’t tell whether it has been deleted or is "
    "in another Hetzner project. Hetzner charges for it until it’s deleted. Look for wintrope-abcdef in the "
    "Hetzner Console.";
const std::string kDeletionUnconfirmed =
    "Launcher couldn’t confirm that Hetzner deleted your server wintrope-abcdef. Hetzner charges for it until "
    "it’s deleted. Look for wintrope-abcdef in the Hetzner Console.";
const std::string kKeyLeft =
    "Hetzner deleted your server wintrope-abcdef, but Launcher couldn’t delete its SSH key wintrope-abcdef in your "
    "Hetzner project. Check again, or delete the key in the Hetzner Console.";

const std::string kKeyLeftNeverCreated =
    "Hetzner never created your server wintrope-abcdef, but Launcher couldn’t delete the SSH key wintrope-abcdef "
    "it added for it in your Hetzner project. Check again, or delete the key in the Hetzner Console.";

// A record of a creation that stopped before the hand-over.
Server Interrupted() {
  return {.cloud_provider = "hetzner", .name = kName, .location = "fsn1", .server_type = "cx22",
          .label = "CX22", .host_key = kHostKey, .currency = "EUR", .tax_included = true, .i_pv4_extra = true};
}

std::string HetznerError(int status, const std::string& code, const std::string& message) {
  (void)status;
  return base::Dump(base::Json{{"error", {{"code", code}, {"message", message}}}});
}

class SettlingTest : public testing::HetznerAccountTest {
 protected:
  void WriteRecords(const std::vector<Server>& servers) {
    OrderedJson j = {{"token", ""}, {"servers", servers}, {"choice", servercatalog::Choice{}}};
    dir_.Write("home/.wintrope/state/hetzner.json", base::Dump(j));
  }
  // The records in the file; none when it is absent.
  std::vector<Server> Stored() {
    auto text = base::ReadFile(path_);
    if (!text) return {};
    return base::ParseOrdered(*text)->at("servers").get<std::vector<Server>>();
  }
  size_t Deletions() {
    size_t n = 0;
    for (const auto& r : fake_->requests()) n += r.method == "DELETE" && r.target.starts_with("/v1/servers/");
    return n;
  }
};

TEST_F(SettlingTest, SettlesEachInterruptedCreationAsItsRecordSays) {
  struct Case {
    const char* name;
    // Prepares the provider; gives the record as the file holds it.
    std::function<Server(Fake&)> prepare;
    std::string unconfirmed;  // the sentence the record keeps; "" when it is gone
    size_t servers_left;      // servers at the provider afterwards
    bool deleted = false;     // the record kept says the server is deleted
  };
  const Case cases[] = {
      {"found by name, deleted with its key",
       [](Fake& f) {
         f.AddServer(kName);
         f.AddKey(kName, true);
         return Interrupted();
       },
       "", 0},
      // Written before the key's upload, and the creation is asked for only
      // once the key's id is written: nothing but the key can be there.
      {"no key id, no server by that name: the key found is deleted",
       [](Fake& f) {
         f.AddKey(kName, true);
         return Interrupted();
       },
       "", 0},
      {"key id stored, nothing by that name: kept",
       [](Fake& f) {
         Server s = Interrupted();
         s.key_id = std::to_string(f.AddKey(kName, true));
         return s;
       },
       kCreationUnconfirmed, 0},
      {"stored id the provider does not know",
       [](Fake& f) {
         Server s = Interrupted();
         s.id = std::to_string(f.AddServer(kName));
         f.FailNext("GET /v1/servers/" + s.id, 404, HetznerError(404, "not_found", "server not found"));
         return s;
       },
       kGone, 1},
      {"stored id of a server with another name",
       [](Fake& f) {
         Server s = Interrupted();
         s.id = std::to_string(f.AddServer("customer-database"));
         return s;
       },
       kDeletionUnconfirmed, 1},
      {"stored id of a server of that name without Launcher's label",
       [](Fake& f) {
         Server s = Interrupted();
         s.id = std::to_string(f.AddServer(kName, false));
         return s;
       },
       kDeletionUnconfirmed, 1},
      {"found by name without Launcher's label",
       [](Fake& f) {
         f.AddServer(kName, false);
         return Interrupted();
       },
       kDeletionUnconfirmed, 1},
      {"server deleted before, key already gone",
       [](Fake& f) {
         Server s = Interrupted();
         s.id = "999999";
         s.key_id = std::to_string(f.AddKey(kName, true));
         f.FailNext("DELETE /v1/ssh_keys/" + s.key_id, 404, HetznerError(404, "not_found", "SSH key not found"));
         s.deleted = true;
         return s;
       },
       "", 0},
      {"deletion answered 500",
       [](Fake& f) {
         Server s = Interrupted();
         s.id = std::to_string(f.AddServer(kName));
         f.FailNext("DELETE /v1/servers/" + s.id, 500, HetznerError(500, "server_error", "internal error"));
         return s;
       },
       kDeletionUnconfirmed, 1},
      {"look-up answered 429",
       [](Fake& f) {
         f.AddServer(kName);
         // Nothing waits for the retry headers: the record stays in doubt until the user checks again.
         f.FailNext("GET /v1/servers", 429, HetznerError(429, "rate_limit_exceeded", "limit of 3600 requests"),
                    {{"RateLimit-Limit", "3600"}, {"RateLimit-Remaining", "0"}, {"RateLimit-Reset", "1778000000"},
                     {"Retry-After", "3600"}});
         return Interrupted();
       },
       kCreationUnconfirmed, 1},
      {"server deleted, key deletion answered 503",
       [](Fake& f) {
         f.AddServer(kName);
         int64_t key = f.AddKey(kName, true);
         f.FailNext("DELETE /v1/ssh_keys/" + std::to_string(key), 503, "<html>busy</html>");
         return Interrupted();
       },
       kKeyLeft, 0, true},
      {"no key id, no server by that name, key deletion answered 503",
       [](Fake& f) {
         int64_t key = f.AddKey(kName, true);
         f.FailNext("DELETE /v1/ssh_keys/" + std::to_string(key), 503, "<html>busy</html>");
         return Interrupted();
       },
       kKeyLeftNeverCreated, 0, true},
  };
  int settlings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Restart());
    Server record = c.prepare(*fake_);
    WriteRecords({record});
    auto a = MustOpen();
    ASSERT_TRUE(a);
    EXPECT_TRUE(fake_->requests().empty());  // nothing is asked without a token
    ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
    AwaitSettled(++settlings);

    std::vector<Server> stored = Stored();
    EXPECT_EQ(fake_->servers(), c.servers_left);
    if (c.unconfirmed.empty()) {
      EXPECT_TRUE(stored.empty());
      EXPECT_EQ(File(), "<absent>");
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].unconfirmed, c.unconfirmed);
    EXPECT_EQ(stored[0].deleted, c.deleted);
    EXPECT_TRUE(stored[0].deployment.empty());
  }
}

TEST_F(SettlingTest, KeepsWhatItLearnedForTheNextAttempt) {
  int64_t key = fake_->AddKey(kName, true);
  int64_t id = fake_->AddServer(kName);
  fake_->FailNext("DELETE /v1/servers/" + std::to_string(id), 500, HetznerError(500, "server_error", "try again"));
  WriteRecords({Interrupted()});
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
  AwaitSettled(1);
  std::vector<Server> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, std::to_string(id));
  EXPECT_EQ(stored[0].key_id, std::to_string(key));
  EXPECT_EQ(stored[0].unconfirmed, kDeletionUnconfirmed);
  bool logged = false;
  for (const std::string& line : Logged()) {
    logged = logged || line == "launcher: cloudProvider=\"hetzner\" server=\"wintrope-abcdef\" unconfirmed: delete the "
                               "server: hetzner answered 500: try again (server_error)";
  }
  EXPECT_TRUE(logged);

  // Later attempts go on by the stored id, without a second look-up.
  api_->before_find = [] { ADD_FAILURE() << "looked up by name again"; };
  const base::Context ctx = base::Context::Background();
  a = MustOpen();
  ASSERT_TRUE(a);
  EXPECT_EQ(test::FormMessage(a->CheckUnconfirmed(ctx, kName)), "Connect Hetzner to check the server.");
  // A read-only token: the background settling and the user's check (which
  // waits for it) are both turned down.
  ASSERT_FALSE(a->SaveToken(ctx, Fake::kReadOnlyToken));
  EXPECT_EQ(test::FieldMessages(a->CheckUnconfirmed(ctx, kName)), "unconfirmed|" + kDeletionUnconfirmed);
  EXPECT_EQ(fake_->servers(), 1u);
  ASSERT_FALSE(a->SaveToken(ctx, Fake::kToken));
  EXPECT_FALSE(a->CheckUnconfirmed(ctx, kName));
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(fake_->servers(), 0u);
  EXPECT_EQ(fake_->keys(), 0u);
  // No unconfirmed record of that name (any more): nothing to do.
  size_t before = fake_->requests().size();
  EXPECT_FALSE(a->CheckUnconfirmed(ctx, kName));
  EXPECT_FALSE(a->CheckUnconfirmed(ctx, "wintrope-zzzzzz"));
  EXPECT_EQ(fake_->requests().size(), before);
}

TEST_F(SettlingTest, RecordsWithoutHandOverAreUnconfirmedFromTheStartAndCanBeForgotten) {
  Server kept = Interrupted();
  kept.name = "wintrope-kept22";
  WriteRecords({Interrupted(), kept});
  auto a = MustOpen();
  ASSERT_TRUE(a);
  std::vector<Server> shown = a->Servers();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].unconfirmed, kCreationUnconfirmed);
  EXPECT_EQ(Stored()[0].unconfirmed, "");  // in memory only

  // Forgetting asks nothing of the provider and needs no token.
  ASSERT_FALSE(a->ForgetUnconfirmed(base::Context::Background(), kName));
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0].name, "wintrope-kept22");
  EXPECT_FALSE(a->ForgetUnconfirmed(base::Context::Background(), kName));
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(SettlingTest, RecordWhoseHostKeyRemoteDeploymentKnowsIsLinkedAgain) {
  Server linked = Interrupted();
  linked.id = "77";
  Server other = Interrupted();
  other.name = "wintrope-other2";
  other.host_key = "ssh-ed25519 AAAAother wintrope-launcher";
  WriteRecords({linked, other});
  deployments_.provisioned[kHostKey] = "r-remote-1";
  auto a = MustOpen();
  ASSERT_TRUE(a);
  std::vector<Server> stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].deployment, "r-remote-1");
  EXPECT_TRUE(stored[0].starting);
  EXPECT_EQ(stored[0].unconfirmed, "");
  EXPECT_EQ(stored[1].deployment, "");
  EXPECT_EQ(a->Servers()[1].unconfirmed,
            "Launcher couldn’t confirm whether Hetzner created your server wintrope-other2. Hetzner charges for it if "
            "it did. Look for wintrope-other2 in the Hetzner Console.");
  a->Close();
  EXPECT_EQ(deployments_.calls(),
            (std::vector<std::string>{std::string("ProvisionedWith hetzner ") + kHostKey,
                                      "ProvisionedWith hetzner ssh-ed25519 AAAAother wintrope-launcher"}));
  EXPECT_TRUE(fake_->requests().empty());

  // A relink that cannot be saved stops the start.
  Server again = Interrupted();
  WriteRecords({again});
  ASSERT_EQ(::chmod(base::DirName(path_).c_str(), 0500), 0);
  auto failed = Open();
  ASSERT_EQ(::chmod(base::DirName(path_).c_str(), 0700), 0);
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Text().starts_with("link Hetzner servers to their setup: ")) << failed.error().Text();
  }
}

TEST_F(SettlingTest, UserChecksWaitForARunningSettlingAndNeverRunBeside) {
  fake_->AddServer(kName);
  WriteRecords({Interrupted()});
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int inside = 0, most = 0;
  api_->before_find = [&] {
    std::unique_lock<std::mutex> l(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    --inside;
  };
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return inside == 1; });
  }

  // The settling holds the name: a check whose call ends gives up.
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.Cancel();
  EXPECT_EQ(a->CheckUnconfirmed(cancelled.ctx(), kName), base::Canceled());
  EXPECT_EQ(a->ForgetUnconfirmed(cancelled.ctx(), kName), base::Canceled());

  base::Error checked = base::New("not run");
  std::thread check([&] { checked = a->CheckUnconfirmed(base::Context::Background(), kName); });
  {
    std::lock_guard<std::mutex> g(mu);
    released = true;
  }
  cv.notify_all();
  check.join();
  a->Close();
  EXPECT_FALSE(checked) << checked.Text();
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(fake_->servers(), 0u);
  EXPECT_EQ(Deletions(), 1u);
}

// Names waiting behind a settling that hangs are not held: the user's check
// or forgetting of one runs at once, takes it out of the queue, and the
// background settling never comes back to it.
TEST_F(SettlingTest, UserActionsOnQueuedNamesWaitForNothing) {
  std::vector<Server> records;
  for (const char* name : {"wintrope-aaaaaa", "wintrope-bbbbbb", "wintrope-cccccc", "wintrope-dddddd"}) {
    Server s = Interrupted();
    s.name = name;
    s.key_id = "1";  // no server by that name: a check keeps it in doubt
    records.push_back(s);
  }
  WriteRecords(records);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int finds = 0;
  // The first look-up (the background's, of the first name) hangs until
  // the test lets it go, as with a provider that stopped answering.
  api_->before_find = [&] {
    std::unique_lock<std::mutex> l(mu);
    if (++finds == 1) {
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
  };
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finds >= 1; });
  }
  // Generous: without the hang ahead of them both take milliseconds.
  auto limit = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  EXPECT_FALSE(a->ForgetUnconfirmed(limit.ctx(), "wintrope-dddddd"));
  EXPECT_EQ(test::FieldMessages(a->CheckUnconfirmed(limit.ctx(), "wintrope-cccccc")),
            "unconfirmed|Launcher couldn’t confirm whether Hetzner created your server wintrope-cccccc. Hetzner "
            "charges for it if it did. Look for wintrope-cccccc in the Hetzner Console.");
  std::vector<std::string> left;
  for (const Server& s : Stored()) left.push_back(s.name);
  EXPECT_EQ(left, (std::vector<std::string>{"wintrope-aaaaaa", "wintrope-bbbbbb", "wintrope-cccccc"}));
  {
    std::lock_guard<std::mutex> g(mu);
    released = true;
  }
  cv.notify_all();
  AwaitSettled(2);
  a->Close();
  std::lock_guard<std::mutex> g(log_mu_);
  EXPECT_EQ(settled_, 2);  // the first two names only
  EXPECT_EQ(finds, 3);     // theirs, and the user's check of the third
}

// Records planted in the records file, each naming a key of the user's: no
// key is deleted, and the log says why.
TEST_F(SettlingTest, APlantedRecordDeletesNoKeyThatIsNotTheLaunchers) {
  struct Case {
    std::string record_name;
    std::string key_name;
    bool labelled;
    std::string why;  // after the key's id
  };
  const Case cases[] = {
      {"wintrope-xxxxxx", "my-laptop", false, "is named \"my-laptop\", not \"wintrope-xxxxxx\""},
      {"wintrope-yyyyyy", "ci-deploy-key", true, "is named \"ci-deploy-key\", not \"wintrope-yyyyyy\""},
      {"wintrope-zzzzzz", "wintrope-zzzzzz", false, "(wintrope-zzzzzz) is not marked as Launcher’s"},
      {"deploy-key", "deploy-key", true, "\"deploy-key\" is not a name Launcher gives its keys"},
      // Labelled and named as the record says, but no name the launcher gives.
      {"wintrope-deploykey", "wintrope-deploykey", true, "\"wintrope-deploykey\" is not a name Launcher gives its keys"},
  };
  std::vector<Server> planted;
  for (const Case& c : cases) {
    planted.push_back({.name = c.record_name,
                       .key_id = std::to_string(fake_->AddKey(c.key_name, c.labelled)),
                       .deleted = true});
  }
  WriteRecords(planted);
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
  AwaitSettled(std::size(cases));
  EXPECT_EQ(fake_->keys(), std::size(cases));
  for (const auto& r : fake_->requests()) EXPECT_NE(r.method, "DELETE") << r.target;
  std::vector<std::string> logged = Logged();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string why = c.why.starts_with("\"") ? c.why : "Hetzner SSH key " + planted[i].key_id + " " + c.why;
    EXPECT_THAT(logged, ::testing::Contains("launcher: cloudProvider=\"hetzner\" server=\"" + c.record_name +
                                            "\" unconfirmed: delete Launcher's key: " + why));
  }
  EXPECT_EQ(Stored().size(), std::size(cases));
}

// The hand-over of a created server emptied from its record (or an edited
// record): the server that remote deployment still uses is deleted by no
// settling, in the background or at the user's check, and the banner says so
// rather than that a deletion is in doubt. Once no saved server uses it, the
// user's check deletes it.
TEST_F(SettlingTest, AServerThatARemoteServerStillUsesIsLeftToTheUser) {
  Server kept_address = Interrupted(), emptied = Interrupted();
  kept_address.id = std::to_string(fake_->AddServer(kName, true, "192.0.2.10"));
  kept_address.i_pv4 = "192.0.2.10";
  emptied.name = "wintrope-other2";
  emptied.id = std::to_string(fake_->AddServer("wintrope-other2", true, "192.0.2.11"));
  emptied.host_key.clear();
  deployments_.addressed = {{"192.0.2.10", "r-live-1"}, {"192.0.2.11", "r-live-2"}};
  WriteRecords({kept_address, emptied});
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
  AwaitSettled(2);
  EXPECT_EQ(fake_->servers(), 2u);
  EXPECT_EQ(Deletions(), 0u);
  const auto in_use = [](const std::string& server, const std::string& address) {
    return "Launcher didn’t delete your server " + server + ": it’s the server at " + address +
           " that you use in Launcher. Hetzner charges for it until it’s deleted. Forget this record to keep it, or "
           "remove that server in Launcher to delete it.";
  };
  std::vector<Server> stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].unconfirmed, in_use(kName, "192.0.2.10"));
  EXPECT_EQ(stored[1].unconfirmed, in_use("wintrope-other2", "192.0.2.11"));
  std::vector<std::string> logged = Logged();
  EXPECT_THAT(logged, ::testing::Contains("launcher: cloudProvider=\"hetzner\" server=\"wintrope-abcdef\" unconfirmed: "
                                          "delete the server: remote server \"r-live-1\" at 192.0.2.10 uses it"));
  EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr("remote server \"r-live-2\" at 192.0.2.11 uses it")));

  // Check again keeps it, with the same sentence.
  EXPECT_EQ(test::FieldMessages(a->CheckUnconfirmed(base::Context::Background(), kName)),
            "unconfirmed|" + in_use(kName, "192.0.2.10"));
  EXPECT_EQ(fake_->servers(), 2u);
  EXPECT_EQ(Deletions(), 0u);
  for (const Server& s : Stored()) {
    if (s.name == kName) {
      EXPECT_EQ(s.unconfirmed, in_use(kName, "192.0.2.10"));
    }
  }

  // Once no saved server is at its address, the user's check deletes it.
  deployments_.addressed.erase("192.0.2.10");
  EXPECT_FALSE(a->CheckUnconfirmed(base::Context::Background(), kName));
  EXPECT_EQ(fake_->servers(), 1u);
  EXPECT_THAT(Logged(), ::testing::Contains("launcher: cloudProvider=\"hetzner\" deleted server=\"wintrope-abcdef\" id=" +
                                            kept_address.id));
}

// The settling task ends once its queue is empty, and a record queued after
// that (the token saved again) starts a task of its own: one settling in a
// run never leaves the later ones waiting for good.
TEST_F(SettlingTest, ARecordQueuedAfterTheTaskEndedIsSettledToo) {
  fake_->AddServer(kName);
  WriteRecords({Interrupted()});
  // The first look-up fails: the record stays in doubt.
  api_->find_instead = [] { return base::Result<Found>(base::Fail("the provider is away")); };
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
  AwaitSettled(1);
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0].unconfirmed, kCreationUnconfirmed);
  // The task, its last name settled, comes to its empty queue and ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  api_->find_instead = nullptr;
  ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
  EXPECT_TRUE(SettledWithin(2, std::chrono::seconds(60))) << "the record queued later was never settled";
  a->Close();
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(fake_->servers(), 0u);
}

TEST_F(SettlingTest, EachBackgroundDeletionLeavesItsLogLine) {
  int64_t id = fake_->AddServer(kName);
  int64_t key = fake_->AddKey(kName, true);
  WriteRecords({Interrupted()});
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
  AwaitSettled(1);
  EXPECT_EQ(fake_->servers(), 0u);
  EXPECT_EQ(fake_->keys(), 0u);
  std::vector<std::string> logged = Logged();
  EXPECT_THAT(logged, ::testing::Contains("launcher: cloudProvider=\"hetzner\" deleted server=\"wintrope-abcdef\" id=" +
                                          std::to_string(id)));
  EXPECT_THAT(logged, ::testing::Contains("launcher: cloudProvider=\"hetzner\" deleted sshKey=" + std::to_string(key) +
                                          " server=\"wintrope-abcdef\""));
}

// Many records (planted ones, say) are settled one after another by one task,
// and no more of them than the queue holds: never a thread, or a burst of
// requests, per record.
TEST_F(SettlingTest, ManyRecordsAreSettledOneAtATimeThroughABoundedQueue) {
  constexpr int kRecords = 80;
  std::vector<Server> records;
  for (int i = 0; i < kRecords; ++i) {
    Server s = Interrupted();
    s.name = fmt::format("wintrope-q{:05}", i);
    s.key_id = "1";  // no server by that name (find_instead below): kept in doubt
    records.push_back(s);
  }
  WriteRecords(records);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int inside = 0, most = 0;
  api_->before_find = [&] {
    std::unique_lock<std::mutex> l(mu);
    most = std::max(most, ++inside);
    cv.wait(l, [&] { return released; });
    --inside;
  };
  api_->find_instead = [] { return base::Result<Found>(Found{}); };
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->SaveToken(base::Context::Background(), Fake::kToken));
  {
    std::lock_guard<std::mutex> g(mu);
    released = true;
  }
  cv.notify_all();
  int dropped = 0;
  for (const std::string& line : Logged()) dropped += line.find(" not settled: 64 others wait already") != std::string::npos;
  EXPECT_GE(dropped, kRecords - 65);
  EXPECT_LE(dropped, kRecords - 64);
  AwaitSettled(kRecords - dropped);
  a->Close();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(Stored().size(), static_cast<size_t>(kRecords));
}

TEST(DigitalOceanSettling, APlantedRecordDeletesNoKeyOfTheUsers) {
  auto ca = test::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Text();
  auto server = test::Server::StartHttps(**ca);
  ASSERT_TRUE(server) << server.error().Text();
  digitalocean::Fake fake(**server);
  std::shared_ptr<const API> api = digitalocean::NewAPI((*server)->Url("/"), base::http::Client{.ca_file = (*ca)->ca_file()});
  test::TempDir dir;
  const std::string path = dir.Join("state/digitalocean.json");
  const std::string laptop = std::to_string(fake.AddKey("my-laptop"));
  // DigitalOcean's keys carry no label: the name alone, and only one the
  // launcher gives, lets a key be deleted.
  std::vector<Server> records = {{.name = "wintrope-xxxxxx", .key_id = laptop, .deleted = true},
                                 {.name = "my-laptop", .key_id = laptop, .deleted = true}};
  // Keys of the user's whose names only begin like the launcher's: "wintrope-"
  // and six letters or digits is the launcher's, no other length.
  const std::vector<std::string> lookalikes = {"wintrope-", "wintrope-ci", "wintrope-abcdefg", "wintrope-workstation"};
  for (const std::string& name : lookalikes)
    records.push_back({.name = name, .key_id = std::to_string(fake.AddKey(name)), .deleted = true});
  OrderedJson j = {{"token", ""}, {"servers", records}, {"choice", servercatalog::Choice{}}};
  dir.Write("state/digitalocean.json", base::Dump(j));
  std::vector<std::string> logged;
  std::mutex mu;
  auto a = Account::New({.path = path, .api = api, .logger = [&](std::string_view line) {
                           std::lock_guard<std::mutex> g(mu);
                           logged.emplace_back(line);
                         }});
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_FALSE((*a)->SaveToken(base::Context::Background(), digitalocean::Fake::kToken));
  EXPECT_TRUE((*a)->CheckUnconfirmed(base::Context::Background(), "wintrope-xxxxxx"));
  EXPECT_TRUE((*a)->CheckUnconfirmed(base::Context::Background(), "my-laptop"));
  for (const std::string& name : lookalikes) EXPECT_TRUE((*a)->CheckUnconfirmed(base::Context::Background(), name));
  (*a)->Close();
  EXPECT_EQ(fake.keys(), 1 + lookalikes.size());
  std::lock_guard<std::mutex> g(mu);
  for (const std::string& name : lookalikes) {
    EXPECT_THAT(logged, ::testing::Contains("launcher: cloudProvider=\"digitalocean\" server=\"" + name +
                                            "\" unconfirmed: delete Launcher's key: \"" + name +
                                            "\" is not a name Launcher gives its keys"));
  }
  EXPECT_THAT(logged, ::testing::Contains("launcher: cloudProvider=\"digitalocean\" server=\"wintrope-xxxxxx\" "
                                          "unconfirmed: delete Launcher's key: DigitalOcean SSH key " +
                                          laptop + " is named \"my-laptop\", not \"wintrope-xxxxxx\""));
  EXPECT_THAT(logged, ::testing::Contains("launcher: cloudProvider=\"digitalocean\" server=\"my-laptop\" unconfirmed: "
                                          "delete Launcher's key: \"my-laptop\" is not a name Launcher gives its keys"));
}

TEST(DigitalOceanSettling, DeletesOnlyTaggedDropletsOfTheRecordsName) {
  auto ca = test::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Text();
  auto server = test::Server::StartHttps(**ca);
  ASSERT_TRUE(server) << server.error().Text();
  digitalocean::Fake fake(**server);
  std::shared_ptr<const API> api = digitalocean::NewAPI((*server)->Url("/"), base::http::Client{.ca_file = (*ca)->ca_file()});
  test::TempDir dir;
  const std::string path = dir.Join("state/digitalocean.json");
  int64_t untagged = fake.AddDroplet(kName, false);
  std::vector<Server> records(2, Interrupted());
  records[0].id = std::to_string(untagged);
  records[1].name = "wintrope-tagged";
  records[1].id = std::to_string(fake.AddDroplet("wintrope-tagged", true));
  for (Server& s : records) s.cloud_provider = "digitalocean";
  OrderedJson j = {{"token", ""}, {"servers", records}, {"choice", servercatalog::Choice{}}};
  dir.Write("state/digitalocean.json", base::Dump(j));
  auto a = Account::New({.path = path, .api = api, .logger = [](std::string_view) {}});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(test::FormMessage((*a)->CheckUnconfirmed(base::Context::Background(), kName)),
            "Connect DigitalOcean to check the server.");
  ASSERT_FALSE((*a)->SaveToken(base::Context::Background(), digitalocean::Fake::kToken));
  // Each check waits for the background settling of its server, then tries once more when it is still in doubt.
  EXPECT_FALSE((*a)->CheckUnconfirmed(base::Context::Background(), "wintrope-tagged"));
  EXPECT_EQ(test::FieldMessages((*a)->CheckUnconfirmed(base::Context::Background(), kName)),
            "unconfirmed|Launcher couldn’t confirm that DigitalOcean deleted your server wintrope-abcdef. DigitalOcean "
            "charges for it until it’s deleted. Look for wintrope-abcdef in the DigitalOcean Control Panel.");
  // The untagged droplet is still there, its record unconfirmed; the tagged one is gone.
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  auto stored = base::ParseOrdered(*text)->at("servers").get<std::vector<Server>>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, std::to_string(untagged));
  EXPECT_EQ(stored[0].unconfirmed,
            "Launcher couldn’t confirm that DigitalOcean deleted your server wintrope-abcdef. DigitalOcean charges for "
            "it until it’s deleted. Look for wintrope-abcdef in the DigitalOcean Control Panel.");
  EXPECT_EQ(fake.droplets(), 1u);
}

}  // namespace
}  // namespace wl::cloudprovider
