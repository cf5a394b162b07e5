/*
 * Checks the address, redirect, signature and argument rules on plain values, then runs whole
 * downloads against a loopback HTTPS server. The download tests build a client with
 * InstallerClient and pass the same address and the same small limit on to
 * DownloadDockerInstaller, so the redirect host, the client's room and the length checks agree.
 * The body lands in a StringWriter, whose content shows whether a failure came before the first
 * byte or after it.
 */
#include "launcher/windowssetup/installer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/https_fixture.h"

namespace wl::windowssetup {
namespace {

// Keeps the body in memory. With fail set it takes no bytes and answers "disk full", the reason
// that must come back inside the download's error.
class StringWriter final : public base::Writer {
 public:
  base::WriteResult Write(std::string_view bytes) override {
    if (fail) return {0, base::New("disk full")};
    data.append(bytes);
    return {bytes.size(), {}};
  }
  std::string data;
  bool fail = false;
};

TEST(DockerInstallerURL, TheVendorsInstallerForThisProcessor) {
  EXPECT_EQ(DockerInstallerURL("amd64"), base::Result<std::string>(
                                             "https://desktop.docker.com/win/main/amd64/Docker%20Desktop%20Installer.exe"));
  EXPECT_EQ(DockerInstallerURL("arm64"), base::Result<std::string>(
                                             "https://desktop.docker.com/win/main/arm64/Docker%20Desktop%20Installer.exe"));
  // The match is exact: "AMD64" is refused just like an unknown word or an empty one.
  for (std::string_view other : {"386", "arm", "", "AMD64"}) {
    auto url = DockerInstallerURL(other);
    ASSERT_FALSE(url) << other;
    EXPECT_EQ(url.error().Text(), "Docker installation is not supported on this processor");
  }
}

TEST(InstallerRedirects, OnlySecureHopsOnTheSameServer) {
  auto policy = InstallerRedirects("desktop.docker.com");
  auto url = [](std::string_view s) { return base::http::Url::Parse(s).value(); };
  const base::http::Url from = url("https://desktop.docker.com/win/main/amd64/Docker%20Desktop%20Installer.exe");
  struct Case {
    int requests;
    std::string next;
    bool followed;
  };
  // The request count is tried on both sides of its limit: 9 is followed, 10 is not.
  // "desktop.docker.com.example.net" starts with the right name and the "evil.example" address
  // carries it in its path, so a comparison by prefix or substring would let them through. The
  // upper-case host must still match.
  const std::vector<Case> cases = {
      {1, "https://desktop.docker.com/win/main/amd64/206054/Docker%20Desktop%20Installer.exe", true},
      {1, "https://DESKTOP.docker.com/x.exe", true},
      {1, "https://desktop.docker.com:8443/x.exe", true},  // the host name counts, not the port
      {9, "https://desktop.docker.com/x.exe", true},
      {10, "https://desktop.docker.com/x.exe", false},
      {1, "http://desktop.docker.com/x.exe", false},
      {1, "https://desktop.docker.com.example.net/x.exe", false},
      {1, "https://docker.com/x.exe", false},
      {1, "https://evil.example/desktop.docker.com/x.exe", false},
  };
  for (const Case& c : cases) {
    // An empty error means that the redirect is followed, hence the negation below.
    base::Error e = policy(c.requests, from, url(c.next));
    EXPECT_EQ(!e, c.followed) << c.requests << " " << c.next;
    if (e) {
      EXPECT_EQ(e.Text(), "Docker download redirected outside its official download server");
    }
  }
}

TEST(TrustedDockerSignature, ValidAndByDocker) {
  struct Case {
    std::string output;
    bool trusted;
  };
  // Status and publisher are compared letter for letter, so "valid" and "docker inc" fail, while
  // the JSON keys may be in any case. The "(fake)" row needs the delimiter j because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {R"({"status":"Valid","publisher":"Docker Inc"})", true},
      {R"({"status":"Valid","publisher":"Docker Inc."})", true},
      {R"({"Status":"Valid","Publisher":"Docker Inc"})", true},
      {R"({"status":"HashMismatch","publisher":"Docker Inc"})", false},
      {R"({"status":"NotSigned","publisher":""})", false},
      {R"({"status":"UnknownError","publisher":"Docker Inc"})", false},
      {R"({"status":"Valid","publisher":"Docker, Inc."})", false},
      {R"({"status":"Valid","publisher":"docker inc"})", false},
      {R"j({"status":"Valid","publisher":"Docker Inc. (fake)"})j", false},
      {R"({"status":"Valid","publisher":""})", false},
      {R"({"status":"valid","publisher":"Docker Inc"})", false},
  };
  for (const Case& c : cases) {
    // Untrusted answers must decode too: a bad signature is a verdict, and only unreadable output
    // is an error.
    auto signature = ReadSignature(c.output);
    ASSERT_TRUE(signature) << c.output;
    EXPECT_EQ(TrustedDockerSignature(*signature), c.trusted) << c.output;
  }
  EXPECT_EQ(UntrustedDownload().Text(), "the Docker download could not be verified; download it again");
  EXPECT_FALSE(ReadSignature("Get-AuthenticodeSignature : Der Pfad wurde nicht gefunden."));
  // A status given as a number is refused, not converted to text.
  EXPECT_FALSE(ReadSignature(R"({"status":1,"publisher":"Docker Inc"})"));
}

TEST(DockerInstallerArguments, AQuietInstallForTheUser) {
  EXPECT_EQ(DockerInstallerArguments(), (std::vector<std::string>{"install", "--user", "--quiet", "--backend=wsl-2"}));
}

// The download's rules against a loopback server, with a small size limit
// standing for the 2 GiB one.
class DownloadDockerInstallerTest : public test::HttpsFixture {
 protected:
  // Small enough that bodies of 16, 17 and 20 bytes can probe the limit from both sides.
  static constexpr uint64_t kMax = 16;

