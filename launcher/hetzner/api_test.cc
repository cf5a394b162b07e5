/*
 * Drives the Hetzner provider API over HTTPS against a scripted fake and checks the results, the
 * error texts and the requests that reached the fake. The fixture fills the fake with locations,
 * server types and prices; a test then edits that data, adds servers or keys, or queues one reply
 * with FailNext before making its call. A queued reply serves a single request, so it has to be
 * set again for each call it should affect, and it may carry status 200 to imitate a malformed
 * success. The base::Error results convert to true when there is an error, so EXPECT_FALSE around
 * a deletion or a token check means it succeeded.
 */
#include "launcher/hetzner/api.h"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/cloudprovider/request.h"
#include "launcher/cloudprovider/testing.h"
#include "launcher/hetzner/fake.h"
#include "common/formerrors/formerrors.h"
#include "testing/support/field_errors.h"

namespace wl::hetzner {
namespace {

using base::Json;
using cloudprovider::testing::AnswerCase;
using cloudprovider::testing::AnswerFake;
using cloudprovider::testing::ErrorOf;
using cloudprovider::testing::ExpectAnswers;
using cloudprovider::testing::kNoRoute;
using cloudprovider::testing::kOwnAnswer;
using cloudprovider::testing::Op;

// Amounts are decimal strings, as the pricing data carries them, so tests can choose the exact
// digits that get converted to cents. The net amount is fixed at "0": code that read net instead
// of gross would show up as zero prices. The default traffic is 20 * 2^40 bytes, too large for 32
// bits, and CatalogFromPagedListsAndExactPrices expects it back unchanged.
Json Price(const std::string& loc, const std::string& gross, int64_t traffic = 21990232555520) {
  return {{"location", loc}, {"price_monthly", {{"gross", gross}, {"net", "0"}}}, {"included_traffic", traffic}};
}

// Builds one server type. Prices and locations are separate lists on purpose: a type can be listed
// in a place without having a price there, and the catalog test depends on that for ccx13 in ash.
// The defaults describe a type that is offered, so a caller passes arch, deprecated or cpu only to
// make it differ.
Json Type(const std::string& name, double memory, Json prices, Json locations, std::string arch = "x86",
          bool deprecated = false, std::string cpu = "shared") {
  // Cores and disk are the same for each type; ServerLifeCycle expects these 2 cores and 40 GB
  // back from Create, so changing them here breaks that test.
  return {{"name", name},           {"architecture", arch}, {"category", "regular_purpose"},
          {"cpu_type", cpu},        {"cores", 2},           {"memory", memory},
          {"disk", 40},             {"deprecated", deprecated}, {"prices", prices},
          {"locations", locations}, {"description", name}};
}

// One entry in a type's location list. Availability and deprecation act differently in the
// catalog: an unavailable entry is still listed but marked, while an entry with a deprecation
// object is dropped for that location. Null means not deprecated.
Json At(const std::string& name, bool available = true, Json deprecation = nullptr) {
  return {{"name", name}, {"available", available}, {"deprecation", deprecation}};
}

// Gives each test its own certificate authority, server, fake and API client, so recorded requests
// and queued replies don't leak from one test to the next.
class HetznerTest : public ::testing::Test {
 protected:
  // The steps build on one another: the server needs the CA's certificate, the fake needs the
  // server, and the client needs both the CA file and the server's URL. A failed ASSERT here ends
  // SetUp and GoogleTest then skips the test body, so the tests can use these pointers without
  // checking them.
  void SetUp() override {
    auto ca = httptest::TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = std::move(*ca);
    auto s = httptest::Server::StartHttps(*ca_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    fake_ = std::make_unique<Fake>(*server_);
    base::http::Client http;
    // The server's certificate comes from the test CA, which the system's trust store doesn't
    // know; without this file the TLS handshake would fail.
    http.ca_file = ca_->ca_file();
    api_ = NewAPI(server_->Url("/"), http);

    // Four entries in three countries: the two German ones end up together under Europe, and with
    // a page size of 3 the list needs a second page.
    fake_->locations = {
        {{"name", "fsn1"}, {"city", "Falkenstein"}, {"country", "DE"}, {"network_zone", "eu-central"}},
        {{"name", "nbg1"}, {"city", "Nuremberg"}, {"country", "DE"}, {"network_zone", "eu-central"}},
        {{"name", "ash"}, {"city", "Ashburn, VA"}, {"country", "US"}, {"network_zone", "us-east"}},
        {{"name", "sin"}, {"city", "Singapore"}, {"country", "SG"}, {"network_zone", "ap-southeast"}},
    };
    // Apart from cx22, the types each probe a catalog rule. cax11 (arm) and cx11 (deprecated) must
    // not appear at all; cpx11 is deprecated in nbg1 only and must remain in fsn1; ccx13 is listed
    // in ash but has no price there, so ash must omit it; cx1 has 1 GB and is marked too small,
    // while cpx11 with 2 GB is not. Tests address cx22 as server_types[0], so it has to stay
    // first.
    fake_->server_types = {
        Type("cx22", 4, {Price("fsn1", "4.5100000000000000"), Price("nbg1", "4.51"), Price("ash", "5.005"),
                         Price("sin", "7.0000000000000000")},
             {At("fsn1"), At("nbg1"), At("ash"), At("sin", false)}),
        Type("cax11", 4, {Price("fsn1", "3.79")}, {At("fsn1")}, "arm"),
        Type("cx11", 2, {Price("fsn1", "3.29")}, {At("fsn1")}, "x86", true),
        Type("cpx11", 2, {Price("fsn1", "4.35"), Price("nbg1", "4.35")},
             {At("fsn1"), At("nbg1", true, {{"announced", "2026-01-01"}})}),
        Type("ccx13", 8, {Price("fsn1", "14.86"), Price("nbg1", "14.86")},
             {At("fsn1"), At("nbg1"), At("ash")}, "x86", false, "dedicated"),
        Type("cx1", 1, {Price("fsn1", "1")}, {At("fsn1")}),
    };
    // Only the ipv4 prices should count. The type appears twice, and nbg1 has 0.5 in the first
    // entry and 0.60 in the second; the catalog test expects 60 cents, the later value. No entry
    // names ash or sin, which gives them 0.
    fake_->pricing = {{"currency", "EUR"},
                      {"primary_ips",
                       {{{"type", "ipv6"}, {"prices", {Price("fsn1", "0.00")}}},
                        {{"type", "ipv4"}, {"prices", {Price("fsn1", "0.60"), Price("nbg1", "0.5")}}},
                        {{"type", "ipv4"}, {"prices", {Price("nbg1", "0.6000000000000000")}}}}}};
  }

  // Members are destroyed in reverse order, so the API client and the fake go before the server
  // they were built on, and the CA goes after the server. Keep this order when adding members.
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<httptest::TestCa> ca_;
  std::unique_ptr<httptest::Server> server_;
  std::unique_ptr<Fake> fake_;
  std::unique_ptr<cloudprovider::API> api_;
};

// Flattens a catalog into text so that one comparison covers grouping, order, prices and flags.
// After a location, "*" marks the default and the number in parentheses is the monthly IPv4 price
// in cents. After a type's price, "!" means unavailable, "s" too small and "d" dedicated, so
// "CCX13=1486d" is a dedicated type at 14.86 a month. A space follows each type, including the
// last one before "]".
std::string Summary(const servercatalog::Catalog& c) {
  std::string out = c.currency + "\n";
  for (const auto& r : c.regions) {
    out += r.name + ":";
    for (const auto& l : r.locations) {
      out += " " + l.name + (l.is_default ? "*" : "") + "(" + std::to_string(l.i_pv4_monthly_cents) + ")[";
      for (const auto& t : l.server_types)
        out += t.label + "=" + std::to_string(t.monthly_cents) + (t.available ? "" : "!") + (t.too_small ? "s" : "") +
               (t.dedicated ? "d" : "") + " ";
      out += "]";
    }
    out += "\n";
  }
  return out;
}

TEST_F(HetznerTest, CatalogFromPagedListsAndExactPrices) {
  fake_->page_size = 3;  // four locations: two pages; six types: two pages
  // The read-only token is enough here because building the catalog sends nothing but GET
  // requests, as the list of targets below confirms.
  auto c = api_->GetCatalog(ctx_, Fake::kReadOnlyToken);
  ASSERT_TRUE(c) << c.error().Text();
  // Types come cheapest first within a location: 100, 435, 451, 1486. The ash price "5.005" must
  // become 501, a half cent rounded up; a binary floating-point 5.005 * 100 could fall just below
  // 500.5 and give 500. The long "4.5100000000000000" and the short "4.51" both give 451.
  // Singapore's only type is unavailable, and its location carries no default mark.
  EXPECT_EQ(Summary(*c),
            "EUR\n"
            "Europe: fsn1*(60)[CX1=100s CPX11=435 CX22=451 CCX13=1486d ] nbg1(60)[CX22=451 CCX13=1486d ]\n"
            "United States: ash*(0)[CX22=501 ]\n"
            "Singapore: sin(0)[CX22=700! ]\n");
  EXPECT_TRUE(c->tax_included);
  ASSERT_EQ(c->categories.size(), 3u);
  EXPECT_EQ(c->categories[0].title, "Cost-optimized");
  EXPECT_EQ(c->regions[0].locations[0].server_types[0].traffic_bytes, 21990232555520);
  EXPECT_EQ(c->regions[0].locations[0].country, "DE");

  // Pins the exact request order: both lists are read to their last page before pricing is fetched
  // once. The client asks for 50 items per page, yet it must go on when the fake returns only 3,
  // so the end of a list can't be inferred from a short page.
  std::vector<std::string> targets;
  for (const auto& r : fake_->requests()) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /v1/locations?per_page=50&page=1", "GET /v1/locations?per_page=50&page=2",
                         "GET /v1/server_types?per_page=50&page=1", "GET /v1/server_types?per_page=50&page=2",
                         "GET /v1/pricing"}));
}

