// Creation, the start-up wait, deletion and forgetting, run by accounts over
// the providers' strict loopback fakes and handed to the real remote
// deployment manager on temporary files. Waits between polls are a test
// seam: instant, or held at a gate the test opens; nothing here sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "common/formerrors/formerrors.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/cloudprovider/creation_testing.h"
#include "launcher/digitalocean/api.h"
#include "launcher/digitalocean/fake.h"
#include "launcher/hetzner/api.h"
#include "launcher/hetzner/fake.h"
#include "launcher/remotedeployment/host_trust.h"
#include "launcher/remotedeployment/manager.h"
#include "testing/support/field_errors.h"
#include "testing/support/https_fixture.h"
#include "testing/support/temp_dir.h"

namespace wl::cloudprovider {
namespace {

using base::Json;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Memory is given in megabytes here, so 4096 stands for 4 GB, whereas HetznerServerType takes
// gigabytes. A test that adds a size also adds its slug to the region's own "sizes" list.
Json DropletSize(const std::string& slug, double memory_mb) {
  return {{"slug", slug}, {"description", slug},        {"vcpus", 2},         {"memory", memory_mb},
          {"disk", 50},   {"transfer", 1},              {"price_monthly", 24}, {"regions", {"fra1"}},
          {"available", true}};
}

// Remote deployment as the account meets it: the real manager, with one
// refusal the test arms, a gate that holds registration until the test
// opens it, and the ends of start-up waits told to the test.
class Handover {
 public:
  // The hooks capture this and run on whichever thread calls the deployments, so a Handover has to
  // stay in place and outlive the accounts that use it.
  explicit Handover(remotedeployment::Manager& m) : hooked_(m) {
    hooked_.before_register = [this] {
      std::unique_lock lock(mu_);
      // Counted before the wait on the gate, so that AwaitRegistering also sees a caller that is
      // held there.
      ++registering_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      // An empty error lets the real registration run; any other becomes its answer. The field is
      // read here, on the creating thread, so a test sets it before it calls CreateServer.
      return refuse_register_;
    };
    hooked_.before_address = [this] { return refuse_address_; };
    // Runs after the real ServerStarted has returned, whatever that answered. The wait therefore
    // counts as ended even where the manager refused to start setup.
    hooked_.after_started = [this](std::string_view, bool fresh) {
      std::lock_guard lock(mu_);
      started_.push_back(fresh);
      ++outcomes_;
      changed_.notify_all();
    };
    hooked_.after_failed = [this](std::string_view) {
      std::lock_guard lock(mu_);
      ++outcomes_;
      changed_.notify_all();
    };
  }

  Deployments* get() { return &hooked_; }
  // Nobody is notified, because the waiters at the gate wait only for it to open. Callers already
  // past the gate are not affected.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // The count is never reset, so this waits for the first registration of a test and returns at
  // once after that.
  void AwaitRegistering() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return registering_ > 0; });
  }
  // Until a start-up wait ended with setup begun or the creation failed
  // (bounded, so that a wait gone wrong fails the test).
  void AwaitOutcome() {
    std::unique_lock lock(mu_);
    // Comparing counts means an outcome that came before this call is not missed. With two
    // outcomes seen and a third already told, 3 > 2 holds and the wait returns at once.
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return outcomes_ > seen_; }));
    // Takes in all outcomes so far: two that arrive before one call are used up by that call, so
    // tests await each outcome before they start the next creation.
    seen_ = outcomes_;
  }
  std::vector<bool> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  // Both refusals are empty by default, which lets the call through to the real manager.
  base::Error refuse_register_;
  base::Error refuse_address_;

 private:
  // Keeps a reference to the manager, which therefore has to outlive this object.
  testing::HookedDeployments hooked_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int registering_ = 0;
  // One entry for each ServerStarted call, holding its fresh flag. It stays empty when waits end
  // in failure.
  std::vector<bool> started_;
  int outcomes_ = 0;
  int seen_ = 0;  // the outcomes AwaitOutcome saw
};

class CreationTest : public test::HttpsFixture {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up would otherwise return only from that function, and the
    // lines below would go on to use server_.
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    hetzner_ = std::make_unique<hetzner::Fake>(*server_);
    // cx22 has enough memory to be chosen; cx1, with 1 GB, lies under the 2 GB floor and serves
    // the refusal test.
    hetzner_->server_types = {testing::HetznerServerType("cx22", 4), testing::HetznerServerType("cx1", 1)};
    digitalocean_ = std::make_unique<digitalocean::Fake>(*server_);
    digitalocean_->regions = {{{"slug", "fra1"}, {"name", "Frankfurt 1"}, {"available", true}, {"sizes", {"s-2vcpu-4gb"}}}};
    digitalocean_->sizes = {DropletSize("s-2vcpu-4gb", 4096)};

