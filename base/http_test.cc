/*
 * Tests an HTTP client from the bottom up: first address parsing and reference resolution, which
 * need no network, then whole calls against loopback servers. Most client tests follow one path:
 * register a handler on a server, build a Client with the limits or policy under test, make the
 * call, then compare both the result and what the server saw. Handlers run on server threads, so
 * what they share with the test body is atomic, behind a mutex or a latch. Request counters show
 * whether a refused call reached a handler, which the error text alone cannot tell. Expected error
 * texts are spelled out in full in many places, so rewording a message in the client means
 * changing them here too.
 */
#include "base/http.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <thread>

#include "base/files.h"
#include "testing/support/env.h"
#include "testing/support/https_fixture.h"
#include "testing/support/server.h"

namespace wl::base::http {
namespace {

using namespace std::chrono_literals;
using test::Redirect;
using test::Reply;
using test::Server;
using test::SilentListener;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Url

TEST(Url, ParsesParts) {
  // The want field is filled by position: scheme, user, password, host, port, path, query,
  // fragment. A reordering of Url's members would silently shift these rows, since most of them
  // are strings.
  struct Case {
    const char* address;
    Url want;
    std::string host_port;
  };
  // The first row shows what parsing normalizes and what it keeps. In the path, "/a%20b/../c"
  // loses the segment before "..", leaving "/c", while the host keeps its capitals. The second row
  // shows the scheme lowered and an absent path read as "/". The last one keeps the brackets of an
  // IPv6 host and reads a bare "?" as an empty query.
  const Case cases[] = {
      {"https://user:pw@Example.com:8443/a%20b/../c?x=1&y#frag",
       {"https", "user", "pw", "Example.com", "8443", "/c", "x=1&y", "frag"}, "Example.com:8443"},
      {"HTTPS://h", {"https", std::nullopt, std::nullopt, "h", "", "/", "", ""}, "h"},
      // An empty user information is still user information.
      {"https://@h/x", {"https", "", std::nullopt, "h", "", "/x", "", ""}, "h"},
      {"http://[::1]:8080/p?", {"http", std::nullopt, std::nullopt, "[::1]", "8080", "/p", "", ""}, "[::1]:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto u = Url::Parse(c.address);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->scheme, c.want.scheme);
    EXPECT_EQ(u->user, c.want.user);
    EXPECT_EQ(u->password, c.want.password);
    EXPECT_EQ(u->host, c.want.host);
    EXPECT_EQ(u->port, c.want.port);
    EXPECT_EQ(u->path, c.want.path);
    EXPECT_EQ(u->query, c.want.query);
    EXPECT_EQ(u->fragment, c.want.fragment);
    // The port appears only if the address gave one: "h" stays "h", with no default 443 added.
    // Policies that compare HostPort() with a configured string depend on this.
    EXPECT_EQ(u->HostPort(), c.host_port);
    EXPECT_EQ(u->HasUserinfo(), c.want.user.has_value());
  }
}

TEST(Url, RefusesWhatIsNoAddress) {
  // These fail for different reasons: nothing at all, no scheme, a space in the path, a port above
  // 65535, and a trailing newline. The last also carries user information, which lets the loop
  // check that the message doesn't repeat it.
  for (const char* text : {"", "example.com/updates", "https://h/a b", "https://h:99999/", "https://secret@h/\n"}) {
    SCOPED_TRACE(text);
    auto u = Url::Parse(text);
    ASSERT_FALSE(u);
    EXPECT_THAT(u.error().Text(), StartsWith("invalid address: "));
    EXPECT_THAT(u.error().Text(), Not(HasSubstr("secret")));
  }
}

TEST(Url, OnlyAnAuthorityNamesAHost) {
  for (const char* text : {"https:/h/x", "https:///h/x", "https:h/x"}) {
    SCOPED_TRACE(text);
    auto u = Url::Parse(text);
    // Both outcomes are accepted for these malformed forms, a refusal or an address with an empty
    // host. What must not happen is that "h" is taken for the host, because checks on the host
    // would then judge a name the address doesn't properly give.
    if (u) {
      EXPECT_EQ(u->host, "");
    }
  }
  EXPECT_EQ(Url::Parse("https://h/x")->host, "h");
}

// Url is a plain set of parts that callers may copy and edit, so validity has to be checked again
// when String() joins them. That is why String() returns a result that can fail.
TEST(Url, RebuildsFromChangedParts) {
  auto u = Url::Parse("https://u:p@h:8443/api/v1/updates/stable?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String().value(), "https://u:p@h:8443/api/v1/updates/stable?x=1#f");
  // Redacted() is the form for messages: it drops the user information and the fragment but keeps
  // the query. A secret in a query would therefore still show up.
  EXPECT_EQ(u->Redacted(), "https://h:8443/api/v1/updates/stable?x=1");

  // The edit is made on a copy, so the later cases still start from the parsed address. Clearing
  // query and fragment must also remove their "?" and "#" from the joined text.
  Url notes = *u;
  notes.path = "/api/v1/changelog/1.2.0-beta.1";
  notes.query.clear();
  notes.fragment.clear();
  EXPECT_EQ(notes.String().value(), "https://u:p@h:8443/api/v1/changelog/1.2.0-beta.1");

  Url bad = *u;
  // Parts set by hand get no escaping: a raw space in the path makes String() fail instead of
  // becoming "%20".
  bad.path = "/a b";
  EXPECT_FALSE(bad.String());
  bad = *u;
  bad.host = "";
  EXPECT_FALSE(bad.String());
}

// The rule of references, with the base of its own examples among them.
TEST(Resolve, ReadsReferencesAgainstTheBase) {
  // The last path segment, "d;p", and the query are dropped before a relative reference is joined,
  // so "g" gives /b/c/g. Each ".." then removes one more folder. For "../../../g" the steps are
  // /b/c/, /b/, / and, as nothing is left above the root, / again, which ends in /g.
  const std::string kBase = "https://a.test/b/c/d;p?q";
  struct Case {
    std::string base, reference, want;
  };
  // The later rows show why a trailing slash on the base matters: with ".../updates/beta" the name
  // "beta" is replaced by the reference, while with ".../updates/" the folder is kept and the file
  // lands inside it.
  const Case cases[] = {
      {kBase, "g", "https://a.test/b/c/g"},
      {kBase, "./g", "https://a.test/b/c/g"},
      {kBase, "g/", "https://a.test/b/c/g/"},
      {kBase, "/g", "https://a.test/g"},
      {kBase, "//g.test/x", "https://g.test/x"},
      {kBase, "g?y", "https://a.test/b/c/g?y"},
      {kBase, "g#s", "https://a.test/b/c/g#s"},
      {kBase, "..", "https://a.test/b/"},
      {kBase, "../g", "https://a.test/b/g"},
      {kBase, "../../../g", "https://a.test/g"},
      {kBase, "http://other.test:8080/x?y", "http://other.test:8080/x?y"},
      // A manifest's artifact beside it, and a redirect's Location.
      {"https://h.test/api/launcher/v1/updates/beta?arch=amd64&channel=beta", "/files/x.zip",
       "https://h.test/files/x.zip"},
      {"https://h.test/api/launcher/v1/updates/beta?arch=amd64", "x.zip?sig=1",
       "https://h.test/api/launcher/v1/updates/x.zip?sig=1"},
      {"https://127.0.0.1:8443/start", "/next", "https://127.0.0.1:8443/next"},
      // A folder's manifest: the base ends in "/".
      {"https://h.test/api/headless/v1/updates/", "stable.json", "https://h.test/api/headless/v1/updates/stable.json"},
  };
  for (const Case& c : cases) {
    auto got = Resolve(c.base, c.reference);
    ASSERT_TRUE(got) << c.base << " + " << c.reference << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.reference;
  }

  // The first two bases cannot be resolved against because they have no scheme, even though "/x"
  // and "z" are fine as references. The third has a good base and a port out of range in the
  // reference.
  for (auto [base, reference] :
       {std::pair{"", "/x"}, std::pair{"x/y", "z"}, std::pair{"https://h.test/", "https://h:99999/"}}) {
    auto got = Resolve(base, reference);
    ASSERT_FALSE(got) << base << " + " << reference;
    EXPECT_THAT(got.error().Text(), StartsWith("invalid address: "));
  }
}

// Client against loopback servers

class HttpTest : public test::HttpsFixture {
 protected:
  // A client that trusts the test CA; the time limit only guards against a hang.
  Client Trusting() const {
    Client c = TrustingClient();
    c.timeout = 60s;
    return c;
  }

  // A handler that counts its calls and answers 200 with body.
  test::HttpHandler Counted(std::atomic<int>& hits, std::string body) {
    // The counter is captured by reference and must outlive the last request to the handler, while
    // the body is copied into it. The counter is atomic because the handler runs on a server
    // thread while the test reads it.
    return [&hits, body](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(body, "text/plain");
    };
  }
};

TEST_F(HttpTest, ReadsStatusHeadersAndBody) {
  server_->Handle("GET", "/notes", [](const httplib::Request& req, httplib::Response& res) {
    // A status of 200 in the test below thus also proves that the Accept header arrived, since a
    // request without it gets 406.
    if (req.get_header_value("Accept") != "text/markdown") {
      res.status = 406;
      return;
    }
    res.set_header("X-Mixed-Case", "yes");
    res.set_content("# Notes\n", "text/markdown; charset=utf-8");
  });
  auto r = Trusting().Get(Context::Background(), server_->Url("/notes"), {{"Accept", "text/markdown"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/markdown; charset=utf-8");
  // Header names are looked up without regard to case, and a name that isn't there reads as "", so
  // Get alone can't tell an absent header from an empty one.
  EXPECT_EQ(r->headers.Get("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(r->headers.Get("x-mixed-case"), "yes");
  EXPECT_EQ(r->headers.Get("X-Absent"), "");
  EXPECT_EQ(r->body, "# Notes\n");
  EXPECT_FALSE(r->body_truncated);

  // Any status is an answer, not an error.
  auto missing = Trusting().Get(Context::Background(), server_->Url("/missing"));
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpTest, SendsMethodHeadersAndBody) {
  struct Seen {
    std::string method, body, content_type, authorization, expect;
    bool has_content_type = false;
  };
  // Guards seen, which the handler writes on a server thread and the test body reads after the
  // call.
  std::mutex mu;
  Seen seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    // The content type is recorded twice, as text and as a flag, because get_header_value returns
    // "" both for an absent header and for an empty one.
    seen = {req.method, req.body, req.get_header_value("Content-Type"), req.get_header_value("Authorization"),
            req.get_header_value("Expect"), req.has_header("Content-Type")};
    res.status = 204;
  };
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) server_->Handle(m, "/servers", record);

  const std::string big(200'000, 'x');  // past the size where libcurl would wait for "100 Continue"
  struct Case {
    std::string method, body;
    bool json;
  };
  // The rows pair methods with bodies on purpose: DELETE and POST each go out with and without
  // one, so the method sent must come from the request and not be derived from whether there is a
  // body.
  const Case cases[] = {
      {"POST", R"({"name":"a"})", true}, {"PUT", big, true},      {"PATCH", "{}", true},
      {"DELETE", "", false},             {"DELETE", "{}", true},  {"POST", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    Request req{.method = c.method, .url = server_->Url("/servers"), .headers = {}, .body = c.body};
    req.headers.Add("Authorization", "Bearer token-1");
    if (c.json) req.headers.Add("Content-Type", "application/json");
    auto r = Trusting().Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 204);
    // Locked only after Do has returned and released at the end of the iteration. Holding it
    // across Do would hang the call, as the handler needs the same mutex before it can answer.
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.authorization, "Bearer token-1");
    // An empty value means that no "Expect: 100-continue" went out, not even with the 200,000-byte
    // body, so the upload doesn't pause for a go-ahead from the server.
    EXPECT_EQ(seen.expect, "");
    // No form type slipped in for a body without a declared type.
    EXPECT_EQ(seen.has_content_type, c.json);
    if (c.json) {
      EXPECT_EQ(seen.content_type, "application/json");
    }
  }
}

TEST_F(HttpTest, RefusesBadRequestsBeforeSendingThem) {
  std::atomic<int> hits{0};
  server_->Handle("GET", "/x", Counted(hits, "x"));
  struct Case {
    Request req;
    std::string error;
  };
  const std::string url = server_->Url("/x");
  // The prefix shows how far a request got. A bad method is named with no address, an address that
  // doesn't parse is left out after "get", and later checks name the full address. The header rows
  // quote only the header's name, not its value, which could hold a secret or, as here, a line
  // break. In the last row the five letters "https" become "ftp", and url.substr(5) is the rest
  // from "://" on.
  const Case cases[] = {
      {{.method = "get", .url = url, .headers = {}, .body = {}}, R"(invalid request method "get")"},
      {{.method = "GET", .url = url, .headers = {{"Bad Name", "v"}}, .body = {}},
       "get " + url + R"(: invalid header "Bad Name")"},
      {{.method = "GET", .url = url, .headers = {{"X-Evil", "a\r\nInjected: 1"}}, .body = {}},
       "get " + url + R"(: invalid header "X-Evil")"},
      {{.method = "GET", .url = "https://127.0.0.1:1/a b", .headers = {}, .body = {}}, "get: invalid address: bad path"},
      {{.method = "GET", .url = url, .headers = {}, .body = "{}"}, "get " + url + ": a request body needs another method"},
      {{.method = "GET", .url = server_->Url("/x").replace(0, 5, "ftp"), .headers = {}, .body = {}},
       "get ftp" + url.substr(5) + R"(: scheme "ftp" is not allowed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = Trusting().Do(Context::Background(), c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // One counter covers the whole table: a single request that slipped out in any row would show
  // here.
  EXPECT_EQ(hits, 0);
}

TEST_F(HttpTest, PlainHttpOnlyWhenAllowed) {
  auto plain = Server::StartHttp();
  ASSERT_TRUE(plain) << plain.error().Text();
  std::atomic<int> hits{0};
  (*plain)->Handle("GET", "/ready", Counted(hits, "ok"));
  const std::string url = (*plain)->Url("/ready");

  // The same server and address are used twice, so only allow_http can explain the different
  // results. The count of 0 after the refusal shows that the scheme is judged before the request
  // is sent.
  auto refused = Trusting().Get(Context::Background(), url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "get " + url + R"(: scheme "http" is not allowed)");
  EXPECT_EQ(hits, 0);

  Client probe = Trusting();
  probe.allow_http = true;
  auto r = probe.Get(Context::Background(), url);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(hits, 1);
}

TEST_F(HttpTest, ProxyVariablesApplyUnlessTurnedOff) {
  auto plain = Server::StartHttp();
  ASSERT_TRUE(plain) << plain.error().Text();
  std::atomic<int> hits{0};
  (*plain)->Handle("GET", "/ready", Counted(hits, "ok"));
  // Both servers add to the same counter, so the test can check with one number that neither the
  // plain nor the TLS request got around the proxy.
  server_->Handle("GET", "/ready", Counted(hits, "ok"));
  Result<int> closed = test::ClosedPort();
  ASSERT_TRUE(closed) << closed.error().Text();
  // Set in this process only; the proxy is not there.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(*closed);
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  // Every variable points at a port with no listener, so a call that honours the proxy must fail
  // and one that ignores it succeeds. For plain http only the lowercase name is set, because
  // libcurl doesn't read HTTP_PROXY in capitals.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, proxy));
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name));
    ::unsetenv(name);
  }

  Client through = Trusting();
  through.allow_http = true;
  EXPECT_FALSE(through.Get(Context::Background(), (*plain)->Url("/ready")));
  EXPECT_FALSE(through.Get(Context::Background(), server_->Url("/ready")));
  EXPECT_EQ(hits, 0);

  // Copied from the client that just failed and run with the proxy variables still set, so
  // use_proxy is the only difference between the two.
  Client direct = through;
  direct.use_proxy = false;
  for (const std::string& url : {(*plain)->Url("/ready"), server_->Url("/ready")}) {
    SCOPED_TRACE(url);
    auto r = direct.Get(Context::Background(), url);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(hits, 2);
}

TEST_F(HttpTest, TrustsTheTestCaOnlyThroughTheCaFile) {
  std::atomic<int> hits{0};
  server_->Handle("GET", "/x", Counted(hits, "x"));

  // The certificate names both 127.0.0.1 and localhost.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = Trusting().Get(Context::Background(), server_->Url("/x", host));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "x");
  }
  EXPECT_EQ(hits, 2);

  // This client is given no CA of its own, so the test CA, which isn't in the system's trust
  // store, must make the handshake fail.
  Client system_only;
  system_only.timeout = 60s;
  std::string url = server_->Url("/x");
  url.insert(8, "user:hunter2@");
  auto r = system_only.Get(Context::Background(), url, {{"Authorization", "Bearer sekret"}});
  ASSERT_FALSE(r);
  // The expected address is the one without user information, so the message must be built from
  // the redacted form. The checks below also cover the user name and the bearer token.
  EXPECT_THAT(r.error().Text(), StartsWith("get " + server_->Url("/x") + ": "));
  EXPECT_THAT(r.error().Text(), HasSubstr("certificate"));
  for (const char* secret : {"hunter2", "user", "sekret"}) EXPECT_THAT(r.error().Text(), Not(HasSubstr(secret)));
  // Still 2 from the loop above: the certificate is refused before the request, and with it the
  // credentials, is sent.
  EXPECT_EQ(hits, 2);
}

// The embedded form: the CA's text instead of its file, alone or beside a
// file of another CA. A second CA of the same shape is still refused.
TEST_F(HttpTest, TrustsTheCaTextLikeTheCaFile) {
  std::atomic<int> hits{0};
  server_->Handle("GET", "/x", Counted(hits, "x"));
  auto pem = base::ReadFile(ca().ca_file());
  ASSERT_TRUE(pem) << pem.error().Text();
  // A second CA made the same way but with its own key. It shows that trust rests on the CA itself
  // and not on its form.
  auto stranger = test::TestCa::Create();
  ASSERT_TRUE(stranger) << stranger.error().Text();
  auto stranger_pem = base::ReadFile((*stranger)->ca_file());
  ASSERT_TRUE(stranger_pem) << stranger_pem.error().Text();

  // The two fields add up instead of one replacing the other, so a row reaches the server when the
  // test CA is in either of them. Only the fourth row lacks it. The last row puts two certificates
  // in one text with the right one second, which fails if only the first is read.
  struct Case {
    std::string ca_file, ca_pem;
    bool reaches;
  } cases[] = {
      {"", *pem, true},
      {(*stranger)->ca_file(), *pem, true},
      {ca().ca_file(), *stranger_pem, true},
      {"", *stranger_pem, false},
      {"", *stranger_pem + *pem, true},
  };
  int want_hits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca_file + " / " + std::to_string(c.ca_pem.size()));
    // Built from its fields and not by Trusting(), so both CA settings are exactly those of the
    // row.
    Client client{.timeout = 60s, .ca_file = c.ca_file, .ca_pem = c.ca_pem};
    auto r = client.Get(Context::Background(), server_->Url("/x"));
    if (c.reaches) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, "x");
      ++want_hits;
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr("certificate"));
    }
  }
  EXPECT_EQ(hits, want_hits);