TEST_F(HetznerTest, CatalogFailsOnAnInvalidPrice) {
  // Replaces only cx22's nbg1 price. A single unreadable amount fails the whole catalog, even
  // though the other prices could be read; Create handles the same problem differently, see
  // CreateReplyWithUnreadablePriceGivesZeroCents.
  fake_->server_types[0]["prices"][1] = Price("nbg1", "n/a");
  auto c = api_->GetCatalog(ctx_, Fake::kToken);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "hetzner sent an invalid price \"n/a\"");

  // A 200 reply without the "locations" member must be an error, not an empty list.
  fake_->FailNext("GET /v1/locations", 200, R"({"meta":{}})");
  c = api_->GetCatalog(ctx_, Fake::kToken);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("read Hetzner's locations: ")) << c.error().Text();
}

// Follows one server and its key from creation through observation and lookup to deletion, against
// the fake's own answers.
TEST_F(HetznerTest, ServerLifeCycle) {
  auto key = api_->AddKey(ctx_, Fake::kToken, "wl-abcd", "ssh-ed25519 AAAA wl");
  ASSERT_TRUE(key) << key.error().Text();
  cloudprovider::NewServer ns{"wl-abcd", "fsn1", "cx22", *key, "#cloud-config\n{}\n"};
  auto created = api_->Create(ctx_, Fake::kToken, ns);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->i_pv4, "192.0.2.10");
  EXPECT_EQ(created->city, "Falkenstein");  // from the data centre when the location has none
  EXPECT_EQ(created->cores, 2);
  EXPECT_EQ(created->memory_gb, 4);
  EXPECT_EQ(created->disk_gb, 40);
  // Only the server's price in fsn1, 4.51; the 60 cents for an IPv4 address are not included.
  EXPECT_EQ(created->monthly_cents, 451);
  // The body is compared as exact text. The key id is handed over as a string but must be sent as
  // a bare JSON number, hence no quotes around *key.
  EXPECT_EQ(fake_->requests().back().body,
            R"({"image":"ubuntu-26.04","labels":{"managed-by":"wintrope-launcher"},"location":"fsn1","name":"wl-abcd",)"
            R"("public_net":{"enable_ipv4":true,"enable_ipv6":true},"server_type":"cx22","ssh_keys":[)" +
                *key + R"(],"start_after_create":true,"user_data":"#cloud-config\n{}\n"})");

  bool running = false;
  // The fake reports the new server as running from the third look on, so the first two must come
  // back as not running instead of as errors.
  for (int i = 0; i < 3; ++i) {
    auto o = api_->Observe(ctx_, Fake::kToken, created->id);
    ASSERT_TRUE(o) << o.error().Text();
    running = o->running;
    EXPECT_EQ(running, i == 2);
    EXPECT_EQ(o->name, "wl-abcd");
    EXPECT_TRUE(o->launchers);
  }
  // A server made in the console carries no launcher label.
  std::string other_id = std::to_string(fake_->AddServer("wl-abcd", false));
  auto other = api_->Observe(ctx_, Fake::kToken, other_id);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->name, "wl-abcd");
  EXPECT_FALSE(other->launchers);
  // Has to happen before Find: this server shares the name "wl-abcd", and with two matches Find
  // would return an empty server id.
  EXPECT_FALSE(api_->DeleteServer(ctx_, Fake::kToken, other_id));
  auto found = api_->Find(ctx_, Fake::kToken, "wl-abcd");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->server_id, created->id);
  EXPECT_EQ(found->key_id, *key);
  // The last request is the key lookup, which shows that Find asks for the key by name after it
  // has dealt with the servers.
  EXPECT_EQ(fake_->requests().back().target, "/v1/ssh_keys?name=wl-abcd");

  EXPECT_FALSE(api_->DeleteServer(ctx_, Fake::kToken, created->id));
  // Deleting a server twice reports ErrServerGone, so a caller can tell that it was already gone;
  // deleting a key twice, below, is plain success.
  EXPECT_EQ(api_->DeleteServer(ctx_, Fake::kToken, created->id), cloudprovider::ErrServerGone());
  EXPECT_EQ(api_->Observe(ctx_, Fake::kToken, created->id).error(), cloudprovider::ErrServerGone());
  EXPECT_FALSE(api_->DeleteKey(ctx_, Fake::kToken, *key));
  EXPECT_FALSE(api_->DeleteKey(ctx_, Fake::kToken, *key));  // already gone counts as deleted
  EXPECT_EQ(fake_->servers(), 0u);
  EXPECT_EQ(fake_->keys(), 0u);
}