    base::Result<std::unique_ptr<remotedeployment::Manager>> m = remotedeployment::Manager::New({
        .trust_path = dir_.Join("config/remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        // The created server is never reached here: a setup worker dials
        // and waits until the manager ends it.
        .dial = [this](const base::Context& ctx, const remotedeployment::Request& r,
                       const remotedeployment::HostKeyCallback&, const std::optional<remotedeployment::PublicKey>&)
            -> base::Result<std::unique_ptr<remotedeployment::Connection>> {
          {
            // Setup workers dial on their own threads, so the list is shared with them under mu_.
            std::lock_guard lock(mu_);
            dialled_.push_back(r);
          }
          (void)ctx.SleepFor(std::chrono::hours(1));
          // The result of the sleep is dropped; the context's own error is what tells the manager
          // why the dial ended.
          return base::Fail(ctx.Err());
        },
        .logger = [](std::string_view) {},
        .key_directory = dir_.Join("home/.ssh"),
        .resolve_release = [](const base::Context&, std::string_view,
                              std::string_view) -> base::Result<remotedeployment::Release> {
          return base::Fail("no releases here");
        },
    });
    ASSERT_TRUE(m) << m.error().Text();
    manager_ = std::move(*m);
    // Made after the manager because it wraps a reference to it. Accounts get the wrapper, while
    // tests read results from the manager directly.
    handover_ = std::make_unique<Handover>(*manager_);
  }
  void TearDown() override {
    // Accounts close first, since their start-up waits call through handover_ into the manager.
    // Many tests have closed their account already, so Close has to bear a second call.
    for (auto& a : accounts_) a->Close();
    // Null when SetUp stopped before the manager was made; TearDown runs all the same.
    if (manager_) manager_->Close();
  }

