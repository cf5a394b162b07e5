// The demo stack's programs as the demo runs them: release_sign makes the key
// and signs a manifest into a folder, release_service serves that folder, and
// the launcher's clients read it over HTTPS trusting only the test CA.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "testing/support/test_ca.h"
#include "system/process/process.h"
#include "base/text.h"
#include "launcher/headlessreleases/client.h"
#include "common/releasechangelog/releasechangelog.h"
#include "testing/releaseservice/payload.h"

namespace wl::releaseservice {
namespace {

// Collects a program's output as it arrives, for a test that waits for a line.
class OutputWatch : public base::Writer {
 public:
  base::WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> g(mu_);
    text_.append(bytes);
    cv_.notify_all();
    return {bytes.size(), base::Error()};
  }
  void End() {
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // The text after prefix up to the line's end, once it has come.
  std::string WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t at = text_.find(prefix);
      size_t end = at == std::string::npos ? at : text_.find('\n', at);
      if (end != std::string::npos) found = text_.substr(at + prefix.size(), end - at - prefix.size());
      return !found.empty() || ended_;
    });
    return found;
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

system::ProcessResult RunTool(std::string program, std::vector<std::string> args) {
  auto r = system::RunProcess(base::Context::Background(), {.program = std::move(program), .args = std::move(args)});
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->error) << r->error.Text() << ": " << r->stderr_bytes;
  return *r;
}

TEST(ReleaseServiceTest, ServesASignedFolderToTheClients) {
  auto ca = test::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Text();
  const std::string dir = (*ca)->dir();
  const std::string site = dir + "/site";
  const std::string updates = site + "/api/headless/v1/updates";
  const std::string repo = std::string(headlessreleases::RegistryHost()) + "/wintrope/headless";

  std::string public_key(base::TrimSpace(RunTool(RELEASE_SIGN_PROGRAM, {"keygen", dir + "/key.pem"}).stdout_bytes));
  ASSERT_EQ(public_key.size(), 44u);
  EXPECT_EQ(base::TrimSpace(RunTool(RELEASE_SIGN_PROGRAM, {"pubkey", dir + "/key.pem"}).stdout_bytes), public_key);
  Payload p{.version = "1.4.0", .channel = "stable", .repository = repo,
            .images = {{.arch = "amd64", .digest = Digest('a')}, {.arch = "arm64", .digest = Digest('b')}}};
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/payload.json", p.Json()));
  ASSERT_FALSE(base::MakeDirs(updates));
  RunTool(RELEASE_SIGN_PROGRAM, {"sign", dir + "/key.pem", dir + "/payload.json", updates + "/stable.json"});
  ASSERT_FALSE(base::MakeDirs(site + "/api/headless/v1/changelog"));
  ASSERT_FALSE(base::WriteFileAtomic(site + "/api/headless/v1/changelog/1.4.0.md", "## 1.4.0\n"));

  OutputWatch out;
  base::ScopedContext serving = base::WithCancel(base::Context::Background());
  const base::Context& ctx = serving.ctx();
  system::ProcessResult served;
  std::thread service([&] {
    auto r = system::RunProcess(ctx, {.program = RELEASE_SERVICE_PROGRAM,
                                    .args = {"--dir", site, "--cert", (*ca)->cert_file(), "--key", (*ca)->key_file()},
                                    .progress = &out});
    if (r) served = *r;
    out.End();
  });
  // The service runs until its context ends; the thread is joined after that.
  struct Stop {
    base::ScopedContext& serving;
    std::thread& t;
    ~Stop() {
      serving.Cancel();
      t.join();
    }
  } stopper{serving, service};

  std::string origin = out.WaitFor("release service: listening on ");
  ASSERT_TRUE(base::HasPrefix(origin, "https://127.0.0.1:")) << out.Text();
  base::http::Client http{.ca_file = (*ca)->ca_file()};

  auto client = headlessreleases::New(origin + "/api/headless/v1/updates", repo, public_key, http);
  ASSERT_TRUE(client) << client.error().Text();
  auto release = client->Resolve(ctx, "stable", "arm64");
  ASSERT_TRUE(release) << release.error().Text();
  EXPECT_EQ(*release, (headlessreleases::Release{"1.4.0", "arm64", repo + "@" + Digest('b')}));
  release = client->Resolve(ctx, "beta", "arm64");
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().Text(), "Wintrope release information is unavailable (HTTP 404)");

  auto notes = releasechangelog::Read(ctx, origin + "/api/headless/v1/updates", "1.4.0", http);
  ASSERT_TRUE(notes) << notes.error().Text();
  EXPECT_EQ(*notes, "## 1.4.0\n");
  notes = releasechangelog::Read(ctx, origin + "/api/headless/v1/updates", "1.5.0", http);
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().Text(), "changelog unavailable (HTTP 404)");

  // Nothing outside the folder is served, however the path is spelled.
  for (const std::string path : {"/%2e%2e/key.pem", "/api/headless/v1/%2E%2E/%2E%2E/%2E%2E/%2E%2E/key.pem",
                                 "/..%2fkey.pem", "/api/headless/v1/updates/"}) {
    auto answer = http.Get(ctx, origin + path);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, 404) << path;
  }
}

TEST(ReleaseServiceTest, RefusesBadOptions) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--dir", "/tmp"}, {"--dir", "/tmp", "--cert", "c", "--key", "k", "--port", "x"}, {"--verbose"}}) {
    auto r = system::RunProcess(base::Context::Background(), {.program = RELEASE_SERVICE_PROGRAM, .args = args});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 2) << r->stderr_bytes;
  }
  auto r = system::RunProcess(base::Context::Background(),
                            {.program = RELEASE_SERVICE_PROGRAM,
                             .args = {"--dir", "/tmp", "--cert", "/nonexistent.pem", "--key", "/nonexistent.pem"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->stderr_bytes.find("certificate or key not accepted"), std::string::npos) << r->stderr_bytes;
}

}  // namespace
}  // namespace wl::releaseservice