// Once the server has been created, an unreadable price must not turn the result into a failure,
// or the caller would lose the id of a server that exists. The price falls back to 0 instead.
TEST_F(HetznerTest, CreateReplyWithUnreadablePriceGivesZeroCents) {
  fake_->server_types[0]["prices"][0] = Price("fsn1", "n/a");
  int64_t key = fake_->AddKey("k");
  auto created = api_->Create(ctx_, Fake::kToken, {"s", "fsn1", "cx22", std::to_string(key), "#cloud-config\n"});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->monthly_cents, 0);
}

// Ids become part of a URL path or a JSON number, so anything that isn't a number is refused
// locally. "1/../2" could otherwise address another resource, and an empty id would leave only the
// path of the collection. The empty request log at the end proves that none of the four calls
// reached the server.
TEST_F(HetznerTest, IdsAreCheckedBeforeAnythingIsSent) {
  auto created = api_->Create(ctx_, Fake::kToken, {"s", "fsn1", "cx22", "12a", "#cloud-config\n"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "invalid Hetzner SSH key \"12a\"");
  EXPECT_TRUE(api_->DeleteServer(ctx_, Fake::kToken, ".."));
  EXPECT_TRUE(api_->Observe(ctx_, Fake::kToken, "1/../2").error());
  EXPECT_TRUE(api_->DeleteKey(ctx_, Fake::kToken, ""));
  EXPECT_TRUE(fake_->requests().empty());
}

// Names need not be unique, and picking one of two servers could lead to the wrong one being used.
// Two matches therefore give an empty server id without an error, while the single key with the
// same name is still returned.
TEST_F(HetznerTest, FindCountsOnlyASingleMatch) {
  fake_->AddServer("twin");
  fake_->AddServer("twin");
  fake_->AddKey("twin");
  auto found = api_->Find(ctx_, Fake::kToken, "twin");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->server_id, "");
  EXPECT_FALSE(found->key_id.empty());

  fake_->FailNext("GET /v1/servers", 200, R"({"meta":{}})");
  found = api_->Find(ctx_, Fake::kToken, "twin");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Text().starts_with("read Hetzner's servers: ")) << found.error().Text();
}