  std::shared_ptr<const API> Hetzner() { return hetzner::NewAPI(server_->Url("/"), TrustingClient()); }
  std::shared_ptr<const API> DigitalOcean() { return digitalocean::NewAPI(server_->Url("//"), TrustingClient()); }
  // An account on its records file in the data folder's "state".
  std::shared_ptr<Account> Open(std::shared_ptr<const API> api, std::string token, int polls = 0) {
    // Copied out before api is moved into the options. The key also names the records file, so two
    // accounts opened for one provider in a test share their records.
    const std::string key = api->GetProfile().key;
    base::Result<std::shared_ptr<Account>> a = Account::New(AccountOptions{
        .path = dir_.Join("state/" + key + ".json"),
        .api = std::move(api),
        .deployments = handover_->get(),
        .wait = pauses_.Func(),
        .polls = polls,
        .logger = [this](std::string_view line) {
          // The account also logs from its start-up wait, which runs beside the test's thread.
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        }});
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) return nullptr;
    // An empty token leaves the account unconnected, as the tests of a missing token need it.
    if (!token.empty()) {
      // A base::Error is true when it holds a failure, so EXPECT_FALSE here means that the token
      // was accepted.
      EXPECT_FALSE((*a)->SaveToken(ctx_, token));
    }
    // Kept so that TearDown can close the account even when an assertion ends the test early.
    accounts_.push_back(*a);
    return *a;
  }
  std::vector<Server> Stored(const std::string& key) {
    base::Result<std::string> text = base::ReadFile(dir_.Join("state/" + key + ".json"));
    // A missing file reads as no records, so an empty result does not tell whether the file
    // exists. The forgetting test checks that separately.
    if (!text) return {};
    auto j = base::ParseOrdered(*text);
    EXPECT_TRUE(j);
    return j ? (*j)["servers"].get<std::vector<Server>>() : std::vector<Server>{};
  }
  remotedeployment::TrustMap Trusted() {
    base::Result<remotedeployment::TrustMap> t = remotedeployment::ReadTrust(dir_.Join("config/remote-host-trust.json"));
    // A failed read gives an empty map, and a test that expects an entry then fails on its own
    // comparison.
    return t ? *t : remotedeployment::TrustMap{};
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    // Only the Hetzner fake's requests, in order, each as method and target, such as "DELETE
    // /v1/servers/5".
    for (const auto& r : hetzner_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  const base::Context ctx_ = base::Context::Background();
  // Declared ahead of the manager, the handover and the accounts. Members are destroyed in reverse
  // order, so the folder outlives everything that writes to it.
  wl::test::TempDir dir_;
  std::unique_ptr<hetzner::Fake> hetzner_;
  std::unique_ptr<digitalocean::Fake> digitalocean_;
  std::unique_ptr<remotedeployment::Manager> manager_;
  std::unique_ptr<Handover> handover_;
  testing::Pauses pauses_;
  std::vector<std::shared_ptr<Account>> accounts_;
  // Guards log_ and dialled_, which other threads append to.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<remotedeployment::Request> dialled_;
};

TEST_F(CreationTest, CreatedServerIsFollowedUntilItsSetupBegins) {
  std::shared_ptr<Account> a = Open(Hetzner(), hetzner::Fake::kToken);
  // Saves a choice first, so that the empty choice expected further down shows that creation
  // cleared it and not that none was ever made.
  ASSERT_FALSE(a->Choose({.location = "fsn1", .server_type = "cx22"}));
  base::Result<std::string> id = a->CreateServer(ctx_, "fsn1", "cx22");
  ASSERT_TRUE(id) << id.error().Text();
  // The outcome is told from inside the ServerStarted call, when the account may still have work
  // to do. The file is therefore read only after Close.
  handover_->AwaitOutcome();
  a->Close();

  std::vector<Server> stored = Stored("hetzner");
  ASSERT_THAT(stored, SizeIs(1));
  const Server& s = stored[0];
  // The random part is six characters of lower-case base32, so tests take the name from the record
  // and never assume one.
  EXPECT_THAT(s.name, MatchesRegex("wintrope-[a-z2-7]{6}"));
  EXPECT_EQ(s.deployment, *id);
  EXPECT_EQ(s.label, "CX22");
  EXPECT_EQ(s.i_pv4, "192.0.2.10");
  EXPECT_EQ(s.city, "Falkenstein");
  EXPECT_EQ(s.memory_gb, 4);
  // The fake's gross price of "4.51" a month becomes 451 cents; its net price is not the one used.
  EXPECT_EQ(s.monthly_cents, 451);
  EXPECT_EQ(s.currency, "EUR");
  EXPECT_FALSE(s.starting);
  EXPECT_EQ(s.unconfirmed, "");
  EXPECT_THAT(s.host_key, StartsWith("ssh-ed25519 "));
  EXPECT_EQ(a->GetChoice(), servercatalog::Choice{});
  // The token never reaches the file.
  EXPECT_THAT(base::ReadFile(dir_.Join("state/hetzner.json")).value_or(""),
              AllOf(HasSubstr("\"token\":\"\""), ::testing::Not(HasSubstr(hetzner::Fake::kToken))));

  // The provider got the login key under the server's name and the host key
  // in the user data, whose private half the records never hold.
  const Json created = hetzner_->last_created();
  EXPECT_EQ(created["name"], s.name);
  // The record keeps the key id as text, but the provider expects a number in the creation
  // request.
  EXPECT_EQ(created["ssh_keys"], Json::array({std::stoll(s.key_id)}));
  const std::string user_data = created["user_data"];
  // The server is told to present the very host key that the record holds. That is what lets
  // remote deployment know the key before the first connection.
  EXPECT_THAT(user_data, HasSubstr("ed25519_public: " + s.host_key));
  EXPECT_THAT(user_data, HasSubstr("PRIVATE KEY"));
  EXPECT_THAT(base::ReadFile(dir_.Join("state/hetzner.json")).value_or(""),
              ::testing::Not(HasSubstr("PRIVATE KEY")));

  // Remote deployment trusts the preset key without asking and runs setup.
  const std::string line = remotedeployment::ParseKeyLine(s.host_key)->KeyLine();
  EXPECT_EQ(Trusted(), (remotedeployment::TrustMap{{"192.0.2.10:22", line}}));
  remotedeployment::SetupStatus setup = manager_->SetupStatus(*id);
  // Setup stays at its first phase because the test's dial never connects, which makes this state
  // steady enough to assert.
  EXPECT_EQ(setup.state, "running");
  EXPECT_EQ(setup.phase, "connect");
  EXPECT_EQ(setup.cloud_provider, "hetzner");
  EXPECT_FALSE(setup.unconfirmed);
  // Exactly one start, marked fresh: the wait handed the server over once and did not repeat it.
  EXPECT_EQ(handover_->Started(), std::vector<bool>{true});
  const remotedeployment::Request signin = manager_->Draft().request;
  EXPECT_EQ(signin.user, "root");
  EXPECT_EQ(signin.method, "key");
  EXPECT_TRUE(signin.dedicated);

  EXPECT_THAT(Log(), Contains("launcher: cloudProvider=\"hetzner\" server=\"" + s.name + "\" created id=" + s.id +
                              " type=CX22 location=fsn1 city=\"Falkenstein\" sshKey=" + s.key_id));
  for (const std::string& l : Log()) EXPECT_THAT(l, ::testing::Not(HasSubstr(hetzner::Fake::kToken)));
}

// Here the address comes after registration, so it reaches the manager through ServerAddressed.
// Trust, the sign-in draft and the record all have to pick it up before ServerStarted.
TEST_F(CreationTest, AnAddressReportedLaterIsTrustedBeforeSetupBegins) {
  std::shared_ptr<Account> a = Open(DigitalOcean(), digitalocean::Fake::kToken);
  base::Result<std::string> id = a->CreateServer(ctx_, "fra1", "s-2vcpu-4gb");
  ASSERT_TRUE(id) << id.error().Text();
  handover_->AwaitOutcome();
  a->Close();

  std::vector<Server> stored = Stored("digitalocean");
  ASSERT_THAT(stored, SizeIs(1));
  EXPECT_EQ(stored[0].i_pv4, "203.0.113.7");
  EXPECT_FALSE(stored[0].starting);
  EXPECT_EQ(Trusted().count("203.0.113.7:22"), 1u);
  EXPECT_EQ(manager_->Draft().request.address, "203.0.113.7");
  EXPECT_EQ(manager_->SetupStatus(*id).phase, "connect");
  EXPECT_EQ(handover_->Started(), std::vector<bool>{true});
}

TEST_F(CreationTest, RefusedCreationsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string server_type;
    // Empty for the first two cases, which are refused on the catalog alone: cx1 has 1 GB, and
    // cx99 is not listed at all.
    std::string fail_route;  // answered with fail_status and fail_body
    int fail_status;
    std::string fail_body;
    // Written as "field|message" and compared by its beginning. The rate-limit case gives only the
    // opening used for an error without a field list, since the rest is the provider's wording.
    std::string error;  // field messages
  } cases[] = {
      {"too small", "cx1", "", 0, "", "serverType|Too small to run Wintrope. Choose a server with at least 2 GB of memory."},
      {"type gone", "cx99", "", 0, "", "serverType|Hetzner no longer offers CX99. Choose another server."},
      {"token refused at the key upload", "cx22", "POST /v1/ssh_keys", 401,
       R"({"error":{"code":"unauthorized","message":"unable to authenticate"}})",
       "token|Hetzner no longer accepts this token. Paste a new one, then try again."},
      {"creation refused", "cx22", "POST /v1/servers", 422,
       R"({"error":{"code":"resource_unavailable","message":"no capacity"}})",
       "serverType|Hetzner has no CX22 left there right now."},
      {"rate limited", "cx22", "POST /v1/servers", 429,
       R"({"error":{"code":"rate_limit_exceeded","message":"limit reached"}})", "not a list: "},
  };
  // One account serves all the cases, so a record, a key or a creation still marked as running
  // after one refusal would show up in the next.
  std::shared_ptr<Account> a = Open(Hetzner(), hetzner::Fake::kToken);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arms a single answer: the next request to this route fails, and later ones reach the fake as
    // usual.
    if (!c.fail_route.empty()) hetzner_->FailNext(c.fail_route, c.fail_status, c.fail_body);
    base::Result<std::string> id = a->CreateServer(ctx_, "fsn1", c.server_type);
    ASSERT_FALSE(id);
    EXPECT_THAT(test::FieldMessages(id.error()), StartsWith(c.error));
    EXPECT_TRUE(a->Servers().empty());
    EXPECT_TRUE(Stored("hetzner").empty());
    // The key is uploaded before the server is created. When POST /v1/servers fails, zero keys
    // therefore means that the uploaded one was taken back.
    EXPECT_EQ(hetzner_->keys(), 0u);
    EXPECT_EQ(hetzner_->servers(), 0u);
  }
  EXPECT_TRUE(manager_->Servers().empty());
  // Not the caller's fault: nothing stays refused.
  ASSERT_TRUE(a->CreateServer(ctx_, "fsn1", "cx22"));
}

