// The download action of a large release (the stand-in with about 200 MB of
// random bytes, bench/large_image.sh) through Deployment::Execute, against a
// bare "docker pull" of the same digest from the same registry, one after
// the other in each round, the image removed before each. The action also
// resolves and verifies the signed manifest from a release service on
// loopback and records the prepared image. The counter ratio is the action's
// time over the pull's; the goal is 1.05 at most. Each round checks that the
// engine then holds the verified image ID, and the action that its record
// names it. Needs the test bed (started when it is not running); hold
// /tmp/wl-docker.lock while it runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/text.h"
#include "bench/side_by_side.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/host.h"
#include "launcher/docker/discover.h"
#include "system/process/process.h"
#include "testing/releaseservice/payload.h"
#include "testing/releaseservice/service_process.h"
#include "testing/releaseservice/signer.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_ca.h"

namespace {

using wl::base::Result;

const wl::base::Context& Bg() {
  static const wl::base::Context ctx = wl::base::Context::Background();
  return ctx;
}

// Standard output of a program that must succeed; nullopt after saying why.
std::optional<std::string> Run(const std::string& program, std::vector<std::string> args) {
  Result<wl::system::ProcessResult> run =
      wl::system::RunProcess(Bg(), {.program = program, .args = std::move(args)});
  if (!run || run->error) {
    std::fprintf(stderr, "%s: %s %s\n", program.c_str(), run ? run->error.Text().c_str() : run.error().Text().c_str(),
                 run ? run->stderr_bytes.c_str() : "");
    return std::nullopt;
  }
  return run->stdout_bytes;
}

// NAME=value lines.
std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Everything one round needs, made once.
struct Stage {
  std::string docker;  // the client's path
  std::string ref, id;  // the large image by digest, and its ID
  wl::test::TempDir dir;
  std::unique_ptr<wl::test::TestCa> ca;
  std::unique_ptr<wl::releaseservice::ServiceProcess> service;
  std::unique_ptr<wl::deployment::Deployment> deployment;
};

std::string Make(Stage& s) {
  auto large = Run(WL_SOURCE_DIR "/bench/large_image.sh", {});
  if (!large) return "the large image could not be made";
  auto values = Lines(*large);
  s.ref = values["WL_LARGE_REF"];
  s.id = values["WL_LARGE_ID"];
  const std::string repository = s.ref.substr(0, s.ref.find('@'));
  const std::string digest = s.ref.substr(s.ref.find('@') + 1);
  auto docker = wl::docker::Executable();
  if (!docker) return docker.error().Text();
  s.docker = *docker;
  // The engine's own word for its processor: x86_64 or aarch64.
  auto arch = Run(s.docker, {"info", "--format", "{{.Architecture}}"});
  if (!arch) return "the engine does not answer";
  const std::string release_arch = wl::base::TrimSpace(*arch) == "aarch64" ? "arm64" : "amd64";

  // The signed manifest of the release, served over HTTPS by a test CA.
  auto key = wl::releaseservice::SigningKey::Generate();
  if (!key) return key.error().Text();
  wl::releaseservice::Payload payload{.version = "1.0.0", .channel = "stable", .repository = repository,
                                      .images = {{.arch = release_arch, .digest = digest}}};
  auto envelope = key->Envelope(payload.Json());
  if (!envelope) return envelope.error().Text();
  s.dir.Write("site/api/headless/v1/updates/stable.json", *envelope);
  auto ca = wl::test::TestCa::Create();
  if (!ca) return ca.error().Text();
  s.ca = std::move(*ca);
  s.service = std::make_unique<wl::releaseservice::ServiceProcess>(RELEASE_SERVICE_PROGRAM, s.dir.Join("site"),
                                                                   s.ca->cert_file(), s.ca->key_file());
  const std::string origin = s.service->Origin();
  if (origin.empty()) return "the release service did not start: " + s.service->Output();

  wl::deployment::Options o;
  o.state_path = s.dir.Join("config/wintrope-launcher/deployment.json");
  o.launcher_version = "0.1.0";
  o.headless_releases = {.url = origin + "/api/headless/v1/updates",
                         .repository = repository,
                         .public_key = key->PublicKeyBase64()};
  o.release_http = wl::base::http::Client{.ca_file = s.ca->ca_file()};
  o.host_user = {.platform = "linux", .home = s.dir.Join("home"), .uid = 1000, .gid = 1000, .time_zone = ""};
  o.host = std::make_shared<wl::deployment::SystemHost>();
  o.minimum_engine_major = 20;  // the test bed's engine
  auto opened = wl::deployment::Open(std::move(o));
  if (!opened) return opened.error().Text();
  s.deployment = std::move(*opened);
  return "";
}

// Removes the image, whether it is there or not.
bool Remove(const Stage& s) {
  Result<wl::system::ProcessResult> run =
      wl::system::RunProcess(Bg(), {.program = s.docker, .args = {"image", "rm", "--force", s.id}});
  return run && (!run->error || run->stderr_bytes.find("No such image") != std::string::npos);
}

// Whether the engine holds exactly the verified image under its reference.
bool Holds(const Stage& s) {
  auto id = Run(s.docker, {"image", "inspect", "--format", "{{.Id}}", s.ref});
  return id && wl::base::TrimSpace(*id) == s.id;
}

void BmReleaseDownload(benchmark::State& state) {
  Stage s;
  if (std::string why = Make(s); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // One pull first, so neither side pays for the registry's cold cache.
  if (!Remove(s) || !Run(s.docker, {"pull", "--quiet", s.ref}) || !Remove(s)) {
    state.SkipWithError("the warm-up pull failed");
    return;
  }
  wl::bench::SideBySide rounds;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    wl::base::Error err = s.deployment->Execute(Bg(), {.action = "download", .channel = "latest"});
    auto t1 = std::chrono::steady_clock::now();
    if (err) {
      state.SkipWithError(("the download failed: " + err.Text()).c_str());
      return;
    }
    auto prepared = s.deployment->records().CurrentRecord().prepared;
    if (!Holds(s) || !prepared || prepared->image_id != s.id) {
      state.SkipWithError("the download did not leave the verified image recorded");
      return;
    }
    if (!Remove(s)) {
      state.SkipWithError("the image could not be removed");
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    bool pulled = Run(s.docker, {"pull", s.ref}).has_value();
    auto t3 = std::chrono::steady_clock::now();
    if (!pulled || !Holds(s) || !Remove(s)) {
      state.SkipWithError("the bare pull failed");
      return;
    }
    rounds.Add(state, t1 - t0, t3 - t2);
  }
  rounds.Report(state, "action", "pull");
}
BENCHMARK(BmReleaseDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
