// The server-image update check: the newest verified release of the
// installed image's channel and its notes. It reads and downloads nothing
// into the record and takes no operation lock, so it may run beside an
// action; the installed entry's number keeps its answer about one image.
#include <fmt/format.h>

#include <chrono>

#include "common/releasechangelog/releasechangelog.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/status.h"

namespace wl::deployment {
namespace {

constexpr auto kUpdateCheckLimit = std::chrono::seconds(45);

}  // namespace

base::Result<ImageUpdate> Deployment::CheckForUpdates(const base::Context& parent) {
  const base::ScopedContext limited = base::WithTimeout(parent, kUpdateCheckLimit);
  const base::Context& ctx = limited.ctx();
  if (!releases_) return base::Fail("Wintrope release updates are unavailable in this build");
  for (;;) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    const uint64_t installed = records_->InstalledGeneration();
    base::Result<ImageUpdate> attempt = CheckForUpdatesOnce(ctx);
    // An action replaced the installed image meanwhile: the answer may
    // describe the one that is gone.
    if (records_->InstalledGeneration() == installed) return attempt;
  }
}

base::Result<ImageUpdate> Deployment::CheckForUpdatesOnce(const base::Context& ctx) {
  const deployment::Status status = GetStatus(ctx);
  if (!status.docker_ready || status.view.primary_action == "refresh") {
    return base::Fail(fmt::format("check Wintrope updates: {}", status.message));
  }
  if (!status.installed) return ImageUpdate{};

  base::Result<docker::Client> client = Connect(ctx);
  if (!client) return base::Fail(client.error());
  // The release service publishes the user's "latest" as its "stable".
  const std::string manifest_channel = status.update_channel == "latest" ? "stable" : status.update_channel;
  base::Result<headlessreleases::Release> release = releases_->Resolve(ctx, manifest_channel, client->architecture);
  if (!release) return base::Fail(release.error());

  headlessreleases::Release retained;
  {
    const Record record = records_->CurrentRecord();
    const auto it = record.releases.find(manifest_channel + "/" + client->architecture);
    if (it != record.releases.end()) retained = it->second;
  }
  // A release older than the one already downloaded is a fault of the
  // service, never an offer.
  if (base::Error e = release->CheckPrevious(retained)) return base::Fail(e);

  ImageUpdate update{.channel = status.update_channel, .release = *release};
  update.available = !status.installed->release || *status.installed->release != *release;
  // The notes come from the same service and need the same trust.
  base::Result<std::string> notes =
      releasechangelog::Read(ctx, options_.headless_releases.url, release->version,
                             options_.release_http ? *options_.release_http : headlessreleases::DefaultHttp());
  if (notes) update.changelog = std::move(*notes);
  return update;
}

}  // namespace wl::deployment
