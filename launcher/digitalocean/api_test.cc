/*
 * Checks the DigitalOcean provider by calling its interface over HTTPS against a fake server that
 * speaks the v2 API and records requests. The fixture starts a test certificate authority, a
 * server and the fake, fills in regions and sizes, and gives the provider that server's URL and CA
 * file. A test then sets up droplets and keys in the fake, or queues an answer with FailNext,
 * calls the provider, and compares the result, the error text and sometimes the recorded requests.
 * Expected request targets, bodies and messages are compared exactly, so rewording or reordering
 * them in the provider shows up here.
 */
#include "launcher/digitalocean/api.h"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/cloudprovider/request.h"
#include "launcher/cloudprovider/testing.h"
#include "launcher/digitalocean/fake.h"
#include "common/formerrors/formerrors.h"
#include "testing/support/field_errors.h"

namespace wl::digitalocean {
namespace {

using base::Json;
using cloudprovider::testing::AnswerCase;
using cloudprovider::testing::AnswerFake;
using cloudprovider::testing::ErrorOf;
using cloudprovider::testing::ExpectAnswers;
using cloudprovider::testing::kNoRoute;
using cloudprovider::testing::kOwnAnswer;
using cloudprovider::testing::Op;

// Builds one size as the API lists it, with memory in megabytes, transfer in TiB and price in
// dollars. The 2 vCPUs and 50 GB of disk are fixed, and the life cycle test expects those same
// numbers back from Create.
Json Size(const std::string& slug, double memory, double price, Json regions, bool available = true,
          double transfer = 1) {
  return {{"slug", slug},     {"description", "Desc " + slug}, {"vcpus", 2}, {"memory", memory},
          {"disk", 50},       {"transfer", transfer},          {"price_monthly", price},
          {"regions", regions}, {"available", available}};
}

// `sizes` holds the slugs this region sells. A size names its regions as well, and the fixture
// lets the two lists disagree on purpose: gd-2vcpu-8gb does not name ams3, but ams3 lists it, and
// the catalog is expected to show it there as available.
Json Region(const std::string& slug, const std::string& name, Json sizes, bool available = true) {
  return {{"slug", slug}, {"name", name}, {"available", available}, {"sizes", sizes}};
}

// Gives a test its own server, fake and provider, so droplets, keys and the request log are not
// shared between tests.
class DigitalOceanTest : public ::testing::Test {
 protected:
  // Builds in dependency order: the CA signs for the server, the fake attaches to the server, and
  // the provider needs the server's URL and the CA file. The paging test calls this again to start
  // over with an empty fake.
  void SetUp() override {
    auto ca = httptest::TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = std::move(*ca);
    auto s = httptest::Server::StartHttps(*ca_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    fake_ = std::make_unique<Fake>(*server_);
    base::http::Client http;
    http.ca_file = ca_->ca_file();
    // The base URL is given surplus slashes at its end, while the tests expect recorded targets to
    // start with a single "/v2", so the provider has to trim them before it appends a path.
    api_ = NewAPI(server_->Url("//"), http);

    // Leaves out so1_5-2vcpu-16gb and s-8vcpu-16gb, so those two can reach the catalog only
    // through the regions that the size itself names.
    Json all = {"s-1vcpu-1gb", "s-2vcpu-4gb-amd", "s-2vcpu-4gb-intel", "c-2", "x-2", "gd-2vcpu-8gb", "m-2vcpu-16gb"};
    fake_->regions = {
        Region("nyc1", "New York 1", all),
        Region("fra1", "Frankfurt 1", all),
        Region("xyz1", "Somewhere 1", {"s-1vcpu-1gb"}),
        Region("ams3", "Amsterdam 3", all),
        Region("sgp1", "Singapore 1", all, /*available=*/false),
    };
    // The odd prices test rounding to cents: 0.125 dollars is 12.5 cents and must become 13, and
    // 1.005 must become 101. Plain binary arithmetic fails the second, since 1.005 * 100 comes out
    // just under 100.5 and would round to 100.
    fake_->sizes = {
        Size("s-1vcpu-1gb", 1024, 6, {"nyc1", "fra1", "xyz1", "ams3", "sgp1"}, true, 0.5),
        Size("s-2vcpu-4gb-amd", 4096, 0.125, {"nyc1", "fra1", "ams3"}),
        Size("s-2vcpu-4gb-intel", 4096, 28, {"nyc1", "fra1", "ams3"}),
        Size("c-2", 4096, 42, {"fra1"}, false),
        Size("x-2", 4096, 1, {"fra1"}),
        Size("gd-2vcpu-8gb", 8192, 1.005, {"nyc1", "fra1"}),
        Size("so1_5-2vcpu-16gb", 16384, 163, {"fra1"}),
        Size("m-2vcpu-16gb", 16384, 84, {"ams3"}, true),
        Size("s-8vcpu-16gb", 16384, 96, {}),
    };
  }

  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order, so the provider and the fake go before the server they
  // were built on, and the server goes before its CA. Keep this order when adding a member.
  std::unique_ptr<httptest::TestCa> ca_;
  std::unique_ptr<httptest::Server> server_;
  std::unique_ptr<Fake> fake_;
  std::unique_ptr<cloudprovider::API> api_;
};

// Flattens a catalog to one line per region so that a single comparison covers grouping, order,
// price and stock. A "*" marks the default location and a "!" after the price a type that is not
// available; each type ends with a space, which is why the expected text has one before "]".
std::string Summary(const servercatalog::Catalog& c) {
  std::string out;
  for (const auto& r : c.regions) {
    out += r.name + ":";
    for (const auto& l : r.locations) {
      out += " " + l.name + (l.is_default ? "*" : "") + "[";
      for (const auto& t : l.server_types)
        out += t.name + "=" + std::to_string(t.monthly_cents) + (t.available ? "" : "!") + " ";
      out += "]";
    }
    out += "\n";
  }
  return out;
}

// The expected text also fixes the order: locations by city name, so Amsterdam precedes Frankfurt,
// and types by rising price. xyz1 forms a group under its own name and has no default, although it
// is the sole location there.
TEST_F(DigitalOceanTest, CatalogGroupsRegionsAndOffersSizes) {
  auto c = api_->GetCatalog(ctx_, Fake::kToken);
  ASSERT_TRUE(c) << c.error().Text();
  // Listed sizes are offered (c-2 sold out); so1_5 only names fra1 itself, so it is offered there, never
  // available; x-2 has no category and s-8vcpu-16gb no region; sgp1 is unavailable.
  EXPECT_EQ(Summary(*c),
            "Europe: ams3[s-2vcpu-4gb-amd=13 gd-2vcpu-8gb=101 s-1vcpu-1gb=600 s-2vcpu-4gb-intel=2800 c-2=4200! "
            "m-2vcpu-16gb=8400 ] fra1*[s-2vcpu-4gb-amd=13 gd-2vcpu-8gb=101 s-1vcpu-1gb=600 s-2vcpu-4gb-intel=2800 "
            "c-2=4200! m-2vcpu-16gb=8400 so1_5-2vcpu-16gb=16300! ]\n"
            "North America: nyc1*[s-2vcpu-4gb-amd=13 gd-2vcpu-8gb=101 s-1vcpu-1gb=600 s-2vcpu-4gb-intel=2800 "
            "c-2=4200! m-2vcpu-16gb=8400 ]\n"
            "Somewhere 1: xyz1[s-1vcpu-1gb=600 ]\n");
  EXPECT_EQ(c->currency, "USD");
  EXPECT_FALSE(c->tax_included);
  ASSERT_EQ(c->categories.size(), 5u);
  // Index 1 is fra1, because ams3 sorts first. The type indexes below follow the price order: 0 is
  // the AMD size at 13 cents, 1 is gd-2vcpu-8gb at 101, 2 is s-1vcpu-1gb at 600 and 3 is the Intel
  // size at 2800.
  const auto& fra = c->regions[0].locations[1];
  const auto& basic = fra.server_types[0];
  EXPECT_EQ(basic.label, "Premium AMD");
  EXPECT_EQ(basic.cpu_option, "Premium AMD");
  EXPECT_FALSE(basic.dedicated);
  EXPECT_EQ(fra.server_types[2].label, "Regular");
  EXPECT_EQ(fra.server_types[2].memory_gb, 1);
  // Half a TiB: 0.5 * 1099511627776 bytes. Reading the transfer as decimal terabytes would give
  // 500000000000.
  EXPECT_EQ(fra.server_types[2].traffic_bytes, 549755813888);
  EXPECT_EQ(fra.server_types[3].cpu_option, "Premium Intel");
  // This slug has no CPU variant, so the label comes from the API's description and the CPU option
  // stays empty.
  EXPECT_EQ(fra.server_types[1].label, "Desc gd-2vcpu-8gb");
  EXPECT_EQ(fra.server_types[1].cpu_option, "");
  EXPECT_TRUE(fra.server_types[1].dedicated);
  EXPECT_EQ(fake_->requests()[0].target, "/v2/regions?per_page=200&page=1");
}

TEST_F(DigitalOceanTest, DefaultPrefersFraNycSgp) {
  auto c = api_->GetCatalog(ctx_, Fake::kToken);
  ASSERT_TRUE(c) << c.error().Text();
  // ams3 comes first by city, but fra1 is preferred and in stock.
  EXPECT_FALSE(c->regions[0].locations[0].is_default);
  EXPECT_TRUE(c->regions[0].locations[1].is_default);
}

// The listing asks for 200 items a page and goes on while meta.total promises more. A total of 200
// ends after one request and 250 needs a second; without meta the first page is taken as the whole
// list, even when more droplets exist.
TEST_F(DigitalOceanTest, PagingFollowsMetaTotal) {
  struct Case {
    int droplets;
    bool meta;
    size_t requests;
  } cases[] = {{200, true, 1}, {250, true, 2}, {250, false, 1}, {0, true, 1}};
  for (const auto& c : cases) {
    // Starts each case with a new fake; otherwise droplets and logged requests from the previous
    // case would spoil the counts.
    SetUp();
    fake_->send_meta = c.meta;
    // Names run from d0, so d249 is the 250th droplet and sits on the second page. It is found
    // just when that page is fetched.
    for (int i = 0; i < c.droplets; ++i) fake_->AddDroplet("d" + std::to_string(i), true);
    fake_->AddDroplet("d249", false);  // untagged: never found
    auto found = api_->Find(ctx_, Fake::kToken, "d249");
    ASSERT_TRUE(found) << found.error().Text();
    size_t droplet_requests = 0;
    // Adds 0 or 1 per request, so that requests to other routes, such as the key listing, are left
    // out of the count.
    for (const auto& r : fake_->requests()) droplet_requests += r.target.starts_with("/v2/droplets?");
    EXPECT_EQ(droplet_requests, c.requests) << c.droplets << " " << c.meta;
    EXPECT_EQ(found->server_id.empty(), !(c.droplets == 250 && c.meta)) << c.droplets << " " << c.meta;
    EXPECT_EQ(fake_->requests()[0].target, "/v2/droplets?tag_name=wintrope-launcher&per_page=200&page=1");
  }
}

// Follows one droplet and its key from creation to deletion. The steps depend on each other: later
// ones use the ids returned earlier, and the closing counts are zero only if everything made here
// was deleted.
TEST_F(DigitalOceanTest, DropletLifeCycle) {
  auto key = api_->AddKey(ctx_, Fake::kToken, "wl-1", "ssh-ed25519 AAAA wl");
  ASSERT_TRUE(key) << key.error().Text();
  auto created = api_->Create(ctx_, Fake::kToken, {"wl-1", "fra1", "gd-2vcpu-8gb", *key, "#cloud-config\n"});
  ASSERT_TRUE(created) << created.error().Text();
  // The whole body is compared, with members in alphabetical order. The key id goes out as a bare
  // number although the interface carries it as a string, which is why Create has to reject an id
  // that is not numeric.
  EXPECT_EQ(fake_->requests().back().body,
            R"({"image":"ubuntu-26-04-x64","ipv6":true,"name":"wl-1","region":"fra1","size":"gd-2vcpu-8gb",)"
            R"("ssh_keys":[)" + *key + R"(],"tags":["wintrope-launcher"],"user_data":"#cloud-config\n"})");
  // A new droplet has no address yet; it shows up in a later Observe. City, memory, cores, disk
  // and price are already filled in at this point.
  EXPECT_EQ(created->i_pv4, "");
  EXPECT_EQ(created->city, "Frankfurt 1");
  EXPECT_EQ(created->memory_gb, 8);
  EXPECT_EQ(created->cores, 2);
  EXPECT_EQ(created->disk_gb, 50);
  EXPECT_EQ(created->monthly_cents, 101);

  // The fake reports the droplet as not running on the first look and as running on the second, so
  // an extra Observe before this one would break the check.
  auto o = api_->Observe(ctx_, Fake::kToken, created->id);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_FALSE(o->running);
  o = api_->Observe(ctx_, Fake::kToken, created->id);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_TRUE(o->running);
  EXPECT_EQ(o->i_pv4, "203.0.113.7");
  EXPECT_EQ(o->name, "wl-1");
  EXPECT_TRUE(o->launchers);
  // A droplet made in the panel carries no launcher tag.
  std::string other_id = std::to_string(fake_->AddDroplet("wl-1", false));
  auto other = api_->Observe(ctx_, Fake::kToken, other_id);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->name, "wl-1");
  EXPECT_FALSE(other->launchers);
  // A false error means success. DeleteServer goes by id alone and does not check the launcher
  // tag, so a caller that must spare other droplets has to look at `launchers` first.
  EXPECT_FALSE(api_->DeleteServer(ctx_, Fake::kToken, other_id));

  // Two droplets have had this name, and the tagged one is the match. Find looks up the key by the
  // same name, and the last recorded request shows that the key listing comes after the droplets.
  auto found = api_->Find(ctx_, Fake::kToken, "wl-1");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->server_id, created->id);
  EXPECT_EQ(found->key_id, *key);
  EXPECT_EQ(fake_->requests().back().target, "/v2/account/keys?per_page=200&page=1");