// Covers how HTTP statuses turn into error kinds, and how Refused turns some of those into
// messages for a form field. FieldMessages prints "field|message"; nothing before the bar means
// the message belongs to no particular field.
TEST_F(HetznerTest, RefusalsAndStatuses) {
  EXPECT_FALSE(api_->CheckToken(ctx_, Fake::kReadOnlyToken));
  EXPECT_EQ(api_->CheckToken(ctx_, "wrong"), cloudprovider::ErrTokenRefused());

  // A read-only token may read but not create.
  auto created = api_->Create(ctx_, Fake::kReadOnlyToken, {"s", "fsn1", "cx22", "1", "#cloud-config\n"});
  ASSERT_FALSE(created);
  EXPECT_TRUE(base::Is(created.error(), cloudprovider::ErrTurnedDown()));
  EXPECT_EQ(created.error().Text(), "hetzner answered 403: insufficient permissions for this request (forbidden)");
  EXPECT_EQ(test::FieldMessages(api_->Refused(created.error(), "cx22")),
            "|This Hetzner token can only read. Create one with Read & Write access and connect Hetzner again.");

  fake_->FailNext("POST /v1/servers", 412,
                  R"({"error":{"code":"placement_error","message":"error during placement","details":{}}})");
  int64_t key = fake_->AddKey("k");
  created = api_->Create(ctx_, Fake::kToken, {"s", "fsn1", "cx22", std::to_string(key), "#cloud-config\n"});
  ASSERT_FALSE(created);
  // The error is wrapped first to check that Refused still finds the cause beneath added context.
  EXPECT_EQ(test::FieldMessages(api_->Refused(base::Wrap(created.error(), "create"), "cx22")),
            "serverType|Hetzner has no CX22 left there right now.");

  // CheckToken reads the locations list, so this reply reaches it. The HTML body holds no error
  // object, which leaves only the status for the text. A 503 says nothing about the token or the
  // request: it is not ErrTurnedDown, and Refused hands it back unchanged.
  fake_->FailNext("GET /v1/locations", 503, "<html>busy</html>");
  base::Error err = api_->CheckToken(ctx_, Fake::kToken);
  EXPECT_EQ(err.Text(), "hetzner answered 503");
  EXPECT_FALSE(base::Is(err, cloudprovider::ErrTurnedDown()));
  EXPECT_EQ(api_->Refused(err, "cx22"), err);

  // Even with the code "not_found", a 404 for pricing must not read as ErrServerGone, because no
  // server was asked for.
  fake_->FailNext("GET /v1/pricing", 404, R"({"error":{"code":"not_found","message":"gone"}})");
  auto c = api_->GetCatalog(ctx_, Fake::kToken);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), cloudprovider::ErrTurnedDown()));
  EXPECT_FALSE(base::Is(c.error(), cloudprovider::ErrServerGone()));

  auto gb = api_->MemoryGB(ctx_, Fake::kToken, "ccx13");
  ASSERT_TRUE(gb) << gb.error().Text();
  EXPECT_EQ(*gb, 8);
  // An unknown type becomes a field error directly, without going through Refused, and shows the
  // name in its label form: "cx99" becomes "CX99".
  gb = api_->MemoryGB(ctx_, Fake::kToken, "cx99");
  ASSERT_FALSE(gb);
  EXPECT_EQ(test::FieldMessages(gb.error()), "serverType|Hetzner no longer offers CX99. Choose another server.");
  EXPECT_EQ(api_->Label("cx22"), "CX22");
  EXPECT_EQ(api_->GetProfile().console, "the Hetzner Console");
}