// Wintrope's floor is 2 GB, and a type of exactly that much is enough:
// DigitalOcean's common 2048 MB size and a 2 GB Hetzner type.
TEST_F(CreationTest, ATypeOfExactlyTwoGigabytesIsEnough) {
  hetzner_->server_types.push_back(testing::HetznerServerType("cx12", 2));
  // The new size goes into the region's list as well as the catalog, as the fra1 entry in SetUp
  // does for the first size.
  digitalocean_->regions[0]["sizes"].push_back("s-1vcpu-2gb");
  digitalocean_->sizes.push_back(DropletSize("s-1vcpu-2gb", 2048));
  struct Case {
    std::shared_ptr<const API> api;
    std::string token, location, type;
  };
  const Case cases[] = {{Hetzner(), hetzner::Fake::kToken, "fsn1", "cx12"},
                        {DigitalOcean(), digitalocean::Fake::kToken, "fra1", "s-1vcpu-2gb"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::shared_ptr<Account> a = Open(c.api, c.token);
    base::Result<std::string> id = a->CreateServer(ctx_, c.location, c.type);
    ASSERT_TRUE(id) << id.error().Text();
    ASSERT_THAT(a->Servers(), SizeIs(1));
    // 2048 MB has to come out as exactly 2, which dividing by 1024 gives; dividing by 1000 would
    // give 2.048 and fail here.
    EXPECT_EQ(a->Servers()[0].memory_gb, 2);
    a->Close();
  }
}

TEST_F(CreationTest, OneCreationAtATimePerAccount) {
  std::shared_ptr<Account> h = Open(Hetzner(), "");
  std::shared_ptr<Account> d = Open(DigitalOcean(), digitalocean::Fake::kToken);
  // Nothing before the bar means that the message belongs to no single field of the form.
  EXPECT_EQ(test::FieldMessages(h->CreateServer(ctx_, "fsn1", "cx22").error()),
            "|Connect Hetzner before creating a server.");
  ASSERT_FALSE(h->SaveToken(ctx_, hetzner::Fake::kToken));

  // With the gate shut, the first creation stops inside registration and stays unfinished for as
  // long as the test needs.
  handover_->Close();
  base::Result<std::string> first;
  std::thread creating([&] { first = h->CreateServer(ctx_, "fsn1", "cx22"); });
  // Without this wait the second call could get in first and be held at the gate on the test's own
  // thread, which would then never reach Open.
  handover_->AwaitRegistering();
  base::Result<std::string> second = h->CreateServer(ctx_, "fsn1", "cx22");
  EXPECT_EQ(test::FieldMessages(second.error()),
            "|Launcher is already creating a server in your Hetzner account. Wait for it to finish.");
  // Has to come before the join, as the creating thread cannot end while the gate is shut. The
  // join in turn makes it safe to read first.
  handover_->Open();
  creating.join();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(d->CreateServer(ctx_, "fra1", "s-2vcpu-4gb"));
  // The same account may create again once the first creation has ended, so the mark of a running
  // creation is released.
  EXPECT_TRUE(h->CreateServer(ctx_, "fsn1", "cx22"));
}

TEST_F(CreationTest, AFailedRegistrationDeletesTheServerAndItsKey) {
  std::shared_ptr<Account> a = Open(Hetzner(), hetzner::Fake::kToken);
  // Registration happens when the provider already has both the server and the key, so this
  // refusal makes the account undo the two before it returns the error unchanged.
  handover_->refuse_register_ = formerrors::ForField("address", "Enter an IP address or hostname, without a URL or port.");
  base::Result<std::string> id = a->CreateServer(ctx_, "fsn1", "cx22");
  ASSERT_FALSE(id);
  EXPECT_EQ(test::FieldMessages(id.error()), "address|Enter an IP address or hostname, without a URL or port.");
  EXPECT_EQ(hetzner_->servers(), 0u);
  EXPECT_EQ(hetzner_->keys(), 0u);
  EXPECT_TRUE(Stored("hetzner").empty());
}

TEST_F(CreationTest, StartupWaitEndsWithTheFailureTheRemoteServerShows) {
  struct Case {
    const char* name;
    // With two polls the wait runs out before the fake's server is seen running. The other cases
    // end for their own reasons.
    int polls;
    bool observe_gone;
    bool refuse_address;
    // {name} is filled in later, because the server's name is only known once it has been created.
    std::string message;
  } cases[] = {
      {"never running", 2, false, false,
       "Hetzner didn’t start your server. Check it in the Hetzner Console, then try again."},
      {"gone", 0, true, false, "Hetzner has no server {name} with this token."},
      {"address not saved", 0, false, true, "Enter an IP address or hostname, without a URL or port."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused address needs the provider whose address arrives during the wait, because only
    // then is ServerAddressed called.
    std::shared_ptr<Account> a = Open(c.refuse_address ? DigitalOcean() : Hetzner(),
                                      c.refuse_address ? digitalocean::Fake::kToken : hetzner::Fake::kToken, c.polls);
    // The handover is shared by all cases, so the others set an empty error to clear what an
    // earlier one left.
    handover_->refuse_address_ =
        c.refuse_address ? formerrors::ForField("address", "Enter an IP address or hostname, without a URL or port.")
                         : base::Error();
    // Held before the creation starts, because AwaitPause looks for a pause later than this call.
    // Holding afterwards could miss the pauses that had already gone by.
    pauses_.Hold();
    base::Result<std::string> id = a->CreateServer(ctx_, c.refuse_address ? "fra1" : "fsn1",
                                                   c.refuse_address ? "s-2vcpu-4gb" : "cx22");
    ASSERT_TRUE(id) << id.error().Text();
    // The newest record is the last. The second Hetzner case opens the file left by the first, so
    // its account holds two.
    const Server record = a->Servers().back();
    // The first look is done and the wait pauses: the next look is answered
    // as armed.
    pauses_.AwaitPause();
    if (c.observe_gone) {
      // FailNext answers the very next request for this server. Armed any earlier, it would be
      // spent on the first look.
      hetzner_->FailNext("GET /v1/servers/" + record.id, 404,
                         R"({"error":{"code":"not_found","message":"server not found"}})");
    }
    // The wait has to be let go before the outcome is awaited, or it would stay paused until the
    // 60-second bound fails the test.
    pauses_.Release();
    handover_->AwaitOutcome();
    a->Close();
    remotedeployment::SetupStatus setup = manager_->SetupStatus(*id);
    EXPECT_EQ(setup.state, "failed");
    std::string message = c.message;
    // 6 is the length of "{name}"; messages without it are left as they are.
    if (auto at = message.find("{name}"); at != std::string::npos) message.replace(at, 6, record.name);
    EXPECT_THAT(setup.message, StartsWith(message));
    // A failed wait also clears the starting mark, so the record does not go on looking as if the
    // server were still coming up.
    EXPECT_FALSE(a->Servers().back().starting);
  }
  EXPECT_TRUE(handover_->Started().empty());
}

TEST_F(CreationTest, DeletingNamesWhatWasRemoved) {
  std::shared_ptr<Account> a = Open(Hetzner(), hetzner::Fake::kToken);
  base::Result<std::string> first = a->CreateServer(ctx_, "fsn1", "cx22");
  base::Result<std::string> second = a->CreateServer(ctx_, "fsn1", "cx22");
  ASSERT_TRUE(first && second);
  // Copied before the deletions, since the names and key ids are needed after the records have
  // gone.
  const std::vector<Server> records = a->Servers();

  base::Result<std::vector<std::string>> removed = a->DeleteServer(ctx_, *first);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, (std::vector<std::string>{
                          "Hetzner server " + records[0].name + " (CX22 in Falkenstein) and everything on it",
                          "Launcher’s SSH key " + records[0].name + " in your Hetzner project"}));

  // A key the provider fails to delete is left, logged, and the record goes
  // all the same.
  hetzner_->FailNext("DELETE /v1/ssh_keys/" + records[1].key_id, 500,
                     R"({"error":{"code":"server_error","message":"try later"}})");
  removed = a->DeleteServer(ctx_, *second);
  ASSERT_TRUE(removed) << removed.error().Text();
  // Only the server is named: the list tells what was really removed, so the key that stayed is
  // missing from it.
  EXPECT_THAT(*removed, SizeIs(1));
  EXPECT_THAT(Log(), Contains(StartsWith("launcher: cloudProvider=\"hetzner\" server=\"" + records[1].name +
                                         "\" SSH key " + records[1].key_id + " left in the account: ")));
  EXPECT_TRUE(Stored("hetzner").empty());
  EXPECT_EQ(hetzner_->servers(), 0u);
  EXPECT_EQ(hetzner_->keys(), 1u);

  // The record went with the first deletion, so a repeat is answered from the records with advice
  // to use the provider's console.
  EXPECT_EQ(test::FieldMessages(a->DeleteServer(ctx_, *first).error()),
            "|Launcher has no record of this server at Hetzner. Delete it in the Hetzner Console.");
}

TEST_F(CreationTest, OnlyTheLaunchersOwnServerIsDeletedWhateverTheRecordsSay) {
  // The flag says whether the server carries the launcher's label. This one has the right name
  // without the label; the next has the label under a name that differs from its record.
  const int64_t unlabelled = hetzner_->AddServer("wintrope-aaaaaa", false);
  const int64_t renamed = hetzner_->AddServer("someone-elses", true);
  // Deleted at the provider since the record was written.
  const int64_t gone = hetzner_->AddServer("wintrope-cccccc", true);
  // Deleted through the API directly, past any account, so that the record planted below outlives
  // its server.
  ASSERT_FALSE(Hetzner()->DeleteServer(ctx_, hetzner::Fake::kToken, std::to_string(gone)));
  std::vector<Server> planted;
  for (auto [name, id] : {std::pair{"wintrope-aaaaaa", unlabelled}, {"wintrope-bbbbbb", renamed}, {"wintrope-cccccc", gone}}) {
    planted.push_back(Server{.cloud_provider = "hetzner", .deployment = std::string("d-") + name, .id = std::to_string(id),
                             .name = name, .key_id = "77", .label = "CX22"});
  }
  // Written before Open, because the account takes its records from the file when it is made. The
  // token is empty there and is given through SaveToken.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("state/hetzner.json"),
                                     base::OrderedJson{{"token", ""}, {"servers", planted},
                                                       {"choice", {{"location", ""}, {"serverType", ""}}}}
                                         .dump()));
  std::shared_ptr<Account> a = Open(Hetzner(), hetzner::Fake::kToken);
  for (const Server& s : planted) {
    SCOPED_TRACE(s.name);
    base::Result<std::vector<std::string>> removed = a->DeleteServer(ctx_, s.deployment);
    ASSERT_FALSE(removed);
    // The missing server gets its own answer under the "unconfirmed" field, unlike a server that
    // exists but is not the launcher's.
    if (s.name == "wintrope-cccccc") {
      EXPECT_THAT(test::FieldMessages(removed.error()), StartsWith("unconfirmed|Hetzner has no server wintrope-cccccc"));
    }
  }
  // The unlabelled and the renamed server; the third was already gone before the account was
  // opened.
  EXPECT_EQ(hetzner_->servers(), 2u);
  // Checked by id, since the test's own direct deletion is also among the requests and a ban on
  // every server deletion would fail.
  for (const std::string& r : Requests()) {
    EXPECT_NE(r, "DELETE /v1/servers/" + std::to_string(unlabelled));
    EXPECT_NE(r, "DELETE /v1/servers/" + std::to_string(renamed));
    EXPECT_THAT(r, ::testing::Not(StartsWith("DELETE /v1/ssh_keys")));
  }
  // A refused deletion keeps its record, even for the server that no longer exists.
  EXPECT_THAT(Stored("hetzner"), SizeIs(3));
}

