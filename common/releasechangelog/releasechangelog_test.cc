// Read against a real HTTPS release service on loopback, trusted through the
// per-run test CA.
#include "common/releasechangelog/releasechangelog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "testing/support/https_fixture.h"
#include "testing/support/server.h"

namespace wl::releasechangelog {
namespace {

const char* kNotes = "## 1.2.0\n\n- Faster start\n";
const char* kRedirectRefused = "changelog redirect left configured origin";

// Runs Read against the fixture's server with a client that accepts its certificate. Serve sets
// the answer and records the last request, so a test can check both what came back and what was
// asked.
class ReadTest : public test::HttpsFixture {
 protected:
  // Serves notes at path and counts the requests that reach it.
  void Serve(const std::string& path, int status, const std::string& type, const std::string& body) {
    // Captures status, type and body by value: the handler runs after Serve has returned, when its
    // reference parameters may be gone.
    server_->Handle("GET", path, [=, this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      last_accept_ = req.get_header_value("Accept");
      last_target_ = req.target;
      res.status = status;
      res.set_content(body, type);
    });
  }

  base::Result<std::string> ReadFrom(const std::string& release_path, const std::string& version) {
    return Read(base::Context::Background(), server_->Url(release_path), version, TrustingClient());
  }

  // Atomic because handlers run on the server's threads while the test reads the count.
  std::atomic<int> requests_ = 0;
  std::string last_accept_, last_target_;
};

TEST_F(ReadTest, AsksTheNotesBesideTheManifests) {
  struct Case {
    std::string release_path, version, notes_path;
  };
  // The cut is at the first "/updates" and need not fall on a segment's end:
  // "/a/updates/b/updates" keeps "/a", and "/updates-and-more" keeps nothing, so its notes are at
  // "/changelog/1.0.0". A channel segment, query or fragment after the cut is dropped.
  const std::vector<Case> cases = {
      {"/api/headless/v1/updates", "1.2.0", "/api/headless/v1/changelog/1.2.0"},
      {"/api/launcher/v1/updates/stable", "1.3.0-beta.2+build.7", "/api/launcher/v1/changelog/1.3.0-beta.2+build.7"},
      {"/api/headless/v1/updates?channel=beta&x=1", "2.0.0", "/api/headless/v1/changelog/2.0.0"},
      {"/api/headless/v1/updates#stable", "2.0.1", "/api/headless/v1/changelog/2.0.1"},
      {"/a/updates/b/updates", "1.0.0", "/a/changelog/1.0.0"},
      {"/updates-and-more", "1.0.0", "/changelog/1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release_path);
    Serve(c.notes_path, 200, "text/markdown", kNotes);
    auto notes = ReadFrom(c.release_path, c.version);
    ASSERT_TRUE(notes) << notes.error().Text();
    EXPECT_EQ(*notes, kNotes);
    EXPECT_EQ(last_accept_, "text/markdown");
    EXPECT_EQ(last_target_, c.notes_path);  // no query, no fragment
  }
}

TEST_F(ReadTest, RefusesAnOriginOrVersionWithoutAsking) {
  // The valid notes route is served so that a request for it would raise requests_; without a
  // handler it would go uncounted.
  Serve("/api/headless/v1/changelog/1.2.0", 200, "text/markdown", kNotes);
  std::string port = std::to_string(server_->port());
  struct Case {
    std::string url, version, error;
  };
  // The first seven have a good version and a bad origin: scheme, user name with and without
  // password, path, a missing host twice, and "Updates", since the search minds letter case. The
  // rest keep a good address and vary the version alone.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/api/headless/v1/updates", "1.2.0", "invalid changelog origin"},
      {"https://user@127.0.0.1:" + port + "/api/headless/v1/updates", "1.2.0", "invalid changelog origin"},
      {"https://user:pw@127.0.0.1:" + port + "/api/headless/v1/updates", "1.2.0", "invalid changelog origin"},
      {"https://127.0.0.1:" + port + "/api/headless/v1/releases", "1.2.0", "invalid changelog origin"},
      {"https:///api/headless/v1/updates", "1.2.0", "invalid changelog origin"},
      {"https:/api/headless/v1/updates", "1.2.0", "invalid changelog origin"},
      {"https://127.0.0.1:" + port + "/api/headless/v1/Updates", "1.2.0", "invalid changelog origin"},
      {"https://127.0.0.1:" + port + "/api/headless/v1/updates", "", "invalid changelog version \"\""},
      {"https://127.0.0.1:" + port + "/api/headless/v1/updates", "..", "invalid changelog version \"..\""},
      {"https://127.0.0.1:" + port + "/api/headless/v1/updates", ".", "invalid changelog version \".\""},
      {"https://127.0.0.1:" + port + "/api/headless/v1/updates", "1.2.0/../../../x",
       "invalid changelog version \"1.2.0/../../../x\""},
      {"https://127.0.0.1:" + port + "/api/headless/v1/updates", "%2e%2e", "invalid changelog version \"%2e%2e\""},
      {"https://127.0.0.1:" + port + "/api/headless/v1/updates", "1.2.0?raw=1",
       "invalid changelog version \"1.2.0?raw=1\""},
      {"https://127.0.0.1:" + port + "/api/headless/v1/updates", "1.2.0 beta",
       "invalid changelog version \"1.2.0 beta\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.version);
    auto notes = Read(base::Context::Background(), c.url, c.version, TrustingClient());
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error().Text(), c.error);
  }
  EXPECT_EQ(requests_, 0);

  // Not an address at all: the parser's error as it is.
  auto notes = Read(base::Context::Background(), "no address at all", "1.2.0", TrustingClient());
  // Parsing comes before the origin checks, so the text is not "invalid changelog origin".
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().Text(), "invalid address: bad scheme");
}

TEST_F(ReadTest, AcceptsOnlyMarkdownOfStatus200) {
  const std::string path = "/api/headless/v1/changelog/1.2.0";
  struct Case {
    int status;
    std::string type, error;
  };
  // Status and type must both fit. 204 fails although it is a success status, and a wrong type
  // under 200 still reports "HTTP 200", since the message carries the status alone. An empty error
  // marks a case that must succeed.
  const std::vector<Case> cases = {
      {200, "text/markdown", ""},
      {200, "text/markdown; charset=utf-8", ""},
      {200, "text/plain", "changelog unavailable (HTTP 200)"},
      {200, "text/markdow", "changelog unavailable (HTTP 200)"},
      {200, "TEXT/MARKDOWN", "changelog unavailable (HTTP 200)"},
      {200, "", "changelog unavailable (HTTP 200)"},
      {404, "text/markdown", "changelog unavailable (HTTP 404)"},
      {404, "text/plain", "changelog unavailable (HTTP 404)"},
      {500, "text/markdown", "changelog unavailable (HTTP 500)"},
      {204, "text/markdown", "changelog unavailable (HTTP 204)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.type);
    // Registers the same path anew in each round, so the test depends on the latest handler being
    // the one that answers.
    Serve(path, c.status, c.type, kNotes);
    auto notes = ReadFrom("/api/headless/v1/updates", "1.2.0");
    if (c.error.empty()) {
      ASSERT_TRUE(notes) << notes.error().Text();
      EXPECT_EQ(*notes, kNotes);
    } else {
      ASSERT_FALSE(notes);
      EXPECT_EQ(notes.error().Text(), c.error);
    }
  }
}

TEST_F(ReadTest, ReadsAtMostOneMebibyte) {
  const std::string path = "/api/headless/v1/changelog/1.2.0";
  // 1 << 20 is 1048576 bytes, the cap itself, which must still pass.
  std::string exact(1 << 20, '#');
  Serve(path, 200, "text/markdown", exact);
  auto notes = ReadFrom("/api/headless/v1/updates", "1.2.0");
  ASSERT_TRUE(notes) << notes.error().Text();
  EXPECT_EQ(notes->size(), 1048576u);

  // One byte more, 1048577, has to fail rather than return the first mebibyte as if it were the
  // whole notes.
  Serve(path, 200, "text/markdown", exact + "#");
  notes = ReadFrom("/api/headless/v1/updates", "1.2.0");
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().Text(), "changelog too large");
}

TEST_F(ReadTest, FollowsRedirectsOnlyWithinTheOrigin) {
  auto plain = test::Server::StartHttp();
  ASSERT_TRUE(plain);
  const std::string target = "/notes/1.2.0.md";
  Serve(target, 200, "text/markdown", kNotes);
  // The plain server has good notes at the same path, so a redirect wrongly followed would succeed
  // and fail the test.
  plain->get()->Handle("GET", target, test::Reply(200, "text/markdown", kNotes));
  server_->RedirectChain(5, target);
  std::string port = std::to_string(server_->port());
  struct Case {
    std::string name, location;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"the same host over https", server_->Url(target), true},
      {"a relative path", target, true},
      {"four redirects in a row", "/hop/3", true},
      {"a fifth redirect", "/hop/4", false},
      {"another host", server_->Url(target, "localhost"), false},
      {"plain http", plain->get()->Url(target), false},
      {"plain http on the same port", "http://127.0.0.1:" + port + target, false},
      {"user information", "https://user@127.0.0.1:" + port + target, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The notes address itself answers with the redirect, so each location is judged at the first
    // hop.
    server_->Handle("GET", "/api/headless/v1/changelog/1.2.0", test::Redirect(c.location, 302));
    auto notes = ReadFrom("/api/headless/v1/updates", "1.2.0");
    if (c.followed) {
      ASSERT_TRUE(notes) << notes.error().Text();
      EXPECT_EQ(*notes, kNotes);
    } else {
      ASSERT_FALSE(notes);
      // Wrapped by the client in its usual request error.
      EXPECT_TRUE(notes.error().Text().starts_with("get https://127.0.0.1:" + port + "/")) << notes.error().Text();
      EXPECT_TRUE(notes.error().Text().ends_with(kRedirectRefused)) << notes.error().Text();
    }
  }
}

TEST_F(ReadTest, EndsASilentServerAfterFiveSeconds) {
  server_->Handle("GET", "/api/headless/v1/changelog/1.2.0", server_->NeverAnswer());
  // The given client's own limit is longer; the call's 5 seconds still hold.
  base::http::Client http = TrustingClient();
  // 60 seconds is far above the 15 allowed below, so a pass shows that Read's own limit ended the
  // call.
  http.timeout = std::chrono::seconds(60);
  auto start = std::chrono::steady_clock::now();
  auto notes = Read(base::Context::Background(), server_->Url("/api/headless/v1/updates"), "1.2.0", http);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(notes);
  EXPECT_TRUE(base::Is(notes.error(), base::DeadlineExceeded())) << notes.error().Text();
  // A little under 5 seconds leaves room for timer differences, and the upper bound for a slow
  // machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(15));

  // A shorter limit of the given client, or the caller's, ends it sooner.
  http.timeout = std::chrono::milliseconds(200);
  notes = Read(base::Context::Background(), server_->Url("/api/headless/v1/updates"), "1.2.0", http);
  ASSERT_FALSE(notes);
  EXPECT_TRUE(base::Is(notes.error(), base::DeadlineExceeded())) << notes.error().Text();
  // Cancelled before the call, so the limited context that Read derives is already done and the
  // error is Canceled, not a deadline.
  base::ScopedContext cancelled = base::WithCancel(base::Context::Background());
  cancelled.Cancel();
  notes = Read(cancelled.ctx(), server_->Url("/api/headless/v1/updates"), "1.2.0", TrustingClient());
  ASSERT_FALSE(notes);
  EXPECT_TRUE(base::Is(notes.error(), base::Canceled())) << notes.error().Text();
}

// No client is given, so Read makes its own, which does not know the per-run CA.
TEST_F(ReadTest, TheOwnClientTrustsTheSystemStoreAlone) {
  Serve("/api/headless/v1/changelog/1.2.0", 200, "text/markdown", kNotes);
  auto notes = Read(base::Context::Background(), server_->Url("/api/headless/v1/updates"), "1.2.0");
  ASSERT_FALSE(notes);
  // The TLS handshake fails before a request is sent, so the handler does not run.
  EXPECT_EQ(requests_, 0);
}

}  // namespace
}  // namespace wl::releasechangelog