  // Text without a certificate fails before anything is sent.
  auto key = base::ReadFile(ca().key_file());
  ASSERT_TRUE(key) << key.error().Text();
  // A key is well-formed PEM, so this also shows that it isn't enough for the text to parse as
  // PEM: a certificate has to be in it.
  for (const std::string& bad : {*key, std::string("not a certificate")}) {
    Client client{.timeout = 60s, .ca_pem = bad};
    auto r = client.Get(Context::Background(), server_->Url("/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "get " + server_->Url("/x") + ": load embedded ca: no certificate found");
  }
  EXPECT_EQ(hits, want_hits);
}

TEST_F(HttpTest, RefusesACertificateForAnotherName) {
  // Signed by the CA the client trusts, but for another host.
  auto other = Server::StartHttps(ca().other_name_cert_file(), ca().other_name_key_file());
  ASSERT_TRUE(other) << other.error().Text();
  std::atomic<int> hits{0};
  (*other)->Handle("GET", "/x", Counted(hits, "x"));
  // Both names are valid for the fixture's own server, so a refusal here comes from the names in
  // this certificate and not from how the client spells the host.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string url = (*other)->Url("/x", host);
    auto r = Trusting().Get(Context::Background(), url);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith("get " + url + ": "));
    EXPECT_THAT(r.error().Text(), HasSubstr(host));
    // BodyReadError marks failures after the answer has begun. A failed handshake comes before
    // that and must not be reported as one.
    EXPECT_FALSE(As<BodyReadError>(r.error()));
  }
  EXPECT_EQ(hits, 0);
}

TEST_F(HttpTest, BadCaFileFailsBeforeConnecting) {
  struct Case {
    std::string ca_file, error;
  };
  const std::string url = server_->Url("/x");
  const std::string missing = ca().dir() + "/missing.pem";
  // Two stages of loading are told apart: a file that can't be opened gives the system's reason,
  // while one that opens but holds no certificate is quoted by path.
  const Case cases[] = {
      {missing, "get " + url + ": load ca file: open " + missing + ": No such file or directory"},
      // A key is no certificate.
      {ca().key_file(), "get " + url + ": load ca file \"" + ca().key_file() + "\": no certificate found"},
  };
  for (const Case& c : cases) {
    Client client = Trusting();
    client.ca_file = c.ca_file;
    auto r = client.Get(Context::Background(), url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// A policy of the shape callers use: fewer than five requests, https, the
// configured host and port exactly, no user information.
RedirectPolicy StayOn(const std::string& host_port, Error refusal) {
  // Everything is captured by copy, so the policy can outlive the arguments of StayOn. An empty
  // Error means follow, any other stops the call. The count is 1 at the first redirect, so this
  // policy permits four redirects and refuses the fifth.
  return [=](int requests, const Url&, const Url& next) {
    if (requests >= 5 || next.scheme != "https" || next.HostPort() != host_port || next.HasUserinfo()) {
      return refusal;
    }
    return Error();
  };
}

TEST_F(HttpTest, RedirectsFollowOnlyWhatThePolicyAllows) {
  auto plain = Server::StartHttp();
  ASSERT_TRUE(plain) << plain.error().Text();
  // Counts arrivals at /next on both servers, so a redirect followed against the policy is noticed
  // whether it went to TLS or to plain http.
  std::atomic<int> landed{0};
  server_->Handle("GET", "/next", Counted(landed, "landed"));
  server_->Handle("GET", "/hop", Redirect("/next"));
  (*plain)->Handle("GET", "/next", Counted(landed, "landed"));
  std::string with_user = server_->Url("/next");
  with_user.insert(8, "user@");

  const Error refusal = New("redirect left configured origin");
  struct Case {
    std::string name, location;
    bool followed;
  };
  // "localhost" reaches the very same server and port, but its HostPort() differs as text, and
  // text is what the policy compares. The plain http row expects the policy's own refusal although
  // the client bars http as well, which fixes the order: the policy is asked first, the scheme
  // checked after.
  const Case cases[] = {
      {"relative path on the same host", "/next", true},
      {"absolute address on the same host", server_->Url("/next"), true},
      {"two hops on the same host", "/hop", true},
      {"another host on the same server", server_->Url("/next", "localhost"), false},
      {"plain http", (*plain)->Url("/next"), false},
      {"user information", with_user, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    landed = 0;
    // Each row registers /start anew and needs that to take the place of the previous handler. The
    // counter is reset for the same reason, so that a row sees only its own request.
    server_->Handle("GET", "/start", Redirect(c.location, 302));
    Client client = Trusting();
    client.redirect = StayOn("127.0.0.1:" + std::to_string(server_->port()), refusal);
    auto r = client.Get(Context::Background(), server_->Url("/start"));
    if (c.followed) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "landed");
      EXPECT_EQ(landed, 1);
    } else {
      ASSERT_FALSE(r);
      // The client adds the address and the target around the policy's error, yet Is must still
      // find the original inside, so that callers can recognize their own refusal without
      // comparing text.
      EXPECT_TRUE(Is(r.error(), refusal));
      auto next = Url::Parse(c.location);
      ASSERT_TRUE(next);
      EXPECT_EQ(r.error().Text(), "get " + server_->Url("/start") + ": redirect to " + next->Redacted() +
                                      ": redirect left configured origin");
      EXPECT_EQ(landed, 0);
    }
  }
}

TEST_F(HttpTest, PolicySeesEachHopAndItsCount) {
  // /r1 -> /r2 -> ... -> /r6, each counting its requests.
  std::atomic<int> hits[7] = {};
  // The index equals the number in the path. Each handler copies its i, since the loop variable is
  // gone by the time requests come in. Odd hops answer 301 and even ones 307, so the count must go
  // on across both kinds of redirect.
  for (int i = 1; i <= 6; ++i) {
    server_->Handle("GET", "/r" + std::to_string(i), [&, i](const httplib::Request&, httplib::Response& res) {
      ++hits[i];
      res.set_redirect("/r" + std::to_string(i + 1), i % 2 ? 301 : 307);
    });
  }
  std::vector<std::string> seen;
  Client client = Trusting();
  // The count is the number of requests already made, not of redirects followed: at /r1 it is 1.
  // The current address is the hop that just answered, not the one the call started from.
  client.redirect = [&](int requests, const Url& current, const Url& next) {
    seen.push_back(fmt::format("{} {} {}", requests, current.path, next.path));
    return requests >= 5 ? New("stopped after 5 requests") : Error();
  };
  auto r = client.Get(Context::Background(), server_->Url("/r1"));
  ASSERT_FALSE(r);
  // The message names /r5, the hop whose answer was refused, although the call was made for /r1.
  EXPECT_EQ(r.error().Text(),
            "get " + server_->Url("/r5") + ": redirect to " + server_->Url("/r6") + ": stopped after 5 requests");
  EXPECT_THAT(seen, ::testing::ElementsAre("1 /r1 /r2", "2 /r2 /r3", "3 /r3 /r4", "4 /r4 /r5", "5 /r5 /r6"));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(hits[i], 1) << i;
  EXPECT_EQ(hits[6], 0);
}

// With no policy set, the client doesn't follow at all: the 302 comes back as a normal answer and
// the caller can read its Location.
TEST_F(HttpTest, RedirectWithoutPolicyIsReturnedAsTheAnswer) {
  std::atomic<int> landed{0};
  server_->Handle("GET", "/start", Redirect("/next", 302));
  server_->Handle("GET", "/next", Counted(landed, "landed"));
  auto r = Trusting().Get(Context::Background(), server_->Url("/start"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/next");
  EXPECT_EQ(landed, 0);
}

TEST_F(HttpTest, HttpStaysRefusedOnRedirectWhateverThePolicy) {
  auto plain = Server::StartHttp();
  ASSERT_TRUE(plain) << plain.error().Text();
  std::atomic<int> landed{0};
  (*plain)->Handle("GET", "/next", Counted(landed, "landed"));
  const std::string target = (*plain)->Url("/next");
  server_->Handle("GET", "/start", Redirect(target));

  Client client = Trusting();
  // This policy permits everything, so the refusal that follows can only come from the client's
  // own scheme check.
  client.redirect = [](int, const Url&, const Url&) { return Error(); };
  auto r = client.Get(Context::Background(), server_->Url("/start"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "get " + server_->Url("/start") + ": redirect to " + target + R"(: scheme "http" is not allowed)");
  EXPECT_EQ(landed, 0);

  // The same client and address now succeed, which shows that allow_http covers redirect targets
  // as well as the first address.
  client.allow_http = true;
  r = client.Get(Context::Background(), server_->Url("/start"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(landed, 1);
}

TEST_F(HttpTest, RedirectRewritesTheRequestLikeBrowsers) {
  struct Seen {
    std::string method, body, authorization;
  };
  std::mutex mu;
  Seen seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    seen = {req.method, req.body, req.get_header_value("Authorization")};
    res.status = 200;
  };
  server_->Handle("GET", "/next", record);
  server_->Handle("POST", "/next", record);

  struct Case {
    std::string name;
    int status;
    std::string host;
    Seen want;
  };
  const Case cases[] = {
      {"303 turns a POST into a GET", 303, "127.0.0.1", {"GET", "", "Bearer t"}},
      {"302 turns a POST into a GET", 302, "127.0.0.1", {"GET", "", "Bearer t"}},
      {"307 repeats the POST", 307, "127.0.0.1", {"POST", "{\"a\":1}", "Bearer t"}},
      {"credentials stay with their origin", 308, "localhost", {"POST", "{\"a\":1}", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Handle("POST", "/start", Redirect(server_->Url("/next", c.host), c.status));
    Client client = Trusting();
    client.redirect = [](int, const Url&, const Url&) { return Error(); };
    Request req{.method = "POST", .url = server_->Url("/start"), .headers = {}, .body = "{\"a\":1}"};
    req.headers.Add("Authorization", "Bearer t");
    req.headers.Add("Content-Type", "application/json");
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    // The lock ends with the iteration, before the next call, because the handler must take it to
    // record its request.
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(seen.method, c.want.method);
    EXPECT_EQ(seen.body, c.want.body);
    EXPECT_EQ(seen.authorization, c.want.authorization);
  }
}

TEST_F(HttpTest, BodyCapReadsExactlyTheCapAndFlagsMore) {
  const size_t cap = 1'048'576;  // the default
  struct Case {
    size_t size;
    bool chunked;
    bool truncated;
  };
  // The sizes sit around the limit: one byte below and exactly at it must not be flagged, one byte
  // above must be. The client therefore has to notice data beyond the cap and not just that the
  // cap was reached. The chunked rows repeat this without a Content-Length to go by.
  const Case cases[] = {
      {cap - 1, false, false}, {cap, false, false}, {cap + 1, false, true}, {3 * cap, false, true},
      {cap, true, false},      {cap + 1, true, true}, {0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes{}", c.size, c.chunked ? " chunked" : ""));
    std::string body(c.size, 'b');
    // Puts a varying letter at every 997th byte, 'a' at 0, 'j' at 997, 's' at 1994, so that a
    // lost, repeated or swapped block changes the text. A body of one letter would hide that.
    for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    if (c.chunked) {
      // The server's thread may still be writing after the client stopped
      // at the cap and the loop moved on: it owns its copy of the body.
      auto served = std::make_shared<const std::string>(body);
      server_->Handle("GET", "/body", [served](const httplib::Request&, httplib::Response& res) {
        // The provider is called again and again until done() is called, and off carries the
        // position between calls, hence the mutable lambda. Each request builds its own provider
        // and starts at 0.
        res.set_chunked_content_provider("text/plain", [served, off = size_t{0}](size_t, httplib::DataSink& sink) mutable {
          const std::string& body = *served;
          if (off == body.size()) {
            sink.done();
            return true;
          }
          // For cap + 1 = 1,048,577 bytes this makes 104 full writes and a last one of 8,577, so
          // the single byte over the cap arrives at the end of the final write.
          size_t n = std::min<size_t>(10'000, body.size() - off);
          // A write fails once the client has hung up at the cap. Passing that on as false stops
          // the provider from being called further.
          bool ok = sink.write(body.data() + off, n);
          off += n;
          return ok;
        });
      });
    } else {
      server_->Handle("GET", "/body", Reply(200, "text/plain", body));
    }
    auto r = Trusting().Get(Context::Background(), server_->Url("/body"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body_truncated, c.truncated);
    EXPECT_EQ(r->body.size(), std::min(c.size, cap));
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print up to a megabyte of text as
    // EXPECT_EQ would.
    EXPECT_TRUE(r->body == body.substr(0, cap));
  }

  Client small = Trusting();
  small.max_body_bytes = 4;
  server_->Handle("GET", "/body", Reply(200, "text/plain", "12345"));
  auto r = small.Get(Context::Background(), server_->Url("/body"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "1234");
  EXPECT_TRUE(r->body_truncated);
}

TEST_F(HttpTest, TimeLimitEndsAServerThatNeverAnswers) {
  auto silent = SilentListener::Start();
  ASSERT_TRUE(silent) << silent.error().Text();
  server_->Handle("GET", "/hang", server_->NeverAnswer());
  server_->Handle("GET", "/slow", server_->SlowBody("x", 100, 10s));

  // The answer's headers must have come before the limit: on a busy machine
  // loading the trust store alone may take longer than 300 ms.
  constexpr auto kAfterHeaders = 3s;
  struct Case {
    std::string name, url;
    bool limit_in_client;  // else in the context
    bool after_headers;    // the answer had begun: a BodyReadError
  };
  // The stages differ in what the client is waiting for when time runs out: the headers, the TLS
  // handshake or more of the body. The first and last are tried with both sources of the limit,
  // which must give the same error.
  const Case cases[] = {
      {"no answer, client limit", server_->Url("/hang"), true, false},
      {"no answer, context limit", server_->Url("/hang"), false, false},
      {"no TLS handshake", (*silent)->Url("/hang"), true, false},
      {"headers, then a body that stalls", server_->Url("/slow"), true, true},
      {"headers, then a body that stalls, context limit", server_->Url("/slow"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::milliseconds limit = c.after_headers ? kAfterHeaders : 300ms;
    Client client = Trusting();
    if (c.limit_in_client) client.timeout = limit;
    // When the limit is in the client, this context can be cancelled but has no deadline. In the
    // other rows the client keeps its 60 seconds, so the limit under test is the one that ends the
    // call.
    ScopedContext ctx =
        c.limit_in_client ? WithCancel(Context::Background()) : WithTimeout(Context::Background(), limit);
    auto started = Clock::now();
    auto r = client.Get(ctx.ctx(), c.url);
    // The limit itself ends the call, not some later timer of libcurl's.
    EXPECT_LT(Clock::now() - started, limit + 5s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), DeadlineExceeded())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "get " + c.url + ": context deadline exceeded");
    // Callers can use the error's type to tell a body that broke off from a request without an
    // answer, as the text is the same for both.
    EXPECT_EQ(As<BodyReadError>(r.error()) != nullptr, c.after_headers);
  }
}

TEST_F(HttpTest, ConnectTimeoutAndStallEndACallBeforeItsTimeLimit) {
  auto silent = SilentListener::Start();
  ASSERT_TRUE(silent) << silent.error().Text();
  server_->Handle("GET", "/hang", server_->NeverAnswer());
  server_->Handle("GET", "/stalls", server_->SlowBody("x", 100, 10min));
  // Ten bytes a second: slow, but never under the limit.
  server_->Handle("GET", "/trickle", server_->SlowBody("x", 30, 100ms));
  // Plain http to a listener that stays silent: the connection is made and the request written, so
  // the connect phase is over and only the stall check can end the call.
  const std::string silent_http = "http://127.0.0.1:" + std::to_string((*silent)->port()) + "/x";

  struct Case {
    std::string name, url;
    std::string error;   // "" for success
    bool after_headers;  // the answer had begun: a BodyReadError
  };
  // The connect limit has to cover the TLS handshake and not just TCP. The trickling body takes
  // about 30 × 100ms = 3s, longer than the 2-second window, so it would fail if the window limited
  // the whole transfer instead of its speed.
  const Case cases[] = {
      // The kernel completes the TCP connection; the TLS handshake never comes.
      {"no TLS handshake", (*silent)->Url("/x"), "no connection within 500ms", false},
      {"request taken, never answered", server_->Url("/hang"), "the transfer stalled: under 1 byte a second for 2s",
       false},
      {"request sent into a connection nobody reads", silent_http,
       "the transfer stalled: under 1 byte a second for 2s", false},
      {"headers, then a body that stalls", server_->Url("/stalls"),
       "the transfer stalled: under 1 byte a second for 2s", true},
      {"a slow body that keeps moving", server_->Url("/trickle"), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = Trusting();  // a time limit of a minute
    client.allow_http = true;
    // Only where no server ever answers: a busy machine may take longer than
    // that for a real handshake with the trust store loaded.
    if (c.url == (*silent)->Url("/x")) client.connect_timeout = 500ms;
    // libcurl measures the speed once a second, so a window of one second
    // may close before its first measure.
    client.stall_time = 2s;
    auto started = Clock::now();
    auto r = client.Get(Context::Background(), c.url);
    // Half of the client's 60 seconds, so a call that ended only by its overall time limit would
    // fail here.
    EXPECT_LT(Clock::now() - started, 30s);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, std::string(30, 'x'));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "get " + c.url + ": " + c.error);
    // A stall or a failed connection must stay distinct from the caller's deadline, which hasn't
    // passed.
    EXPECT_FALSE(Is(r.error(), DeadlineExceeded()));
    EXPECT_EQ(As<BodyReadError>(r.error()) != nullptr, c.after_headers);
  }
}

TEST_F(HttpTest, CancelEndsATransferAtOnce) {
  auto silent = SilentListener::Start();
  ASSERT_TRUE(silent) << silent.error().Text();
  // Each latch takes exactly one arrival, as one row calls each path once. A further request to
  // the same path would count below zero, which std::latch doesn't permit.
  std::latch hang_arrived(1), slow_arrived(1);
  auto hang = server_->NeverAnswer();
  server_->Handle("GET", "/hang", [&](const httplib::Request& req, httplib::Response& res) {
    // Signals before handing over, because the wrapped handler holds the request and would signal
    // too late.
    hang_arrived.count_down();
    hang(req, res);
  });
  auto slow = server_->SlowBody("x", 100, 10s);
  server_->Handle("GET", "/slow", [&](const httplib::Request& req, httplib::Response& res) {
    slow_arrived.count_down();
    slow(req, res);
  });

  struct Case {
    std::string name, url;
    std::function<void()> wait_until_busy;
  };
  const Case cases[] = {
      {"waiting for an answer", server_->Url("/hang"), [&] { hang_arrived.wait(); }},
      {"reading a stalled body", server_->Url("/slow"), [&] { slow_arrived.wait(); }},
      // Nothing to wait for: give the client time to load its trust store
      // (slow on a busy machine, and not interruptible) and reach the handshake.
      {"in the TLS handshake", (*silent)->Url("/x"), [] { std::this_thread::sleep_for(1500ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedContext ctx = WithCancel(Context::Background());
    // The call blocks, so it runs on its own thread while this one cancels. The context is copied
    // into the lambda, and the references stay valid because call.get() waits within the same
    // iteration.
    auto call = std::async(std::launch::async, [&, ctx = ctx.ctx()] { return Trusting().Get(ctx, c.url); });
    // Cancelling only after the request has arrived makes the transfer itself the thing
    // interrupted. Without the wait, the call could find its context already ended, which
    // EndedContextSendsNothing covers.
    c.wait_until_busy();
    auto cancelled_at = Clock::now();
    ctx.Cancel();
    auto r = call.get();
    // Far below the one-second pace of libcurl's progress callback.
    EXPECT_LT(Clock::now() - cancelled_at, 500ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), Canceled())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "get " + c.url + ": context canceled");
  }
}

TEST_F(HttpTest, EndedContextSendsNothing) {
  std::atomic<int> hits{0};
  server_->Handle("GET", "/x", Counted(hits, "x"));
  ScopedContext ctx = WithCancel(Context::Background());
  // Cancelled before the call starts, so the client must look at the context first and not only
  // while data is moving.
  ctx.Cancel();
  auto r = Trusting().Get(ctx.ctx(), server_->Url("/x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled()));
  EXPECT_EQ(hits, 0);
}

// One const Client is shared by eight threads without a lock, so Get must keep the state of a call
// outside the object. Each call asks for its own number, and an answer delivered to the wrong call
// would show as the wrong body.
TEST_F(HttpTest, OneClientServesConcurrentCalls) {
  server_->Handle("GET", "/x", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("n"), "text/plain");
  });
  const Client client = Trusting();
  std::vector<std::future<Result<Response>>> calls;
  for (int i = 0; i < 8; ++i) {
    // The number is copied because the loop changes i while the threads run. The client is only
    // referred to, as sharing it is the point.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return client.Get(Context::Background(), server_->Url("/x?n=" + std::to_string(i)));
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, std::to_string(i));
  }
}

// Records what a sink is given; refuses at Begin or at a Write when told.
class RecordingSink final : public BodySink {
 public:
  Error Begin(long status, const Headers& headers) override {
    // The status is appended and not overwritten, so a test can see a second Begin, such as one
    // for a redirect's answer.
    begun.push_back(status);
    type = headers.Get("Content-Type");
    return refuse_begin;
  }
  Error Write(std::string_view bytes) override {
    body.append(bytes);
    // The bytes are kept before the check, so body includes the block that was refused. With
    // fail_after = 1 the first block that isn't empty triggers it; at the default, the largest
    // size_t, no body gets that far.
    return body.size() >= fail_after ? refuse_write : Error();
  }
  std::vector<long> begun;
  std::string type;
  std::string body;
  Error refuse_begin;
  Error refuse_write;
  size_t fail_after = std::numeric_limits<size_t>::max();
};

TEST_F(HttpTest, BodySinkTakesTheFinalAnswersBody) {
  // 3 << 20 is 3,145,728 bytes, three times the default cap of 1,048,576.
  const std::string big(3 << 20, 'z');  // beyond the default memory cap
  server_->Handle("GET", "/big", Reply(200, "application/octet-stream", big));
  server_->Handle("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/big", 302);
    res.set_content("the redirect's own body", "text/html");
  });
  server_->Handle("GET", "/none", Reply(204, "text/plain", ""));
  Client client = Trusting();
  // The cap is set to exactly the body's size, so nothing is cut off and body_truncated must stay
  // false.
  client.max_body_bytes = big.size();
  client.redirect = [](int, const Url&, const Url&) { return Error(); };

  struct Case {
    std::string path;
    std::vector<long> begun;
    size_t size;
  };
  // The middle row expects a single 200: the 302 and its own body don't reach the sink. The last
  // row shows that Begin is called even for an answer without a body.
  const Case cases[] = {{"/big", {200}, big.size()}, {"/moved", {200}, big.size()}, {"/none", {204}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    auto r = client.Do(Context::Background(), Request{.url = server_->Url(c.path), .body_sink = &sink});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(sink.begun, c.begun);
    EXPECT_EQ(sink.body.size(), c.size);
    EXPECT_TRUE(sink.body == big.substr(0, c.size)) << "no redirect body in it";
    // With a sink, the bytes go there instead of into the response, which carries only the status,
    // headers and flag.
    EXPECT_EQ(r->body, "");
    EXPECT_FALSE(r->body_truncated);
  }

  // The cap holds for the sink too.
  Client small = client;
  // Reaching the cap is no error with a sink either: it gets the first 10 bytes and the call
  // succeeds with the flag set, so a caller writing to disk has to check body_truncated.
  small.max_body_bytes = 10;
  RecordingSink capped;
  auto r = small.Do(Context::Background(), Request{.url = server_->Url("/big"), .body_sink = &capped});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->body_truncated);
  EXPECT_EQ(capped.body, std::string(10, 'z'));

  // A refusal at Begin ends the call before any byte; one at a Write ends it there.
  RecordingSink refusing;
  refusing.refuse_begin = New("not this one");
  r = client.Do(Context::Background(), Request{.url = server_->Url("/big"), .body_sink = &refusing});
  ASSERT_FALSE(r);
  // The sink's error has to remain findable in what the client returns, so a caller can tell its
  // own refusal from a network failure.
  EXPECT_TRUE(Is(r.error(), refusing.refuse_begin)) << r.error().Text();
  // The type was recorded, so Begin had the headers when it refused. A sink can decide on them
  // before it takes any data.
  EXPECT_EQ(refusing.type, "application/octet-stream");
  EXPECT_EQ(refusing.body, "");

  RecordingSink full;
  full.refuse_write = New("disk full");
  // The first block of data already meets this limit, so the transfer must stop far short of the 3
  // MB. How large that block is depends on the transfer, hence the loose check on the size below.
  full.fail_after = 1;
  r = client.Do(Context::Background(), Request{.url = server_->Url("/big"), .body_sink = &full});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), full.refuse_write)) << r.error().Text();
  EXPECT_LT(full.body.size(), big.size());
}

}  // namespace
}  // namespace wl::base::http