// Builds an error body in the API's envelope. The client's text puts the message first and the
// code in parentheses, so ("locked", "server is locked") with status 423 reads "hetzner answered
// 423: server is locked (locked)".
std::string HetznerError(const std::string& code, const std::string& message) {
  return base::Dump(Json{{"error", {{"code", code}, {"message", message}, {"details", Json::object()}}}});
}

// Each answer Hetzner gives to a deletion or a look, with the service's own
// error bodies: only its "not found" means the server or key is gone.
TEST_F(HetznerTest, DeletionAndLookByAnswer) {
  const std::string gone = cloudprovider::ErrServerGone().Text();
  const std::string refused = cloudprovider::ErrTokenRefused().Text();
  const std::string locked = HetznerError("locked", "server is locked");
  const std::string readonly = HetznerError("token_readonly", "The token is only allowed to perform GET requests");
  const std::string rate = HetznerError("rate_limit_exceeded", "limit of 3600 requests per hour reached");
  const std::string backend = HetznerError("service_error", "error within a service");
  const std::string unauthorized = HetznerError("unauthorized", "unable to authenticate");
  // The columns are name, operation, status, body, expected error text and a flag. An empty text
  // means success. The flag is true for 403, 423, 429 and the 404s without a "not_found" body, and
  // false for 503, for 401 and for the resource being gone. A bare 404 or one from a proxy must
  // stay an error: reading it as gone would make the caller forget a server that still exists and
  // costs money.
  const AnswerCase cases[] = {
      {"server deleted", Op::kDeleteServer, kOwnAnswer, "", "", false},
      {"server not found", Op::kDeleteServer, 404, HetznerError("not_found", "server with ID '1' not found"), gone,
       false},
      {"404 of no resource", Op::kDeleteServer, kNoRoute, "", "hetzner answered 404", true},
      {"404 from a proxy", Op::kDeleteServer, 404, "<html>Not Found</html>", "hetzner answered 404", true},
      {"server locked", Op::kDeleteServer, 423, locked, "hetzner answered 423: server is locked (locked)", true},
      {"server protected", Op::kDeleteServer, 403, HetznerError("protected", "server deletion is protected"),
       "hetzner answered 403: server deletion is protected (protected)", true},
      {"server, read-only token", Op::kDeleteServer, 403, readonly,
       "hetzner answered 403: The token is only allowed to perform GET requests (token_readonly)", true},
      {"server, rate limit", Op::kDeleteServer, 429, rate,
       "hetzner answered 429: limit of 3600 requests per hour reached (rate_limit_exceeded)", true},
      {"server, backend failure", Op::kDeleteServer, 503, backend,
       "hetzner answered 503: error within a service (service_error)", false},
      {"server, token refused", Op::kDeleteServer, 401, unauthorized, refused, false},

      {"key deleted", Op::kDeleteKey, kOwnAnswer, "", "", false},
      {"key not found counts as deleted", Op::kDeleteKey, 404, HetznerError("not_found", "SSH key not found"), "",
       false},
      {"key, 404 of no resource", Op::kDeleteKey, kNoRoute, "", "hetzner answered 404", true},
      {"key, read-only token", Op::kDeleteKey, 403, readonly,
       "hetzner answered 403: The token is only allowed to perform GET requests (token_readonly)", true},
      {"key, rate limit", Op::kDeleteKey, 429, rate,
       "hetzner answered 429: limit of 3600 requests per hour reached (rate_limit_exceeded)", true},
      {"key, backend failure", Op::kDeleteKey, 503, backend,
       "hetzner answered 503: error within a service (service_error)", false},
      {"key, token refused", Op::kDeleteKey, 401, unauthorized, refused, false},

      {"look", Op::kObserve, kOwnAnswer, "", "", false},
      {"look, not found", Op::kObserve, 404, HetznerError("not_found", "server with ID '1' not found"), gone, false},
      {"look, 404 of no resource", Op::kObserve, kNoRoute, "", "hetzner answered 404", true},
  };
  // The callbacks are positional: create a resource and return its id, give the path for an id,
  // queue a reply, and return the last request's target. Deleting a server and looking at one
  // share the server branch; only kDeleteKey works on keys.
  AnswerFake fake{
      [&](Op op) {
        return std::to_string(op == Op::kDeleteKey ? fake_->AddKey("k") : fake_->AddServer("s"));
      },
      [](Op op, const std::string& id) { return (op == Op::kDeleteKey ? "/v1/ssh_keys/" : "/v1/servers/") + id; },
      [&](const std::string& route, int status, const std::string& body) { fake_->FailNext(route, status, body); },
      [&] { return fake_->requests().back().target; },
  };
  ExpectAnswers(*api_, Fake::kToken, fake, cases);
}