// The server of the record is the launcher's, but the key id in it (a record
// edited or planted) names a key of the user's: the removal deletes the
// server, leaves the key and says why in the log.
TEST_F(CreationTest, RemovalDeletesNoKeyThatIsNotTheLaunchers) {
  struct Case {
    std::string provider, name;
    // Functions rather than ids, so that each case adds its server and key only when its turn
    // comes.
    std::function<int64_t()> server, key;
    std::function<size_t()> keys;
    std::string why;  // after "<Provider> SSH key <id> "
  };
  // The Hetzner cases cover a wrong name and a right name without the label. The DigitalOcean
  // fake's keys take no label, so there the name alone decides.
  const Case cases[] = {
      {"hetzner", "wintrope-aaaaaa", [&] { return hetzner_->AddServer("wintrope-aaaaaa", true); },
       [&] { return hetzner_->AddKey("my-laptop", false); }, [&] { return hetzner_->keys(); },
       "is named \"my-laptop\", not \"wintrope-aaaaaa\""},
      {"hetzner", "wintrope-bbbbbb", [&] { return hetzner_->AddServer("wintrope-bbbbbb", true); },
       [&] { return hetzner_->AddKey("wintrope-bbbbbb", false); }, [&] { return hetzner_->keys(); },
       "(wintrope-bbbbbb) is not marked as Launcher’s"},
      {"digitalocean", "wintrope-cccccc", [&] { return digitalocean_->AddDroplet("wintrope-cccccc", true); },
       [&] { return digitalocean_->AddKey("my-laptop"); }, [&] { return digitalocean_->keys(); },
       "is named \"my-laptop\", not \"wintrope-cccccc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key_id = std::to_string(c.key());
    // Counted afresh for each case because earlier keys stay: the second Hetzner case starts with
    // two, its own and the one left by the first.
    const size_t keys = c.keys();
    Server record{.cloud_provider = c.provider, .deployment = "d-" + c.name, .id = std::to_string(c.server()),
                  .name = c.name, .key_id = key_id, .label = "CX22"};
    ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("state/" + c.provider + ".json"),
                                       base::OrderedJson{{"token", ""}, {"servers", {record}},
                                                         {"choice", {{"location", ""}, {"serverType", ""}}}}
                                           .dump()));
    const bool hetzner = c.provider == "hetzner";
    std::shared_ptr<Account> a = hetzner ? Open(Hetzner(), hetzner::Fake::kToken)
                                         : Open(DigitalOcean(), digitalocean::Fake::kToken);
    base::Result<std::vector<std::string>> removed = a->DeleteServer(ctx_, record.deployment);
    a->Close();
    // The deletion succeeds although the key is left, so a wrong key id never keeps the user from
    // removing the server.
    ASSERT_TRUE(removed) << removed.error().Text();
    const std::string provider = hetzner ? "Hetzner" : "DigitalOcean";
    // The planted record has no city, so the text reads "(CX22)" where a created server gives
    // "(CX22 in Falkenstein)".
    EXPECT_EQ(*removed, (std::vector<std::string>{provider + " server " + c.name + " (CX22) and everything on it"}));
    EXPECT_EQ(c.keys(), keys);
    EXPECT_THAT(Log(), Contains("launcher: cloudProvider=\"" + c.provider + "\" server=\"" + c.name + "\" SSH key " +
                                key_id + " left in the account: " + provider + " SSH key " + key_id + " " + c.why));
    EXPECT_TRUE(Stored(c.provider).empty());
  }
  EXPECT_EQ(hetzner_->servers(), 0u);
  EXPECT_EQ(digitalocean_->droplets(), 0u);
  for (const std::string& r : Requests()) EXPECT_THAT(r, ::testing::Not(StartsWith("DELETE /v1/ssh_keys")));
}

