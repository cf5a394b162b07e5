// The demo stack's programs as the demo runs them: release_sign makes the key
// and signs a manifest into a folder, release_service serves that folder, and
// the launcher's clients read it over HTTPS trusting only the test CA. Then
// the trust of the build: the release client that the launcher makes by
// default reaches a service only through the CA the build embeds (the demo
// build's, which scripts/demo/keys.sh made), never one of another CA.
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/support/test_ca.h"
#include "system/process/process.h"
#include "base/text.h"
#include "launcher/headlessreleases/client.h"
#include "common/releasechangelog/releasechangelog.h"
#include "launcher/buildconfig/buildconfig.h"
#include "testing/releaseservice/payload.h"
#include "testing/releaseservice/service_process.h"
#include "testing/support/temp_dir.h"

namespace wl::releaseservice {
namespace {

system::ProcessResult RunTool(std::string program, std::vector<std::string> args) {
  auto r = system::RunProcess(base::Context::Background(), {.program = std::move(program), .args = std::move(args)});
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->error) << r->error.Text() << ": " << r->stderr_bytes;
  return *r;
}

// The release service over a folder while the object lives.
class Service : public ServiceProcess {
 public:
  Service(const std::string& site, const std::string& cert, const std::string& key)
      : ServiceProcess(RELEASE_SERVICE_PROGRAM, site, cert, key) {}
  // The origin, or what the program said when it has none.
  std::string Origin() {
    std::string origin = ServiceProcess::Origin();
    return origin.empty() ? Output() : origin;
  }
};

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

  Service service(site, (*ca)->cert_file(), (*ca)->key_file());
  const std::string origin = service.Origin();
  ASSERT_TRUE(base::HasPrefix(origin, "https://127.0.0.1:")) << origin;
  const base::Context& ctx = service.ctx();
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

// A folder publishing one stable release for amd64, signed with the private
// key in key_file as the run command signs it.
std::string PublishStable(const test::TempDir& dir, const std::string& key_file, const std::string& repository) {
  const std::string updates = dir.Join("site/api/headless/v1/updates");
  Payload p{.version = "1.0.1", .channel = "stable", .repository = repository,
            .images = {{.arch = "amd64", .digest = Digest('c')}}};
  dir.Write("payload.json", p.Json());
  EXPECT_FALSE(base::MakeDirs(updates));
  RunTool(RELEASE_SIGN_PROGRAM, {"sign", key_file, dir.Join("payload.json"), updates + "/stable.json"});
  return dir.Join("site");
}

std::string ReadText(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

// A stack of the demo's form, made anew by the run command's own script: for
// the normal build it is the demo service, whose CA that build never
// embeds; for the demo build it is a service of a CA other than the embedded
// one. Either way the launcher's default release client refuses it, and
// reaches it once it is given that CA.
TEST(ReleaseTrustTest, TheDefaultClientRefusesACaTheBuildDoesNotEmbed) {
  test::TempDir dir;
  RunTool("/bin/bash", {DEMO_KEYS_SCRIPT, dir.path()});
  const std::string key(base::TrimSpace(ReadText(dir.Join("release-key.pub"))));
  const std::string repo = std::string(headlessreleases::RegistryHost()) + "/wintrope/headless";
  const std::string site = PublishStable(dir, dir.Join("release-key.pem"), repo);
  Service service(site, dir.Join("service.pem"), dir.Join("service-key.pem"));
  const std::string origin = service.Origin();
  ASSERT_TRUE(base::HasPrefix(origin, "https://127.0.0.1:")) << origin;
  const std::string url = origin + "/api/headless/v1/updates";

  auto by_default = headlessreleases::New(url, repo, key);
  ASSERT_TRUE(by_default) << by_default.error().Text();
  auto refused = by_default->Resolve(service.ctx(), "stable", "amd64");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::HasPrefix(refused.error().Text(), "check Wintrope release: get " + url + "/stable.json: "))
      << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos) << refused.error().Text();

  auto trusting = headlessreleases::New(url, repo, key, base::http::Client{.ca_file = dir.Join("ca.pem")});
  ASSERT_TRUE(trusting) << trusting.error().Text();
  auto reached = trusting->Resolve(service.ctx(), "stable", "amd64");
  ASSERT_TRUE(reached) << reached.error().Text();
  EXPECT_EQ(*reached, (headlessreleases::Release{"1.0.1", "amd64", repo + "@" + Digest('c')}));
}

#ifdef WL_DEMO_STACK_DIR
// The demo build against the stack it was configured from: the embedded CA
// is that stack's, and the default release client, with the build's key and
// repository, resolves a release its service publishes. Without the
// embedded anchor (the system's store alone) the same service is refused.
TEST(ReleaseTrustTest, TheDemoBuildReachesItsStackThroughTheEmbeddedCa) {
  const std::string stack = WL_DEMO_STACK_DIR;
  ASSERT_EQ(ReadText(stack + "/ca.pem"), buildconfig::kExtraTrustAnchors)
      << "the build embeds another CA than its stack's: build it again";
  ASSERT_EQ(base::TrimSpace(ReadText(stack + "/release-key.pub")), buildconfig::kHeadlessReleasePublicKey);
  test::TempDir dir;
  const std::string repo(buildconfig::kImageRepository);
  const std::string site = PublishStable(dir, stack + "/release-key.pem", repo);
  Service service(site, stack + "/service.pem", stack + "/service-key.pem");
  const std::string origin = service.Origin();
  ASSERT_TRUE(base::HasPrefix(origin, "https://127.0.0.1:")) << origin;
  const std::string url = origin + "/api/headless/v1/updates";

  auto by_default = headlessreleases::New(url, repo, std::string(buildconfig::kHeadlessReleasePublicKey));
  ASSERT_TRUE(by_default) << by_default.error().Text();
  auto reached = by_default->Resolve(service.ctx(), "stable", "amd64");
  ASSERT_TRUE(reached) << reached.error().Text();
  EXPECT_EQ(*reached, (headlessreleases::Release{"1.0.1", "amd64", repo + "@" + Digest('c')}));

  auto system_only = base::http::Client{}.Get(service.ctx(), url + "/stable.json");
  ASSERT_FALSE(system_only);
  EXPECT_NE(system_only.error().Text().find("certificate"), std::string::npos) << system_only.error().Text();
}
#endif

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
