// The download action: a verified server image for a release channel, kept
// ready to apply without touching the running container.
#include <algorithm>
#include <chrono>

#include "launcher/deployment/deployment.h"
#include "launcher/deployment/failures.h"

namespace wl::deployment {

base::Error Deployment::Prepare(const base::Context& ctx, const docker::Client& client,
                                const ActionRequest& request) {
  if (!AllowsChannel(request.channel) || !releases_) {
    return base::New("verified Wintrope downloads are not available for this channel yet");
  }
  SetBusy("Verifying Wintrope release…");
  // The release service publishes the user's "latest" as its "stable".
  const std::string manifest_channel = request.channel == "latest" ? "stable" : request.channel;
  base::Result<headlessreleases::Release> release = releases_->Resolve(ctx, manifest_channel, client.architecture);
  if (!release) return release.error();

  const std::string key = manifest_channel + "/" + release->architecture;
  headlessreleases::Release retained;
  {
    const Record record = records_->CurrentRecord();
    if (auto it = record.releases.find(key); it != record.releases.end()) retained = it->second;
  }
  // Only the user's own revert ever goes back to an older image.
  if (base::Error e = release->CheckPrevious(retained)) return e;

  SetBusy("Downloading Wintrope…");
  base::Result<std::string> id = PullRelease(ctx, client, *release);
  if (!id) return id.error();
  if (base::Error e = ctx.Err()) return e;

  Record next = records_->CurrentRecord();
  next.prepared = PreparedImage{.release = *release,
                                .channel = request.channel,
                                .image_id = *id,
                                .prepared_at = Rfc3339Seconds(std::chrono::system_clock::now())};
  if (std::find(next.images.begin(), next.images.end(), *id) == next.images.end()) next.images.push_back(*id);
  next.releases[key] = *release;
  next.endpoint = client.Endpoint();
  return records_->Retain(std::move(next));
}

}  // namespace wl::deployment