TEST_F(HetznerTest, RefusalsTheUserCanActOn) {
  const std::string read_only =
      "|This Hetzner token can only read. Create one with Read & Write access and connect Hetzner again.";
  struct Case {
    int status;
    std::string code;
    std::string want;  // "" when the refusal comes back unchanged
  };
  // The error code decides, not the status: 403 leads to the read-only message for two codes and
  // to the out-of-stock message for a third, which it shares with 412 placement_error. The last
  // three rows give the user nothing specific to change here, so those errors pass through.
  const Case cases[] = {
      {403, "forbidden", read_only},
      // What a read-only token's writes are answered with.
      {403, "token_readonly", read_only},
      {403, "resource_unavailable", "serverType|Hetzner has no CX22 left there right now."},
      {412, "placement_error", "serverType|Hetzner has no CX22 left there right now."},
      {409, "uniqueness_error", ""},
      {422, "invalid_input", ""},
      {429, "rate_limit_exceeded", ""},
  };
  int64_t key = fake_->AddKey("k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fake_->FailNext("POST /v1/servers", c.status, HetznerError(c.code, "refused"));
    auto created = api_->Create(ctx_, Fake::kToken, {"s", "fsn1", "cx22", std::to_string(key), "#cloud-config\n"});
    ASSERT_FALSE(created);
    base::Error refused = api_->Refused(base::Wrap(created.error(), "create"), "cx22");
    if (c.want.empty()) {
      // Unchanged includes the wrapping: the "create: " prefix has to survive Refused.
      EXPECT_EQ(refused.Text(), "create: " + created.error().Text());
    } else {
      EXPECT_EQ(test::FieldMessages(refused), c.want);
    }
  }
}

