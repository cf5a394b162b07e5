/*
 * Runs one user action at a time on the managed Docker container and keeps the settings record in
 * step with it. Execute takes the operation lock without waiting, ExecuteLocked handles the busy
 * text, and RunAction inspects the container and finishes the action or passes it to Replace.
 * Replace stages the new record, removes the old container, publishes the record, then creates and
 * starts the new container. A started container goes to FinishStart, which waits for readiness
 * before it drops the prepared entry and removes unused images. operation_ covers a whole action;
 * mu_ guards the download output.
 */
#include "launcher/deployment/actions.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/words.h"

namespace wl::deployment {
namespace {

// The whole action, and the engine's answer within it.
constexpr auto kActionLimit = std::chrono::minutes(15);
constexpr auto kConnectLimit = std::chrono::seconds(10);

// Execute and ExecuteLocked both check against this list. A name added here also needs its branch
// in RunAction or ReplacementImage, or it ends there as an unknown action.
constexpr std::array<std::string_view, 6> kActions = {"stop", "start", "apply", "repair", "revert", "download"};

bool IsAction(std::string_view name) { return std::find(kActions.begin(), kActions.end(), name) != kActions.end(); }

// A release reference read from the settings record, which the user may
// edit, becomes a positional argument of the client: it must be an image
// pinned by digest, never something the client would read as an option.
bool PinnedReference(const std::string& reference) {
  static const RE2 kPinned(R"([0-9A-Za-z][^\s@]*@sha256:[0-9a-f]{64})");
  return RE2::FullMatch(reference, kPinned);
}

base::Error Stop(const base::Context& ctx, const docker::Client& client, const std::string& id) {
  // Docker asks the process to end and kills it after 45 seconds. The command returns once the
  // container has stopped, so the caller may remove it next.
  base::Result<std::string> stopped = client.Run(ctx, {"container", "stop", "--time", "45", id});
  // An empty base::Error means success and tests false; the whole launcher reads "if (err)" as "it
  // failed".
  return stopped ? base::Error() : stopped.error();
}

}  // namespace

const base::Error& AnotherActionRuns() {
  static const base::Error e = Problem("Another Launcher action is still running. Try again when it finishes.");
  return e;
}

// Matches on the engine's wording because the failed command gives only text. The search is
// case-sensitive, and a text with none of these phrases counts as some other failure, which
// StartContainer then returns unchanged.
bool PortTaken(const base::Error& err) {
  const std::string text = err.Text();
  for (std::string_view words : {"port is already allocated", "address already in use",
                                 "Only one usage of each socket address"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return false;
}

base::WriteResult BuildOutputWriter::Write(std::string_view bytes) {
  // Only the logged copy loses its line ends. The kept output takes the bytes as they came, so
  // chunks still join into the right lines.
  std::string_view line = bytes;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  base::Logf("launcher: build/download output: {}", base::EscapeForLog(line));
  std::lock_guard<std::mutex> lock(deployment_.mu_);
  std::string& kept = deployment_.build_output_;
  // A chunk of the cap's size or more replaces everything kept, so the string never grows by a
  // huge chunk first. Smaller chunks are appended and the front is cut: 65,000 kept bytes and a
  // chunk of 1,000 make 66,000, so the oldest 464 go.
  if (bytes.size() >= kBuildOutputCap) {
    kept.assign(bytes.substr(bytes.size() - kBuildOutputCap));
  } else {
    kept.append(bytes);
    if (kept.size() > kBuildOutputCap) kept.erase(0, kept.size() - kBuildOutputCap);
  }
  // Reports the full size even when bytes were cut, since a shorter count would tell the caller
  // that the write was incomplete.
  return {bytes.size(), base::Error()};
}

// Returns a copy made under the lock; a reference would let the caller read while a pull is still
// appending.
std::string Deployment::build_output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return build_output_;
}

void Deployment::ClearBuildOutput() {
  std::lock_guard<std::mutex> lock(mu_);
  build_output_.clear();
}

// Never waits: the returned lock may not own the mutex, so callers must test owns_lock() first. A
// thread that already holds operation_ must not call this, as std::mutex forbids a second try from
// its owner.
std::unique_lock<std::mutex> Deployment::TryOperation() { return std::unique_lock<std::mutex>(operation_, std::try_to_lock); }

base::Error Deployment::Execute(const base::Context& ctx, const ActionRequest& asked) {
  ActionRequest request = asked;
  // Filled in before the log text is built and before the request is passed on, so the log names
  // the channel that is really used.
  if (request.action == "download" && request.channel.empty()) request.channel = DefaultChannel();
  // The wall-clock time goes into the failure record; the second reading only serves to measure
  // the duration for the log.
  const auto started_at = std::chrono::system_clock::now();
  const auto started = base::Clock::now();
  const std::string names = fmt::format("action={} channel={}", base::Quote(request.action), base::Quote(request.channel));
  base::Logf("launcher: {} started", names);

  // The two early returns in this lambda skip RecordActionResult. An unknown name or a busy
  // refusal is therefore logged and returned, but leaves the last recorded failure as it was.
  base::Error err = [&] {
    if (!IsAction(request.action)) return base::New("unknown launcher action " + base::Quote(request.action));
    std::unique_lock<std::mutex> operation = TryOperation();
    if (!operation.owns_lock()) return AnotherActionRuns();
    base::Error result;
    const Record record = records_->CurrentRecord();
    // A record without a setup entry passes. An unfinished setup is refused while the lock is
    // held, so unlike a busy refusal it is recorded as this action's failure.
    if (record.setup && record.setup->phase != "complete") {
      result = Problem("Finish setting up Wintrope first.");
    } else {
      result = ExecuteLocked(operation, ctx, request);
    }
    // Recorded before the lock is given up, so the next action sees it.
    failures_.RecordActionResult(request.action, started_at, result);
    operation.unlock();
    return result;
  }();

  const std::string elapsed = base::MillisecondsText(base::Clock::now() - started);
  if (err) {
    base::Logf("launcher: {} failed after {}: {}", names, elapsed, base::EscapeForLog(err.Text()));
  } else {
    base::Logf("launcher: {} completed after {}", names, elapsed);
  }
  return err;
}

// Takes the caller's lock as proof that no other action runs. The mutex address is compared too,
// since a lock that owns some other mutex would prove nothing.
base::Error Deployment::ExecuteLocked(const std::unique_lock<std::mutex>& operation, const base::Context& ctx,
                                      const ActionRequest& request) {
  if (!operation.owns_lock() || operation.mutex() != &operation_) {
    return base::New("launcher action run without holding the operation lock");
  }
  // Checked again for a caller that brings its own lock and has not passed through Execute.
  if (!IsAction(request.action)) return base::New("unknown launcher action " + base::Quote(request.action));
  SetBusy("Checking Docker…");
  base::Error err = RunAction(ctx, request);
  // Cleared in this one place, so RunAction and the methods below it can return early from
  // anywhere without leaving a stale busy text.
  SetBusy("");
  return err;
}

// The ten seconds cover the connection only. The client is used afterwards with the action's own
// context, so a long pull is not cut short by this limit.
base::Result<docker::Client> Deployment::ConnectForOperation(const base::Context& ctx) const {
  const base::ScopedContext connecting = base::WithTimeout(ctx, kConnectLimit);
  return Connect(connecting.ctx());
}

base::Error Deployment::RunAction(const base::Context& parent, const ActionRequest& request) {
  const base::ScopedContext action = base::WithTimeout(parent, kActionLimit);
  const base::Context& ctx = action.ctx();
  base::Result<docker::Client> client = ConnectForOperation(ctx);
  if (!client) return client.error();
  // A download does not touch the container, so it leaves before the inspection and needs no
  // confirmation even while Wintrope runs.
  if (request.action == "download") return Prepare(ctx, *client, request);

  const bool owned_only = request.action == "stop" || request.action == "repair";
  base::Result<std::optional<docker::Container>> found =
      owned_only ? checks_.InspectOwned(ctx, *client) : checks_.InspectRunnable(ctx, *client);
  if (!found) return found.error();
  const std::optional<docker::Container>& container = *found;
  const bool running = container && container->state.running;

  // Judged by the state just inspected, not by the action alone: stopping an exited container
  // needs no confirmation. Start is exempt because it leaves a running container in place.
  if (running && request.action != "start" && !request.confirm_interruption) {
    return Problem("Confirm that Wintrope may stop, then try again.");
  }
  if (request.action == "stop") {
    // With no container there is nothing to stop, and the action counts as done.
    if (!container) return base::Error();
    SetBusy("Stopping Wintrope…");
    return Stop(ctx, *client, container->id);
  }
  // Comes after the stop branch, so a failure here cannot keep the user from stopping the
  // container, and before anything is started or replaced.
  if (base::Error e = PrepareIdentity(ctx, running)) return e;

  // An existing container is started again as it is, without a record change. Start goes on to
  // Replace only when there is no container, for example on the first start after a download.
  if (request.action == "start" && container) {
    if (!running) {
      if (base::Error e = EnsureDataHome()) return e;
      if (base::Error e = StartContainer(ctx, *client, container->id)) return e;
    }
    SetBusy("Starting Wintrope…");
    // The container was inspected before the start above, so PreviousRunEnd sees the state of the
    // earlier run and not of the one just begun.
    return FinishStart(ctx, *client, container->image, PreviousRunEnd(container));
  }
  return Replace(ctx, *client, container, request);
}

// Everything that can be checked without touching the old container comes first: the image, the
// volume's owner and the staged record. From the stop onwards a failure can leave no running
// container, but the data folder and the volume are never removed, and a start can pick up from
// the published record.
base::Error Deployment::Replace(const base::Context& ctx, const docker::Client& client,
                                const std::optional<docker::Container>& current, const ActionRequest& request) {
  // A working copy: the edits below do not count until PublishInstall succeeds, so each earlier
  // return leaves the current record as it was.
  Record next = records_->CurrentRecord();
  base::Result<PreparedImage> chosen = ReplacementImage(current, request, next);
  if (!chosen) return chosen.error();

  base::Result<std::string> id = client.Image(ctx, chosen->image_id);
  if (!id) {
    // Only a repair may fetch a missing image, and only when its release is known. Start, apply
    // and revert report the image as unavailable instead of beginning a download.
    if (request.action != "repair" || !chosen->release) {
      return base::Wrap(id.error(), "prepared or installed version is unavailable");
    }
    id = DownloadAgain(ctx, client, *chosen);
    if (!id) return id.error();
  }
  if (base::Error e = ctx.Err()) return e;
  if (base::Error e = EnsureData(ctx, client)) return e;

  // What the container really runs wins over the record. If they differ, the outgoing entry has an
  // image ID but no release, and ReplacementImage will later refuse to revert to it.
  std::optional<PreparedImage> outgoing = next.installed;
  if (current && (!outgoing || outgoing->image_id != current->image)) {
    outgoing = PreparedImage{.image_id = current->image};
  }
  // Reinstalling the same image keeps the earlier way back. With B installed and A previous, a
  // repair of B leaves A there, while a revert to A makes B the previous one, so a second revert
  // returns to B.
  if (outgoing && !outgoing->image_id.empty() && outgoing->image_id != *id) next.previous = outgoing;
  next.installed = *chosen;
  next.image_id = *id;
  next.endpoint = client.Endpoint();

  // Staged before anything is stopped: once the old container is gone, only
  // the rename is left to fail. The staged file goes with the write.
  base::Result<RecordWrite> staged = records_->PrepareRecord(std::move(next));
  if (!staged) return staged.error();

  if (current) {
    SetBusy("Restarting Wintrope; keeping your saved data…");
    if (current->state.running) {
      // Stopped first because "container rm" without force refuses a running container.
      if (base::Error e = Stop(ctx, client, current->id)) return e;
    }
    base::Result<std::string> removed = client.Run(ctx, {"container", "rm", current->id});
    if (!removed) return removed.error();
  }
  // If this fails, the old container is already gone but the record still names the old
  // installation, so a later start creates that one again.
  if (base::Error e = records_->PublishInstall(*staged)) {
    return base::Wrap(e,
                      "could not save the replacement settings; your data is kept. Resolve the storage error and "
                      "retry the same action");
  }

  SetBusy("Setting up Wintrope…");
  // The record already names the new image here. After a failed create, Start finds no container,
  // comes back to Replace and takes the installed image.
  base::Result<std::string> created = client.Run(ctx, container().CreateArgs(*id));
  if (!created) return base::Wrap(created.error(), "create container (data retained; Start can retry)");
  // Looked up afresh instead of using the ID that create printed, so the new container passes the
  // same inspection as one found at the start of an action.
  base::Result<std::optional<docker::Container>> made = checks_.InspectRunnable(ctx, client);
  if (!made) return made.error();
  if (!*made) return base::New("the newly created container was not found");
  if (base::Error e = StartContainer(ctx, client, (*made)->id)) return e;
  SetBusy("Starting Wintrope…");
  return FinishStart(ctx, client, *id, PreviousRunEnd(*made));
}

// Decides from the record and the inspected container alone, without asking the engine. Replace
// still has to find out whether Docker holds the chosen image.
base::Result<PreparedImage> Deployment::ReplacementImage(const std::optional<docker::Container>& container,
                                                         const ActionRequest& request, const Record& record) const {
  const std::string& action = request.action;
  if (action == "revert") {
    if (!record.previous) return base::Fail(Problem(base::English("There’s no previous version to revert to.")));
    if (!AllowsChannel(record.previous->channel) || !record.previous->release) {
      return base::Fail(
          Problem(base::English("The previous version can no longer be verified. Download it again instead.")));
    }
    return *record.previous;
  }
  // With an empty image_id nothing has been installed yet, so a start takes the prepared image,
  // under the same channel and release checks as an apply.
  if (action == "apply" || (action == "start" && record.image_id.empty())) {
    if (!record.prepared) {
      return base::Fail(Problem(base::English("Download or build a version of Wintrope in Advanced first.")));
    }
    const PreparedImage& prepared = *record.prepared;
    if (!AllowsChannel(prepared.channel)) {
      return base::Fail(Problem(base::English("This Launcher can’t apply the {} version.", prepared.channel)));
    }
    if (!prepared.release) {
      return base::Fail(Problem(
          base::English("Download this version again so Launcher can verify its publisher, then apply it.")));
    }
    // Guards against a download that finished after the user looked at an earlier one. Start is
    // not held to this, since only an apply names the image it means.
    if (action == "apply" && request.prepared_image_id != prepared.image_id) {
      return base::Fail(Problem(base::English("The downloaded version changed. Review it, then apply it.")));
    }
    return prepared;
  }
  if (action == "repair" || action == "start") {
    std::optional<PreparedImage> installed = record.installed;
    // If the record says A but the container was made from B, B is repaired. That entry has no
    // release, so the repair works only while Docker still has B.
    if (container && (!installed || installed->image_id != container->image)) {
      installed = PreparedImage{.image_id = container->image};
    }
    if (!installed || installed->image_id.empty()) {
      return base::Fail(Problem(base::English("There’s no installed version to repair.")));
    }
    return *installed;
  }
  return base::Fail("unknown launcher action " + base::Quote(action));
}

base::Result<std::string> Deployment::DownloadAgain(const base::Context& ctx, const docker::Client& client,
                                                    const PreparedImage& installed) {
  SetBusy("Downloading Wintrope again…");
  base::Result<std::string> id =
      installed.release ? PullRelease(ctx, client, *installed.release)
                        : base::Result<std::string>(base::Fail("the installed version carries no verified release"));
  if (!id) return base::Fail(base::Wrap(id.error(), "the installed version is no longer in Docker and could not be "
                                                    "downloaded again"));
  // The release comes from the record and may point at another image than the installed one.
  // Comparing IDs keeps a repair from changing the version.
  if (*id != installed.image_id) return base::Fail("the downloaded image does not match the installed version");
  return id;
}

base::Result<std::string> Deployment::PullRelease(const base::Context& ctx, const docker::Client& client,
                                                  const headlessreleases::Release& release) {
  // Emptied before each pull, so the output shown never mixes two downloads.
  ClearBuildOutput();
  if (!PinnedReference(release.reference)) {
    return base::Fail("the Wintrope release " + base::Quote(release.reference) + " is not an image pinned by digest");
  }
  // Lives on the stack and is handed over by address, so it has to outlast the RunWithProgress
  // call.
  BuildOutputWriter progress(*this);
  base::Result<std::string> pulled = client.RunWithProgress(
      ctx, &progress, {"image", "pull", "--platform", "linux/" + release.architecture, release.reference});
  if (!pulled) return base::Fail(pulled.error());
  return client.ReleaseImage(ctx, release.reference, release.architecture);
}

base::Error Deployment::StartContainer(const base::Context& ctx, const docker::Client& client,
                                       const std::string& id) const {
  base::Result<std::string> started = client.Run(ctx, {"container", "start", id});
  if (started) return base::Error();
  const std::string& port = container().port;
  // Only a taken port gets a message of its own, with the engine's error kept as its cause. The
  // container stays created, so a start works once the port is free.
  if (!port.empty() && PortTaken(started.error())) {
    return ProblemWith(base::English("Another program is using port {}, which Wintrope needs. It could be another "
                                     "Wintrope, such as one running in a different Docker app. Quit it, then try "
                                     "again. Your data is kept.",
                                     port),
                       started.error());
  }
  return started.error();
}

base::Error Deployment::FinishStart(const base::Context& ctx, const docker::Client& client,
                                    const std::string& image_id, const std::string& logs_since) {
  // Nothing is tidied until Wintrope answers. After a failed wait the prepared entry and all
  // listed images remain, so the user can try again.
  if (base::Error e = readiness_.WaitForBrowser(ctx, client, logs_since)) return e;
  Record record = records_->CurrentRecord();
  // A newer download that is still waiting has another ID and stays prepared, together with its
  // output.
  if (record.prepared && record.prepared->image_id == image_id) {
    record.prepared.reset();
    if (base::Error e = records_->Retain(std::move(record))) return e;
    // The output belonged to the download of the image now started.
    ClearBuildOutput();
  }
  RemoveUnusedImages(ctx, client);
  return base::Error();
}

// Considers only the images listed in the record, so other images in the user's Docker are left
// alone. Failures are logged and not returned, because Wintrope is already running by now.
void Deployment::RemoveUnusedImages(const base::Context& ctx, const docker::Client& client) {
  Record record = records_->CurrentRecord();
  std::vector<std::string> kept_ids = {record.image_id};
  for (const auto* p : {&record.installed, &record.previous, &record.prepared}) {
    if (*p) kept_ids.push_back((*p)->image_id);
  }
  auto kept = [&](const std::string& id) {
    // image_id may be empty and put an empty string into kept_ids; the first test stops that from
    // matching anything.
    return !id.empty() && std::find(kept_ids.begin(), kept_ids.end(), id) != kept_ids.end();
  };
  // What the engine holds, asked once, after the first refused removal: an
  // image removed from outside (or by a removal whose record was never
  // written) would otherwise be retried at every start for good.
  std::optional<base::Result<std::vector<std::string>>> held;
  auto absent = [&](const std::string& id) {
    if (!held) held = client.ImageIDs(ctx);
    // If the engine could not list its images, nothing counts as absent and the ID stays in the
    // record for a later start.
    return *held && std::find((*held)->begin(), (*held)->end(), id) == (*held)->end();
  };
  std::vector<std::string> left;
  for (const std::string& id : record.images) {
    if (kept(id)) {
      left.push_back(id);
      continue;
    }
    // Run without force, so Docker refuses while a container still uses the image, and the ID is
    // kept for another try.
    base::Result<std::string> removed = client.Run(ctx, {"image", "rm", id});
    if (removed) {
      base::Logf("launcher: removed unused image {}", id);
    } else if (absent(id)) {
      base::Logf("launcher: forgot unused image {}: Docker no longer has it", id);
    } else {
      base::Logf("launcher: keeping unused image {}: {}", id, base::EscapeForLog(removed.error().Text()));
      left.push_back(id);
    }
  }
  if (left == record.images) return;
  record.images = std::move(left);
  if (base::Error e = records_->Retain(std::move(record))) {
    base::Logf("launcher: record image cleanup: {}", base::EscapeForLog(e.Text()));
  }
}

base::Error Deployment::EnsureDataHome() const {
  // Mode 0700 gives access to the owner alone. An empty error passes through Wrap as success.
  return base::Wrap(base::MakeDirs(container().data, 0700), "create Wintrope data home");
}

base::Error Deployment::EnsureData(const base::Context& ctx, const docker::Client& client) const {
  if (base::Error e = EnsureDataHome()) return e;
  const std::string& volume = container().volume;
  base::Result<std::string> listed =
      client.Run(ctx, {"volume", "ls", "--filter", "name=^" + volume + "$", "--format", "{{.Name}}"});
  if (!listed) return listed.error();
  if (base::TrimSpace(*listed).empty()) {
    base::Result<std::string> created = client.Run(
        ctx, {"volume", "create", "--label", fmt::format("{}={}", kOwnerLabelKey, kOwnerLabelValue), volume});
    if (!created) return created.error();
  }
  // Read back even after a create, because "volume create" also succeeds for a name that already
  // exists. A volume that appeared in between is thus still checked for its owner.
  base::Result<std::string> labels_text = client.Run(ctx, {"volume", "inspect", "--format", "{{json .Labels}}", volume});
  if (!labels_text) return labels_text.error();
  std::map<std::string, std::string> labels;
  base::Result<base::Json> doc = base::Parse(base::TrimSpace(*labels_text));
  base::Error read = doc ? base::Error() : doc.error();
  // A volume without labels prints null. That leaves the map empty and ends in the refusal below,
  // not in a read error.
  if (doc && !doc->is_null()) {
    base::JsonReader r;
    if (!doc->is_object()) r.Mismatch(*doc, base::JsonKind::kObject, "the volume labels");
    for (auto it = doc->begin(); doc->is_object() && it != doc->end(); ++it) {
      if (!r.ReadValue(*it, &labels[it.key()], it.key())) break;
    }
    read = r.Err();
  }
  if (read) return base::Wrap(read, "read volume ownership");
  auto owner = labels.find(std::string(kOwnerLabelKey));
  // Both key and value must match. Such a volume is neither used nor changed, and Replace has not
  // stopped anything at this point.
  if (owner == labels.end() || owner->second != kOwnerLabelValue) {
    return base::New("the data volume name " + base::Quote(volume) + " is already used by another application");
  }
  return base::Error();
}

}  // namespace wl::deployment
