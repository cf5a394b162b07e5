/*
 * Runs the client against a local HTTPS server and checks what it sends and how each outcome is
 * worded. The fixture's tests build a client with a made-up dialect, so the prefixes and refusal
 * text they expect come from Make and not from a real provider. Several tests send the same
 * request with and without wanting the reply, because only the former looks at the body. The last
 * tests need no server: they cover reading members from a parsed reply and parsing ids.
 */
#include "launcher/cloudprovider/request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/support/https_fixture.h"
#include "testing/support/server.h"
#include "launcher/cloudprovider/api.h"

namespace wl::cloudprovider {
namespace {

class RequestTest : public test::HttpsFixture {
 protected:
  Client Make(std::string base) {
    // The refusal repeats status and body, so a test can see that both reached it.
    Dialect d{"reach Test", "read Test's response", [](long status, std::string_view body) {
                return base::New(fmt::format("test answered {}: {}", status, body));
              }};
    return Client(std::move(base), TrustingClient(), d);
  }
};

TEST_F(RequestTest, SendsTokenAndSortedCompactBodyToOneSlashPath) {
  httplib::Headers seen;
  std::string body, path;
  server_->Handle("POST", "/v1/things", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    body = req.body;
    path = req.path;
    res.set_content(R"({"Thing":{"ID":7}})", "application/json");
  });
  // The three slashes are trimmed from the base; otherwise the server would see more than one
  // before v1.
  Client c = Make(server_->Url("///"));
  base::Json b = base::Json::object();
  // Added in reverse of byte order, so the expected body proves sorting and not insertion order.
  b["name"] = "n";
  b["image"] = "i";
  auto r = c.Do(base::Context::Background(), "tok", "POST", "/v1/things", b);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(path, "/v1/things");
  EXPECT_EQ(body, R"({"image":"i","name":"n"})");
  EXPECT_EQ(seen.find("Authorization")->second, "Bearer tok");
  EXPECT_EQ(seen.find("Content-Type")->second, "application/json");
  base::JsonReader rd = ReplyReader();
  EXPECT_EQ(rd.Int(rd.Object(*r, "thing"), "id"), 7);  // keys matched without regard to case
  EXPECT_FALSE(rd.Err());
}

TEST_F(RequestTest, StatusesBecomeSentinelsOrRefusals) {
  server_->Handle("GET", "/401", test::Reply(401, "application/json", R"({"id":"Unauthorized"})"));
  server_->Handle("GET", "/500", test::Reply(500, "text/plain", "boom"));
  Client c = Make(server_->Url(""));
  auto ctx = base::Context::Background();
  // The status alone decides here; the JSON body of the 401 is not used.
  EXPECT_EQ(c.Send(ctx, "t", "GET", "/401"), ErrTokenRefused());
  EXPECT_EQ(c.Send(ctx, "t", "GET", "/500").Text(), "test answered 500: boom");
  // The token is refused before anything is sent, which is why the text is not the refusal that
  // /500 gives.
  EXPECT_EQ(c.Send(ctx, "bad\r\nX-Evil: 1", "GET", "/500").Text(), "invalid API token: it holds a control character");
}

TEST_F(RequestTest, OversizedReplyFailsOnlyWithATarget) {
  // 5 MiB of padding puts the reply over the 4 MiB cap.
  std::string big = R"({"pad":")" + std::string(5 << 20, 'x') + R"("})";
  server_->Handle("GET", "/big", test::Reply(200, "application/json", big));
  server_->Handle("GET", "/bad", test::Reply(200, "application/json", "{"));
  Client c = Make(server_->Url(""));
  auto ctx = base::Context::Background();
  // An error converts to true, so false here means that Send succeeded.
  EXPECT_FALSE(c.Send(ctx, "t", "GET", "/big"));
  auto r = c.Do(ctx, "t", "GET", "/big");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("read Test's response: ")) << r.error().Text();
  r = c.Do(ctx, "t", "GET", "/bad");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("read Test's response: ")) << r.error().Text();
}

