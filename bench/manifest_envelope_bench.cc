// Verifying a release manifest whose unsigned envelope carries many members
// besides its payload and signature, as a release service (or whatever
// answers in its place) may send, about as many as the 1 MiB body cap holds.
// The time per verification must grow with the body's size, not with the
// square of its number of members: at 111,847 members it stays in the
// milliseconds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "launcher/headlessreleases/client.h"
#include "launcher/headlessreleases/manifest.h"
#include "testing/releaseservice/payload.h"
#include "testing/releaseservice/signer.h"

namespace {

using wl::releaseservice::SigningKey;

void VerifyManyMembers(benchmark::State& state) {
  static const std::optional<SigningKey> key = [] {
    auto k = SigningKey::Generate();
    return k ? std::optional<SigningKey>(std::move(*k)) : std::nullopt;
  }();
  if (!key) {
    state.SkipWithError("no signing key");
    return;
  }
  const std::string repo = std::string(wl::headlessreleases::RegistryHost()) + "/wintrope/headless";
  const std::string payload = R"({"schemaVersion":1,"Product":"wintrope-headless","Version":"1.4.0",)"
                              R"("Channel":"stable","Repository":")" + repo +
                              R"(","Images":[{"OS":"linux","Arch":"amd64","Digest":")" +
                              wl::releaseservice::Digest('c') + R"("}]})";
  std::string body = "{";
  for (int64_t i = 0; i < state.range(0); ++i) body += "\"" + std::to_string(i) + "\":0,";
  body += key->Envelope(payload)->substr(1);
  for (auto _ : state) {
    auto release = wl::headlessreleases::VerifyManifest(body, "stable", "amd64", repo, key->PublicKey());
    if (!release) {
      state.SkipWithError(release.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(release);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.SetComplexityN(state.range(0));
}

BENCHMARK(VerifyManyMembers)->Arg(1000)->Arg(10000)->Arg(111847)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