// Success answers that are not the object asked for are unreadable replies,
// never a server or key with id 0.
TEST_F(HetznerTest, RepliesOfTheWrongShapeAreUnreadable) {
  int64_t key = fake_->AddKey("k");
  std::string server = std::to_string(fake_->AddServer("s"));
  // The calls are stored as lambdas so that each runs only after its reply has been queued in the
  // loop below. The server is added beforehand because its id is part of the observe route.
  auto create = [&] {
    return ErrorOf(api_->Create(ctx_, Fake::kToken, {"s2", "fsn1", "cx22", std::to_string(key), "#cloud-config\n"}));
  };
  auto add_key = [&] { return ErrorOf(api_->AddKey(ctx_, Fake::kToken, "k2", "ssh-ed25519 AAAA")); };
  auto observe = [&] { return ErrorOf(api_->Observe(ctx_, Fake::kToken, server)); };
  auto catalog = [&] { return ErrorOf(api_->GetCatalog(ctx_, Fake::kToken)); };
  const std::string not_object = "read Hetzner's response: the reply is not a JSON object";
  struct Case {
    std::string route;
    std::function<base::Error()> call;
    std::string body;
    std::string error;
  };
  // A missing "server" or an empty "ssh_key" is reported as a missing id, and so is an id of null;
  // a "server" of the wrong type gets its own message. The replies are sent with status 200, so it
  // is the reading of a success that fails here, not the handling of an error status.
  const Case cases[] = {
      {"POST /v1/servers", create, "[]", not_object},
      {"POST /v1/servers", create, "[1,2,3]", not_object},
      {"POST /v1/servers", create, "null", not_object},
      {"POST /v1/servers", create, "{}", "read Hetzner's response: member id is missing"},
      {"POST /v1/servers", create, R"({"server":[]})", "read Hetzner's response: member server is not an object"},
      {"POST /v1/servers", create, R"({"server":{"id":null}})", "read Hetzner's response: member id is missing"},
      {"POST /v1/ssh_keys", add_key, "[]", not_object},
      {"POST /v1/ssh_keys", add_key, R"({"ssh_key":{}})", "read Hetzner's response: member id is missing"},
      {"GET /v1/servers/" + server, observe, "[]", not_object},
      {"GET /v1/locations", catalog, "[]", not_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    fake_->FailNext(c.route, 200, c.body);
    EXPECT_EQ(c.call().Text(), c.error);
  }
}

// A next page that points at the page just read (or before it) would fetch
// the same page again and again against the user's rate limit.
TEST_F(HetznerTest, AListingWhoseNextPageIsNotAheadFailsAtOnce) {
  // 1 is the page just read and -3 lies before it; both must be refused.
  for (int next : {1, 0 - 3}) {
    SCOPED_TRACE(next);
    // Taken anew in each round because the fake keeps its log across rounds. Exactly one more
    // request shows that the listing stopped at the first page.
    size_t before = fake_->requests().size();
    // The item itself is well formed, so the next page number is the only thing that can fail.
    Json page = {{"locations", {{{"name", "fsn1"}, {"city", "Falkenstein"}, {"network_zone", "eu-central"}}}},
                 {"meta", {{"pagination", {{"next_page", next}}}}}};
    fake_->FailNext("GET /v1/locations", 200, base::Dump(page));
    EXPECT_EQ(ErrorOf(api_->GetCatalog(ctx_, Fake::kToken)).Text(),
              "read Hetzner's pages: next page " + std::to_string(next) + " after page 1");
    EXPECT_EQ(fake_->requests().size(), before + 1);
  }
}

// What a key id stands for at the provider: its name and the launcher's
// label, or nothing.
TEST_F(HetznerTest, KeysAreLookedAtByTheirId) {
  const std::string ours = std::to_string(fake_->AddKey("wintrope-abcdef", true));
  const std::string theirs = std::to_string(fake_->AddKey("my-laptop"));
  auto seen = api_->ObserveKey(ctx_, Fake::kReadOnlyToken, ours);
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_TRUE(seen->exists);
  EXPECT_EQ(seen->name, "wintrope-abcdef");
  EXPECT_TRUE(seen->launchers);
  seen = api_->ObserveKey(ctx_, Fake::kToken, theirs);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, "my-laptop");
  EXPECT_FALSE(seen->launchers);
  ASSERT_FALSE(api_->DeleteKey(ctx_, Fake::kToken, ours));
  // For a key that is gone, ObserveKey succeeds with exists set to false, unlike Observe, which
  // returns ErrServerGone for a server.
  seen = api_->ObserveKey(ctx_, Fake::kToken, ours);
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_FALSE(seen->exists);
  // A 503 must stay an error; taking it for a missing key would report a key as gone that is still
  // there.
  fake_->FailNext("GET /v1/ssh_keys/" + theirs, 503, "<html>busy</html>");
  EXPECT_EQ(ErrorOf(api_->ObserveKey(ctx_, Fake::kToken, theirs)).Text(), "hetzner answered 503");
  EXPECT_EQ(ErrorOf(api_->ObserveKey(ctx_, Fake::kToken, "../1")).Text(), "invalid Hetzner SSH key \"../1\"");
}