  // The host becomes part of the address, and InstallerClient takes the host that redirects must
  // keep from that address.
  base::Error Download(const std::string& path, StringWriter& out, std::string host = "127.0.0.1") {
    std::string address = server_->Url(path, host);
    auto client = InstallerClient(TrustingClient(), address, kMax);
    EXPECT_TRUE(client);
    return DownloadDockerInstaller(base::Context::Background(), *client, address, out, kMax);
  }
};

TEST_F(DownloadDockerInstallerTest, KeepsTheInstallerWhole) {
  // The path is registered with plain spaces, though the redirect below asks for it with %20,
  // because the server matches the decoded path.
  server_->Handle("GET", "/win/main/amd64/Docker Desktop Installer.exe",
                  test::Reply(200, "application/octet-stream", "MZ installer"));
  // Docker's server redirects to the current build, on the same server.
  server_->RedirectChain(9, "/win/main/amd64/Docker%20Desktop%20Installer.exe");
  StringWriter out;
  EXPECT_FALSE(Download("/hop/9", out));
  EXPECT_EQ(out.data, "MZ installer");

  StringWriter exact;
  // A body of exactly the limit, 16 of 16 bytes, is still accepted.
  server_->Handle("GET", "/exact", test::Reply(200, "application/octet-stream", std::string(kMax, 'x')));
  EXPECT_FALSE(Download("/exact", exact));
  EXPECT_EQ(exact.data.size(), kMax);
}

TEST_F(DownloadDockerInstallerTest, EachBrokenRuleHasItsText) {
  const std::string kRedirected = "Docker download redirected outside its official download server";
  server_->Handle("GET", "/ok", test::Reply(200, "application/octet-stream", "MZ"));
  server_->Handle("GET", "/to-http", test::Redirect("http://127.0.0.1:" + std::to_string(server_->port()) + "/ok"));
  // "localhost" reaches the same server, so only the differing host name can cause the refusal.
  server_->Handle("GET", "/to-other-host", test::Redirect(server_->Url("/ok", "localhost")));
  // One redirect more than the chain that passes: the last is judged after 10 requests and
  // refused.
  server_->RedirectChain(10, "/ok");
  server_->Handle("GET", "/missing", test::Reply(404, "text/plain", "no"));
  server_->Handle("GET", "/busy", test::Reply(503, "text/plain", "later"));
  // The reply announces its 17 bytes, so it is refused on the length alone and nothing is written.
  server_->Handle("GET", "/large", test::Reply(200, "application/octet-stream", std::string(kMax + 1, 'x')));
  // A chunked reply announces no length, so only counting the arriving bytes can catch it. Of the
  // 20 bytes sent, 17 are written: the limit and the one byte that proves the body too long.
  server_->Handle("GET", "/large-chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      std::string chunk(kMax + 4, 'x');
      sink.write(chunk.data(), chunk.size());
      sink.done();
      return true;
    });
  });
  server_->Handle("GET", "/empty", test::Reply(200, "application/octet-stream", ""));
  // Announces 12 bytes and sends 4. The provider is then called again at offset 4 and returns
  // false, which breaks the body off.
  server_->Handle("GET", "/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(12, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection drops after 4 of 12 bytes
      sink.write("MZ..", 4);
      return true;
    });
  });

  struct Case {
    std::string path;
    std::string host;
    std::string prefix;  // of the error's text
    std::string suffix;
    std::string written;  // what reached the file
  };
  // Rows that leave out the last field expect that nothing was written. The redirect rows pin only
  // the start and end of the text, as the words between come from the HTTP client.
  const std::vector<Case> cases = {
      {"/to-http", "127.0.0.1", "download Docker: ", kRedirected},
      {"/to-other-host", "127.0.0.1", "download Docker: ", kRedirected},
      {"/hop/10", "127.0.0.1", "download Docker: ", kRedirected},
      {"/missing", "127.0.0.1", "Docker download returned 404 Not Found; check your connection and try again", ""},
      {"/busy", "127.0.0.1", "Docker download returned 503 Service Unavailable; check your connection and try again",
       ""},
      {"/large", "127.0.0.1", "Docker download is larger than expected", ""},
      {"/large-chunked", "127.0.0.1", "Docker download has an unexpected size", "", std::string(kMax + 1, 'x')},
      {"/empty", "127.0.0.1", "Docker download has an unexpected size", ""},
      {"/cut", "127.0.0.1", "Docker download was interrupted: ", "", "MZ.."},
  };
  for (const Case& c : cases) {
    StringWriter out;
    base::Error e = Download(c.path, out, c.host);
    ASSERT_TRUE(e) << c.path;
    EXPECT_TRUE(e.Text().starts_with(c.prefix)) << c.path << ": " << e.Text();
    EXPECT_TRUE(e.Text().ends_with(c.suffix)) << c.path << ": " << e.Text();
    // A prefix ending in ": " is followed by a reason that is not fixed here; without one, the
    // whole text must match.
    if (c.suffix.empty() && !c.prefix.ends_with(": ")) {
      EXPECT_EQ(e.Text(), c.prefix);
    }
    EXPECT_EQ(out.data, c.written) << c.path;
  }

  StringWriter full;
  // The server's reply is good this time, so the error can only come from the writer.
  full.fail = true;
  EXPECT_EQ(Download("/ok", full).Text(), "Docker download was interrupted: disk full");

  // No answer at all: nothing listens on the port any more.
  std::string address = server_->Url("/ok");
  // The address is taken before the reset because it needs the server's port. The call is then
  // written out in full, since Download would use server_ again.
  server_.reset();
  StringWriter none;
  auto client = InstallerClient(TrustingClient(), address, kMax);
  ASSERT_TRUE(client);
  base::Error refused = DownloadDockerInstaller(base::Context::Background(), *client, address, none, kMax);
  EXPECT_TRUE(refused.Text().starts_with("download Docker: ")) << refused.Text();
}

}  // namespace
}  // namespace wl::windowssetup