TEST_F(CreationTest, ForgettingAsksNothingOfTheProvider) {
  std::shared_ptr<Account> a = Open(Hetzner(), hetzner::Fake::kToken);
  base::Result<std::string> id = a->CreateServer(ctx_, "fsn1", "cx22");
  ASSERT_TRUE(id);
  // Closed before the requests are counted, so that a poll of the start-up wait cannot add one and
  // spoil the comparison.
  a->Close();
  const size_t requests = Requests().size();
  // Forgetting an id that is not on record is no error.
  EXPECT_FALSE(a->ForgetServer("unknown"));
  EXPECT_FALSE(a->ForgetServer(*id));
  EXPECT_TRUE(a->Servers().empty());
  // With the last record gone and no choice saved, the file itself is removed and not left behind
  // empty.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("state/hetzner.json")));
  EXPECT_EQ(Requests().size(), requests);
  EXPECT_EQ(hetzner_->servers(), 1u);
}

TEST_F(CreationTest, AWaitNeverBringsBackARecordDeletedMeanwhile) {
  std::shared_ptr<Account> a = Open(DigitalOcean(), digitalocean::Fake::kToken);
  pauses_.Hold();
  base::Result<std::string> id = a->CreateServer(ctx_, "fra1", "s-2vcpu-4gb");
  ASSERT_TRUE(id) << id.error().Text();
  // The wait has now taken its first look and is paused, so the deletion falls between two of its
  // polls, where an outdated copy could be written back.
  pauses_.AwaitPause();
  base::Result<std::vector<std::string>> removed = a->DeleteServer(ctx_, *id);
  ASSERT_TRUE(removed) << removed.error().Text();
  pauses_.Release();
  a->Close();
  EXPECT_TRUE(a->Servers().empty());
  EXPECT_TRUE(Stored("digitalocean").empty());
  EXPECT_TRUE(handover_->Started().empty());
  // The manager keeps the state from registration: the wait reported neither a start nor a failure
  // for the deleted server.
  EXPECT_EQ(manager_->SetupStatus(*id).state, "creating");
}