  EXPECT_FALSE(api_->DeleteServer(ctx_, Fake::kToken, created->id));
  // Deleting twice differs by kind: a missing droplet is reported as ErrServerGone, while a
  // missing key counts as deleted and gives no error.
  EXPECT_EQ(api_->DeleteServer(ctx_, Fake::kToken, created->id), cloudprovider::ErrServerGone());
  EXPECT_EQ(api_->Observe(ctx_, Fake::kToken, created->id).error(), cloudprovider::ErrServerGone());
  EXPECT_FALSE(api_->DeleteKey(ctx_, Fake::kToken, *key));
  EXPECT_FALSE(api_->DeleteKey(ctx_, Fake::kToken, *key));
  EXPECT_EQ(fake_->droplets(), 0u);
  EXPECT_EQ(fake_->keys(), 0u);

  // Malformed ids must be refused before anything is sent, so the request count may not change. An
  // id becomes part of the URL path, where "../account" would point at another resource.
  size_t before = fake_->requests().size();
  auto bad = api_->Create(ctx_, Fake::kToken, {"wl-1", "fra1", "gd-2vcpu-8gb", "x", "#cloud-config\n"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid DigitalOcean SSH key \"x\"");
  EXPECT_TRUE(api_->DeleteServer(ctx_, Fake::kToken, "../account"));
  EXPECT_EQ(fake_->requests().size(), before);
}

// Covers how refusals are told apart: by status, by the token's scopes, and for 422 by the
// message. FieldMessages gives "field|message", and an empty field means that the message belongs
// to the form as a whole.
TEST_F(DigitalOceanTest, RefusalsAndStatuses) {
  EXPECT_FALSE(api_->CheckToken(ctx_, Fake::kToken));
  EXPECT_EQ(fake_->requests().back().target, "/v2/sizes?per_page=1");
  EXPECT_EQ(api_->CheckToken(ctx_, "nope"), cloudprovider::ErrTokenRefused());
  EXPECT_EQ(test::FieldMessages(api_->CheckToken(ctx_, Fake::kNarrowToken)),
            "token|This token can’t read DigitalOcean’s server sizes. Create one with Full Access, or with custom "
            "scopes that include sizes.");

  // The key is put straight into the fake, so the narrow token is first tested on creating the
  // droplet.
  int64_t key = fake_->AddKey("k");
  auto created = api_->Create(ctx_, Fake::kNarrowToken, {"s", "fra1", "c-2", std::to_string(key), "#cloud-config\n"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(),
            "digitalocean answered 403: You are not authorized to perform this operation (Forbidden)");
  EXPECT_EQ(test::FieldMessages(api_->Refused(created.error(), "c-2")),
            "|This DigitalOcean token can’t create servers. Create one with Full Access, or with custom scopes for "
            "droplets, SSH keys and tags, and connect DigitalOcean again.");

  // No answer is queued here: the fake itself turns c-2 down because the size is marked
  // unavailable.
  created = api_->Create(ctx_, Fake::kToken, {"s", "fra1", "c-2", std::to_string(key), "#cloud-config\n"});
  ASSERT_FALSE(created);
  EXPECT_TRUE(base::Is(created.error(), cloudprovider::ErrTurnedDown()));
  EXPECT_EQ(test::FieldMessages(api_->Refused(created.error(), "c-2")), "serverType|DigitalOcean has no c-2 left there right now.");

  fake_->FailNext("POST /v2/droplets", 422, R"({"id":"unprocessable_entity","message":"Size Not Available"})");
  created = api_->Create(ctx_, Fake::kToken, {"s", "fra1", "c-2", std::to_string(key), "#cloud-config\n"});
  ASSERT_FALSE(created);
  EXPECT_EQ(test::FieldMessages(api_->Refused(created.error(), "c-2")), "serverType|DigitalOcean has no c-2 left there right now.");

  // Same status and id as the case before, but the message is not about stock, so Refused hands
  // back the error unchanged instead of blaming the server type.
  fake_->FailNext("POST /v2/droplets", 422, R"({"id":"unprocessable_entity","message":"Name is invalid"})");
  created = api_->Create(ctx_, Fake::kToken, {"s", "fra1", "c-2", std::to_string(key), "#cloud-config\n"});
  ASSERT_FALSE(created);
  EXPECT_EQ(api_->Refused(created.error(), "c-2"), created.error());

  // The body cannot be parsed, so the text holds the status alone. A 5xx is not a refusal and must
  // not match ErrTurnedDown.
  fake_->FailNext("GET /v2/regions", 500, "not json");
  auto c = api_->GetCatalog(ctx_, Fake::kToken);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "digitalocean answered 500");
  EXPECT_FALSE(base::Is(c.error(), cloudprovider::ErrTurnedDown()));

  // A successful reply without the "sizes" member is an error, not an empty list, which would
  // wrongly say that the size is no longer offered. The queued answer serves one request, so the
  // same call then succeeds with 16384 / 1024 = 16.
  fake_->FailNext("GET /v2/sizes", 200, R"({"meta":{"total":1}})");
  auto gb = api_->MemoryGB(ctx_, Fake::kToken, "m-2vcpu-16gb");
  ASSERT_FALSE(gb);
  EXPECT_TRUE(gb.error().Text().starts_with("read DigitalOcean's sizes: ")) << gb.error().Text();
  gb = api_->MemoryGB(ctx_, Fake::kToken, "m-2vcpu-16gb");
  ASSERT_TRUE(gb) << gb.error().Text();
  EXPECT_EQ(*gb, 16);
  // Slugs are compared with case, so the capital M makes this an unknown size.
  gb = api_->MemoryGB(ctx_, Fake::kToken, "M-2vcpu-16gb");
  ASSERT_FALSE(gb);
  EXPECT_EQ(test::FieldMessages(gb.error()), "serverType|DigitalOcean no longer offers M-2vcpu-16gb. Choose another server.");
  EXPECT_EQ(api_->Label("s-1vcpu-1gb"), "s-1vcpu-1gb");
  EXPECT_EQ(api_->GetProfile().key, "digitalocean");
}


// Builds an error body in the service's shape. The request_id is an extra member that must not
// turn up in the error text.
std::string DigitalOceanError(const std::string& id, const std::string& message) {
  return base::Dump(Json{{"id", id}, {"message", message}, {"request_id", "4d9d8375-3c56-4925-a3e7-eb137fed17e9"}});
}

// Each answer DigitalOcean gives to a deletion or a look, with the service's
// own error bodies: only its "not found" means the droplet or key is gone.
TEST_F(DigitalOceanTest, DeletionAndLookByAnswer) {
  const std::string gone = cloudprovider::ErrServerGone().Text();
  const std::string refused = cloudprovider::ErrTokenRefused().Text();
  const std::string not_found = DigitalOceanError("not_found", "The resource you were accessing could not be found.");
  const std::string forbidden = DigitalOceanError("forbidden", "You do not have access for the attempted action.");
  const std::string rate = DigitalOceanError("too_many_requests", "API Rate limit exceeded.");
  const std::string backend = DigitalOceanError("server_error", "Unexpected server-side error");
  const std::string unauthorized = DigitalOceanError("Unauthorized", "Unable to authenticate you");
  // A 404 means "gone" only with the not_found id in a JSON body; a bare 404 or an HTML page stays
  // an error, since it says nothing about the droplet or key. The last column is true for exactly
  // the rows whose text keeps a 4xx status, and false for success, gone, a refused token and a
  // 5xx.
  const AnswerCase cases[] = {
      {"droplet deleted", Op::kDeleteServer, kOwnAnswer, "", "", false},
      {"droplet not found", Op::kDeleteServer, 404, not_found, gone, false},
      {"404 of no resource", Op::kDeleteServer, kNoRoute, "", "digitalocean answered 404", true},
      {"404 from a proxy", Op::kDeleteServer, 404, "<html>Not Found</html>", "digitalocean answered 404", true},
      {"droplet, no access", Op::kDeleteServer, 403, forbidden,
       "digitalocean answered 403: You do not have access for the attempted action. (forbidden)", true},
      {"droplet, busy", Op::kDeleteServer, 422,
       DigitalOceanError("unprocessable_entity", "Droplet already has a pending event."),
       "digitalocean answered 422: Droplet already has a pending event. (unprocessable_entity)", true},
      {"droplet, rate limit", Op::kDeleteServer, 429, rate,
       "digitalocean answered 429: API Rate limit exceeded. (too_many_requests)", true},
      {"droplet, backend failure", Op::kDeleteServer, 500, backend,
       "digitalocean answered 500: Unexpected server-side error (server_error)", false},
      {"droplet, token refused", Op::kDeleteServer, 401, unauthorized, refused, false},

      {"key deleted", Op::kDeleteKey, kOwnAnswer, "", "", false},
      {"key not found counts as deleted", Op::kDeleteKey, 404, not_found, "", false},
      {"key, 404 of no resource", Op::kDeleteKey, kNoRoute, "", "digitalocean answered 404", true},
      {"key, no access", Op::kDeleteKey, 403, forbidden,
       "digitalocean answered 403: You do not have access for the attempted action. (forbidden)", true},
      {"key, rate limit", Op::kDeleteKey, 429, rate,
       "digitalocean answered 429: API Rate limit exceeded. (too_many_requests)", true},
      {"key, backend failure", Op::kDeleteKey, 500, backend,
       "digitalocean answered 500: Unexpected server-side error (server_error)", false},
      {"key, token refused", Op::kDeleteKey, 401, unauthorized, refused, false},

      {"look", Op::kObserve, kOwnAnswer, "", "", false},
      {"look, not found", Op::kObserve, 404, not_found, gone, false},
      {"look, 404 of no resource", Op::kObserve, kNoRoute, "", "digitalocean answered 404", true},
  };
  AnswerFake fake{
      [&](Op op) {
        // Makes a real target in the fake, so that the rows with kOwnAnswer succeed by the fake's
        // own logic and not by a queued reply.
        return std::to_string(op == Op::kDeleteKey ? fake_->AddKey("k") : fake_->AddDroplet("s", true));
      },
      [](Op op, const std::string& id) { return (op == Op::kDeleteKey ? "/v2/account/keys/" : "/v2/droplets/") + id; },
      [&](const std::string& route, int status, const std::string& body) { fake_->FailNext(route, status, body); },
      [&] { return fake_->requests().back().target; },
  };
  ExpectAnswers(*api_, Fake::kToken, fake, cases);
}

// Success answers that are not the object asked for are unreadable replies,
// never a droplet or key with id 0.
TEST_F(DigitalOceanTest, RepliesOfTheWrongShapeAreUnreadable) {
  // The key and droplet exist and their ids are numeric, so the calls get past the provider's own
  // id check and the error has to come from reading the reply.
  int64_t key = fake_->AddKey("k");
  std::string server = std::to_string(fake_->AddDroplet("d", true));
  // Keeps just the error of the call, so that calls with different result types fit the one
  // function type in the table.
  auto create = [&] {
    cloudprovider::NewServer droplet{"d2", "fra1", "gd-2vcpu-8gb", std::to_string(key), "#cloud-config\n"};
    return ErrorOf(api_->Create(ctx_, Fake::kToken, droplet));
  };
  auto add_key = [&] { return ErrorOf(api_->AddKey(ctx_, Fake::kToken, "k2", "ssh-ed25519 AAAA")); };
  auto observe = [&] { return ErrorOf(api_->Observe(ctx_, Fake::kToken, server)); };
  auto catalog = [&] { return ErrorOf(api_->GetCatalog(ctx_, Fake::kToken)); };
  const std::string not_object = "read DigitalOcean's response: the reply is not a JSON object";
  struct Case {
    std::string route;
    std::function<base::Error()> call;
    std::string body;
    std::string error;
  };
  // The text depends on what is wrong: "{}" lacks the droplet and is reported as a missing id,
  // while a droplet of the wrong type is named itself. A null id counts as missing.
  const Case cases[] = {
      {"POST /v2/droplets", create, "[]", not_object},
      {"POST /v2/droplets", create, "[1,2,3]", not_object},
      {"POST /v2/droplets", create, "null", not_object},
      {"POST /v2/droplets", create, "{}", "read DigitalOcean's response: member id is missing"},
      {"POST /v2/droplets", create, R"({"droplet":[]})",
       "read DigitalOcean's response: member droplet is not an object"},
      {"POST /v2/account/keys", add_key, "[]", not_object},
      {"POST /v2/account/keys", add_key, R"({"ssh_key":{"id":null}})",
       "read DigitalOcean's response: member id is missing"},
      {"GET /v2/droplets/" + server, observe, "[]", not_object},
      {"GET /v2/regions", catalog, "[]", not_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    fake_->FailNext(c.route, 200, c.body);
    EXPECT_EQ(c.call().Text(), c.error);
  }
}

// DigitalOcean's keys carry no label: a key is known by its name alone.
TEST_F(DigitalOceanTest, KeysAreLookedAtByTheirId) {
  const std::string id = std::to_string(fake_->AddKey("my-laptop"));
  auto seen = api_->ObserveKey(ctx_, Fake::kToken, id);
  ASSERT_TRUE(seen) << seen.error().Text();
  // `launchers` is true even for a key called "my-laptop", so it proves nothing about who made the
  // key; a caller has to compare the name.
  EXPECT_TRUE(seen->exists);
  EXPECT_EQ(seen->name, "my-laptop");
  EXPECT_TRUE(seen->launchers);
  ASSERT_FALSE(api_->DeleteKey(ctx_, Fake::kToken, id));
  // A missing key is a normal answer with `exists` false, unlike a missing droplet, for which
  // Observe returns ErrServerGone.
  seen = api_->ObserveKey(ctx_, Fake::kToken, id);
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_FALSE(seen->exists);
  EXPECT_EQ(ErrorOf(api_->ObserveKey(ctx_, Fake::kToken, "1/2")).Text(), "invalid DigitalOcean SSH key \"1/2\"");
}

// NestedArrays(2) gives "[[]]", so the text is twice as long as the number of levels: 200,000
// characters for 100,000.
std::string NestedArrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A reply nested far deeper than any listing (about 200 KB, under the reply
// cap) is refused while it is parsed, before the paged listing keeps its
// items; one a few levels deep still reads.
TEST_F(DigitalOceanTest, DeeplyNestedRepliesAreRefused) {
  auto find = [&] { return api_->Find(ctx_, Fake::kToken, "d"); };
  const std::string too_deep = "read DigitalOcean's response: the JSON document nests more than 64 levels deep";
  // The wrapping adds three levels of its own (object, list, item), so 20 nested arrays make 23
  // levels, well within the limit of 64.
  auto droplets = [](const std::string& extra) {
    return R"({"droplets":[{"id":5,"name":"d","x":)" + extra + R"(}],"meta":{"total":1}})";
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: Find reads droplet 5
  };
  // The too deep error body does not hide the failure: its id and message are dropped, and the
  // status is still reported.
  const Case cases[] = {
      {"a listing item 100,000 levels deep", 200, droplets(NestedArrays(100000)), too_deep},
      {"an error body 100,000 levels deep", 503, R"({"id":"x","message":)" + NestedArrays(100000) + "}",
       "digitalocean answered 503"},
      {"a listing item 20 levels deep", 200, droplets(NestedArrays(20)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->FailNext("GET /v2/droplets", c.status, c.body);
    auto found = find();
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().Text();
      EXPECT_EQ(found->server_id, "5");
    } else {
      EXPECT_EQ(ErrorOf(found).Text(), c.error);
    }
  }
}

// Every page claims a total of 1000000000 items, so paging by meta.total would go on for millions
// of requests. The listing has to stop by the amount it has kept, and fail instead of returning
// part of the regions.
TEST_F(DigitalOceanTest, EndlessListingIsCutByWhatItKeeps) {
  // The page number is ignored, so the same items come back each time. The helper picks the number
  // of items and the length of their names, and so how much a page weighs.
  auto page = [](int, size_t items, size_t padding) {
    Json list = Json::array();
    for (size_t i = 0; i < items; ++i)
      list.push_back({{"slug", "fra1"}, {"name", std::string(padding, 'x')}, {"available", false}});
    return base::Dump(Json{{"regions", list}, {"meta", {{"total", 1000000000}}}});
  };
  cloudprovider::testing::ExpectEndlessListingCut(
      *server_, "/v2/regions", page, [&] { return ErrorOf(api_->GetCatalog(ctx_, Fake::kToken)); },
      "read DigitalOcean's regions: ");
}

}  // namespace
}  // namespace wl::digitalocean