// For example, 2 levels give "[[]]". The text is 2 * levels bytes long, so 100,000 levels make
// 200,000 bytes.
std::string NestedArrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A reply nested far deeper than any listing (about 200 KB, under the reply
// cap) is refused while it is parsed, before anything copies it; one a few
// levels deep still reads.
TEST_F(HetznerTest, DeeplyNestedRepliesAreRefused) {
  fake_->AddKey("k");
  auto find = [&] { return api_->Find(ctx_, Fake::kToken, "s"); };
  const std::string too_deep = "read Hetzner's response: the JSON document nests more than 64 levels deep";
  struct Case {
    const char* name;
    std::string route;
    int status;
    std::string body;
    std::string error;  // empty: Find reads server 5
  };
  // The error body nests just as deeply, but its status already decides the outcome, so the call
  // reports the 503 without a message instead of the nesting. In the last row the object, the list
  // and the item add 3 levels to the 20, giving 23, well under the limit of 64.
  const Case cases[] = {
      {"a listing item 100,000 levels deep", "GET /v1/servers", 200,
       R"({"servers":[{"id":5,"name":"s","x":)" + NestedArrays(100000) + "}]}", too_deep},
      {"an error body 100,000 levels deep", "GET /v1/servers", 503,
       R"({"error":{"code":"x","message":)" + NestedArrays(100000) + "}}", "hetzner answered 503"},
      {"a listing item 20 levels deep", "GET /v1/servers", 200,
       R"({"servers":[{"id":5,"name":"s","x":)" + NestedArrays(20) + "}]}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->FailNext(c.route, c.status, c.body);
    auto found = find();
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().Text();
      EXPECT_EQ(found->server_id, "5");
    } else {
      EXPECT_EQ(ErrorOf(found).Text(), c.error);
    }
  }
  // The paged listings keep their items: a deep item there is refused too.
  fake_->FailNext("GET /v1/locations", 200,
                  R"({"locations":[{"name":"fsn1","x":)" + NestedArrays(100000) + R"(}],"meta":{}})");
  EXPECT_EQ(ErrorOf(api_->GetCatalog(ctx_, Fake::kToken)).Text(), too_deep);
}

TEST_F(HetznerTest, EndlessListingIsCutByWhatItKeeps) {
  // Produces page n with a chosen number of items, each padded through its city name, so the size
  // of a page can be varied apart from its item count.
  auto page = [](int n, size_t items, size_t padding) {
    Json list = Json::array();
    for (size_t i = 0; i < items; ++i)
      list.push_back({{"name", "fsn1"}, {"city", std::string(padding, 'x')}, {"network_zone", "eu-central"}});
    // A page with items names the page after it, which passes the check that the next page lies
    // ahead; the listing therefore ends only at an empty page or when the client gives up.
    Json next = items > 0 ? Json(n + 1) : Json(nullptr);
    return base::Dump(Json{{"locations", list}, {"meta", {{"pagination", {{"next_page", next}}}}}});
  };
  cloudprovider::testing::ExpectEndlessListingCut(
      *server_, "/v1/locations", page, [&] { return ErrorOf(api_->GetCatalog(ctx_, Fake::kToken)); },
      "read Hetzner's locations: ");
}

}  // namespace
}  // namespace wl::hetzner
