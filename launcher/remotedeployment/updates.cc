/*
 * Finds, installs and takes back releases on a server that is already set up. Update and Revert
 * share one path: choose a release, have Pin store it in the setup record, then let BeginSetup
 * carry it out. Newest asks the release resolver and vets its answer for both CheckForUpdates and
 * Update, so the two judge by the same rule. Pin takes mu_ itself, so its callers must not hold
 * it.
 */
#include "launcher/remotedeployment/updates.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"

namespace wl::remotedeployment {

bool Available(const Release& candidate, const Release& running) {
  // The signed-release rule alone would accept the same release again.
  return candidate.reference != running.reference && !candidate.CheckPrevious(running);
}

base::Result<remotedeployment::Update> Manager::CheckForUpdates(const base::Context& ctx, std::string_view id) {
  const remotedeployment::SetupStatus record = SetupRecord(id);
  // Without a running release there is nothing to compare, so a check returns an empty Update,
  // where Manager::Update reports a problem.
  if (!record.installed || record.running.reference.empty()) return remotedeployment::Update{};
  base::Result<Release> newest = Newest(ctx, record);
  if (!newest) return base::Fail(newest.error());
  remotedeployment::Update update{.release = *newest, .available = Available(*newest, record.running)};
  if (update.available && options_.changelog) {
    base::Result<std::string> notes = options_.changelog(ctx, newest->version);
    if (notes) {
      update.changelog = std::move(*notes);
    } else {
      // Notes are a courtesy: the update itself stays on offer.
      options_.logger(fmt::format("launcher: remote deployment={} release notes for {} unavailable: {}",
                                  base::Quote(id), newest->version, notes.error().Text()));
    }
  }
  return update;
}

base::Error Manager::Update(const base::Context& ctx, std::string_view id) {
  const remotedeployment::SetupStatus record = SetupRecord(id);
  if (!record.installed || record.running.reference.empty()) {
    return formerrors::FormWide("Set up Wintrope on your server before updating it.");
  }
  // The release is resolved again instead of taken from an earlier check, so what gets pinned may
  // be newer than what was last shown.
  base::Result<Release> newest = Newest(ctx, record);
  if (!newest) return newest.error();
  if (!Available(*newest, record.running)) return formerrors::FormWide("Wintrope on your server is up to date.");
  if (base::Error err = Pin(id, [&](remotedeployment::SetupStatus& s) { s.release = *newest; })) return err;
  return BeginSetup(id, "update", true, false);
}

base::Error Manager::Revert(std::string_view id) {
  Release previous;
  // Copied out in a block of its own so that the lock is released before Pin takes it. An unknown
  // id leaves both empty and ends in the same message as a setup with no earlier release.
  std::string previous_channel;
  {
    std::lock_guard lock(mu_);
    if (auto it = setups_.find(id); it != setups_.end()) {
      previous = it->second.previous;
      previous_channel = it->second.previous_channel;
    }
  }
  if (previous.reference.empty()) {
    return formerrors::FormWide("There is no earlier release on your server to go back to.");
  }
  if (base::Error err = Pin(id, [&](remotedeployment::SetupStatus& s) {
        s.release = previous;
        // The channel goes back with the release; otherwise the next check would follow the
        // channel that was just left.
        s.channel = previous_channel;
      })) {
    return err;
  }
  return BeginSetup(id, "revert", true, false);
}

// One lock covers the worker check, the edit and the store, so the record can't change in between.
// The edit works on a copy, and a refusal leaves setups_ untouched. An unknown id starts from a
// default record. The change callback runs with mu_ held and must not take it.
base::Error Manager::Pin(std::string_view id, const std::function<void(remotedeployment::SetupStatus&)>& change) {
  std::lock_guard lock(mu_);
  if (workers_.contains(id)) return formerrors::FormWide("Wait for setup on your server to finish first.");
  remotedeployment::SetupStatus record;
  if (auto it = setups_.find(id); it != setups_.end()) record = it->second;
  // Checked before the edit, so a record managed by a newer launcher is refused as it stands.
  if (NewerLauncher(record.managed_by)) return NewerLauncherProblem(record.managed_by, options_.launcher_version);
  change(record);
  return StoreSetupLocked(id, std::move(record));
}

base::Result<Release> Manager::Newest(const base::Context& ctx, const remotedeployment::SetupStatus& record) {
  if (!options_.resolve_release) {
    return base::Fail(formerrors::FormWide("Published Wintrope releases aren't configured."));
  }
  // An empty channel and "latest" both mean "stable"; another name, say "beta", is passed on
  // unchanged. The view may point into record, which outlives the call.
  const std::string_view channel =
      record.channel.empty() || record.channel == "latest" ? std::string_view("stable") : record.channel;
  // May be empty when the record doesn't hold one; the check below then accepts whatever
  // architecture the resolver answers with.
  const std::string& architecture = record.running.architecture;
  base::Result<Release> release = options_.resolve_release(ctx, channel, architecture);
  if (!release) return release;
  // An image for another machine would install and never start.
  if (!architecture.empty() && release->architecture != architecture) {
    return base::Fail(fmt::format("the release service answered for {} instead of {}",
                                  base::Quote(release->architecture), architecture));
  }
  return release;
}

}  // namespace wl::remotedeployment