TEST_F(RequestTest, RepliesThatAreNoObjectFailOnlyWithATarget) {
  Client c = Make(server_->Url(""));
  auto ctx = base::Context::Background();
  for (const char* body : {"[]", "[1,2,3]", "null", "7", R"("text")"}) {
    SCOPED_TRACE(body);
    server_->Handle("GET", "/x", httptest::Reply(200, "application/json", body));
    // Valid JSON of the wrong shape does not matter to Send, which never parses it.
    EXPECT_FALSE(c.Send(ctx, "t", "GET", "/x"));
    auto r = c.Do(ctx, "t", "GET", "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "read Test's response: the reply is not a JSON object");
  }
}

// The caller's deadline is worded by whether the answer had begun.
TEST_F(RequestTest, DeadlineBeforeTheAnswerIsReachAfterItIsResponse) {
  server_->Handle("GET", "/hang", server_->NeverAnswer());
  server_->Handle("GET", "/stalls", server_->SlowBody("x", 100, std::chrono::minutes(10)));
  struct Case {
    const char* path;
    const char* prefix;
    std::chrono::milliseconds limit;  // for the stalled body, time for the headers to come on a busy machine
  };
  // Both limits are far below the client's own 30 s, so it is the caller's deadline that expires.
  const Case cases[] = {{"/hang", "reach Test: ", std::chrono::milliseconds(300)},
                        {"/stalls", "read Test's response: ", std::chrono::seconds(3)}};
  Client c = Make(server_->Url(""));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    base::ScopedContext limited = base::WithTimeout(base::Context::Background(), k.limit);
    auto r = c.Do(limited.ctx(), "t", "GET", k.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(k.prefix)) << r.error().Text();
    // The prefix wraps the cause without hiding it: callers can still recognise a deadline under
    // either wording.
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded())) << r.error().Text();
  }
}

TEST_F(RequestTest, TransportFailureIsReach) {
  // Nothing is expected to listen on this loopback port, so the connection fails before any answer
  // begins.
  Client c = Make("https://127.0.0.1:1");
  auto err = c.Send(base::Context::Background(), "t", "GET", "/x");
  EXPECT_TRUE(err.Text().starts_with("reach Test: ")) << err.Text();
}

TEST(ReaderTest, TypeMismatchesAndRanges) {
  // The value of n is 2^64 - 1: a valid JSON integer, but above INT64_MAX.
  auto j = base::Parse(R"({"a":"x","n":18446744073709551615,"f":1.5,"z":null})").value();
  base::JsonReader r = ReplyReader();
  // A null read as text gives "" and a fraction read as a number is fine, so neither leaves an
  // error behind.
  EXPECT_EQ(r.Text(j, "z"), "");
  EXPECT_EQ(r.Number(j, "f"), 1.5);
  EXPECT_FALSE(r.Err());
  r.Int(j, "n");
  EXPECT_EQ(r.Err().Text(), "member n is not a 64-bit integer");
  base::JsonReader r2 = ReplyReader();
  r2.Int(j, "f");
  // A second mismatch on the same reader; the error must still name f, the first one.
  r2.Bool(j, "a");
  EXPECT_EQ(r2.Err().Text(), "member f is not a 64-bit integer");
  // Each kind in the replies' own words.
  using Read = void (*)(base::JsonReader&, const base::Json&);
  // The lambdas capture nothing, so they convert to the plain function pointer. Members z and
  // absent show that null and a missing key give the same wording once a member is required.
  const std::pair<Read, const char*> kinds[] = {
      {[](base::JsonReader& r, const base::Json& j) { r.Bool(j, "a"); }, "member a is not true or false"},
      {[](base::JsonReader& r, const base::Json& j) { r.Text(j, "n"); }, "member n is not a text"},
      {[](base::JsonReader& r, const base::Json& j) { r.Object(j, "f"); }, "member f is not an object"},
      {[](base::JsonReader& r, const base::Json& j) { r.Array(j, "a"); }, "member a is not a list"},
      {[](base::JsonReader& r, const base::Json& j) { r.RequiredInt(j, "z"); }, "member z is missing"},
      {[](base::JsonReader& r, const base::Json& j) { r.RequiredInt(j, "absent"); }, "member absent is missing"},
      {[](base::JsonReader& r, const base::Json& j) { r.RequiredInt(j, "f"); }, "member f is not a 64-bit integer"},
  };
  for (const auto& [read, text] : kinds) {
    // Each case needs a fresh reader, since a reader keeps its first error and would repeat it for
    // the later cases.
    base::JsonReader each = ReplyReader();
    read(each, j);
    EXPECT_EQ(each.Err().Text(), text);
  }
}

TEST(ParseIDTest, DecimalSixtyFourBitOnly) {
  EXPECT_EQ(ParseID("42").value(), 42);
  EXPECT_EQ(ParseID("-9223372036854775808").value(), INT64_MIN);
  // 9223372036854775808 is one above INT64_MAX. A leading plus is refused here, although
  // Decimal::Parse accepts one.
  for (const char* bad : {"", "-", "+1", " 1", "1.0", "..", "9223372036854775808", "0x1", "1/2"}) {
    EXPECT_FALSE(ParseID(bad)) << bad;
  }
}

}  // namespace
}  // namespace wl::cloudprovider
