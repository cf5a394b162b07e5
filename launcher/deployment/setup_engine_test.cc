// The guided setup's last step against the real Docker engine of the test
// bed, its registry and a signed release service on loopback HTTPS: on a
// Windows computer whose Docker is ready and that holds no Wintrope yet,
// "begin" downloads the default channel's release, applies it and answers
// with the browser address. Windows itself is scripted (strict): the
// completion asks it only for the two sign-in entries.
//
// Holds the engine lock: it uses the managed container's fixed name, volume
// and port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/engine_testutil.h"
#include "launcher/deployment/readiness.h"
#include "launcher/deployment/setup_testutil.h"
#include "launcher/deployment/testutil.h"
#include "testing/releaseservice/payload.h"
#include "testing/releaseservice/signer.h"
#include "testing/support/https_fixture.h"

namespace wl::deployment {
namespace {

using namespace testutil;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;

const std::string kRepository = "127.0.0.1:5000/wintrope/headless";
const std::string kManifests = "/api/headless/v1/updates";

class SetupEngine : public test::HttpsFixture, protected EngineBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartEngineBed());
    // The container is told it runs for a Windows launcher.
    host_->identity = {1, "windows", "4c4c4544-0039-5710-8052-b4c04f384e32"};
    base::Result<releaseservice::SigningKey> key = releaseservice::SigningKey::Generate();
    ASSERT_TRUE(key) << key.error().Text();
    d_ = OpenOnEngine(dir_, [&](Options& o) {
      o.headless_releases = {
          .url = server_->Url(kManifests), .repository = kRepository, .public_key = key->PublicKeyBase64()};
      o.release_http = TrustingClient();
      o.host_user.platform = "windows";
      o.windows_setup = windows_;
    });
    ASSERT_TRUE(d_);
    ASSERT_NO_FATAL_FAILURE(ConnectEngineBed(*d_));
    // The stand-in is what the default channel publishes; the setup pulls it
    // by its digest, for real. The image without a health check shares its
    // layer, so only the manifest and configuration travel.
    const std::string reference = standin_["WL_STANDIN_REF"];
    const std::string sibling = standin_["WL_STANDIN_NOHEALTH_REF"];
    if (!client_->Image(Bg(), sibling)) {
      base::Result<std::string> pulled = client_->Run(Bg(), {"image", "pull", "--platform", "linux/amd64", sibling});
      ASSERT_TRUE(pulled) << pulled.error().Text();
    }
    (void)client_->Run(Bg(), {"image", "rm", standin_["WL_STANDIN_ID"]});
    ASSERT_FALSE(client_->Image(Bg(), standin_["WL_STANDIN_ID"])) << "the stand-in image is still there";
    releaseservice::Payload p{.version = "0.3.0",
                              .channel = "stable",
                              .repository = kRepository,
                              .images = {{.arch = "amd64", .digest = reference.substr(reference.find('@') + 1)}}};
    base::Result<std::string> manifest = key->Envelope(p.Json());
    ASSERT_TRUE(manifest) << manifest.error().Text();
    server_->Handle("GET", kManifests + "/stable.json", test::Reply(200, "application/json", *manifest));
  }
  void TearDown() override { StopEngineBed(); }

  std::optional<SetupRecord> StoredSetup() {
    base::Result<Record> r = ReadRecord(d_->records().path());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->setup : std::nullopt;
  }

  TempDir dir_;
  std::shared_ptr<StrictMock<MockSetupHost>> windows_ = std::make_shared<StrictMock<MockSetupHost>>();
  std::unique_ptr<Deployment> d_;
};

TEST_F(SetupEngine, DockerReadyAndNothingInstalled) {
  {
    InSequence order;
    EXPECT_CALL(*windows_, SetStartOnLogin(true)).WillOnce(Return(base::Error()));
    EXPECT_CALL(*windows_, SetResume(false)).WillOnce(Return(base::Error()));
  }
  LogCapture log;
  base::Result<std::string> opened = d_->Setup(Bg(), {.action = "begin", .start_on_login = true});
  ASSERT_TRUE(opened) << opened.error().Text();
  ::testing::Mock::VerifyAndClearExpectations(windows_.get());
  EXPECT_EQ(*opened, "http://127.0.0.1:8787");
  EXPECT_EQ(ProbeBrowser(Bg(), *opened).value_or(""), "200 OK");

  const Record done = d_->records().CurrentRecord();
  EXPECT_EQ(done.setup, (SetupRecord{.phase = "complete", .start_on_login = true}));
  ASSERT_TRUE(done.installed);
  EXPECT_EQ(done.installed->channel, "latest");
  EXPECT_EQ(done.installed->image_id, standin_["WL_STANDIN_ID"]);
  EXPECT_EQ(done.installed->release,
            (headlessreleases::Release{"0.3.0", "amd64", standin_["WL_STANDIN_REF"]}));
  EXPECT_FALSE(done.prepared) << "the downloaded release is the one running";
  EXPECT_EQ(ReadRecord(d_->records().path()).value_or(Record()), done);
  EXPECT_FALSE(d_->failures().LastFailure());
  EXPECT_EQ(d_->busy(), "");
  const std::vector<std::string> lines = log.Lines();
  for (const char* busy : {"launcher: Checking setup…", "launcher: Checking Docker…",
                           "launcher: Verifying Wintrope release…", "launcher: Downloading Wintrope…",
                           "launcher: Setting up Wintrope…", "launcher: Starting Wintrope…"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), busy), lines.end()) << busy;
  }
  base::Result<std::optional<docker::Container>> running = client_->Inspect(Bg(), kName);
  ASSERT_TRUE(running && *running && (*running)->state.running);
  const std::string id = (*running)->id;

  // "begin" again while Wintrope runs: nothing is asked of Windows, nothing
  // changes.
  base::Result<std::string> again = d_->Setup(Bg(), {.action = "begin", .start_on_login = false});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "");
  EXPECT_EQ(d_->records().CurrentRecord(), done);
  EXPECT_EQ(StoredSetup(), done.setup);
  base::Result<std::optional<docker::Container>> still = client_->Inspect(Bg(), kName);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->id, id);
  EXPECT_TRUE((*still)->state.running);
  EXPECT_FALSE(d_->Execute(Bg(), {.action = "start"})) << "the setup no longer holds the actions back";
}

}  // namespace
}  // namespace wl::deployment