TEST_F(CreationTest, ServersAskForTheTokenOnlyWhereAnAddressIsMissing) {
  std::vector<Server> records = {
      Server{.cloud_provider = "hetzner", .deployment = "d1", .id = "1", .name = "wintrope-aaaaaa", .starting = true},
      Server{.cloud_provider = "hetzner", .deployment = "d2", .id = "2", .name = "wintrope-bbbbbb",
             .i_pv4 = "192.0.2.20", .starting = false},
  };
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("state/hetzner.json"),
                                     base::OrderedJson{{"token", ""}, {"servers", records},
                                                       {"choice", {{"location", ""}, {"serverType", ""}}}}
                                         .dump()));
  // Opened without a token, so the address missing from the first record cannot be asked for.
  std::shared_ptr<Account> a = Open(Hetzner(), "");
  std::vector<Server> shown = a->Servers();
  ASSERT_THAT(shown, SizeIs(2));
  EXPECT_EQ(shown[0].needs_token,
            "Launcher needs your Hetzner API token to ask Hetzner for your server’s address. It keeps the token only "
            "until it quits.");
  EXPECT_EQ(shown[1].needs_token, "");
  // The text is worked out when the servers are shown and is not part of the stored record; the
  // next check makes sure that not even its key is written.
  EXPECT_EQ(Stored("hetzner")[0].needs_token, "");
  EXPECT_THAT(base::ReadFile(dir_.Join("state/hetzner.json")).value_or(""), ::testing::Not(HasSubstr("needsToken")));
}

}  // namespace
}  // namespace wl::cloudprovider
