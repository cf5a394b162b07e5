/*
 * Opens the launcher's deployment and answers questions about it: the channels on offer, Docker's
 * state, disk use and the browser address. Open validates the options, builds the container
 * definition, the record store and the optional release client, and hands them to the constructor.
 * Queries that need Docker go through Connect, which refuses an engine other than the recorded
 * one. GetStatus combines the record, the busy text and Docker's answers, which may come from the
 * watch; CheckStatus and SetBusy invalidate the watch first. The mutex mu_ guards the busy text,
 * the build output and the last logged failure.
 */
#include "launcher/deployment/deployment.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/file_error.h"
#include "base/files.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/buildconfig/buildconfig.h"
#include "launcher/deployment/status.h"
#include "launcher/deployment/words.h"
#include "base/json_reader.h"
#include "launcher/docker/unavailable.h"
#ifdef _WIN32
#include "launcher/windowssetup/system_host.h"
#endif

namespace wl::deployment {
namespace {

// One budget for the whole of DiskUsage: time spent walking the data folder is no longer there for
// Docker's answer.
constexpr auto kDiskUsageLimit = std::chrono::seconds(60);
constexpr auto kStatusLimit = std::chrono::seconds(15);

const base::Error& DifferentEngine() {
  static const base::Error e = Problem(
      "Docker is using a different local engine. Switch back to the engine this Launcher uses, then check again.");
  return e;
}

// The pre-release word ("alpha" or "beta") of a launcher version, or "" for
// a release launcher.
std::string PrereleaseWord(const std::string& version) {
  // "0.3.0-beta.2" and "v1.0.0-alpha+x" yield their word; "0.3.0-rc.1" and "0.3.0-alphabet" do not
  // match. Only the first group is captured, as one argument is passed.
  static const RE2 kPrerelease(R"(^v?[0-9]+\.[0-9]+\.[0-9]+-(alpha|beta)(\.[0-9A-Za-z-]+)*(\+[0-9A-Za-z.-]+)?$)");
  std::string word;
  if (!RE2::FullMatch(version, kPrerelease, &word)) return "";
  return word;
}

// Lets an ID with the prefix be compared with one without it.
std::string StripSha256(std::string_view id) {
  if (base::HasPrefix(id, "sha256:")) id.remove_prefix(7);
  return std::string(id);
}

// Each level of the walk holds a descriptor: what lies deeper counts nothing.
// An agent's workspace may hold such a tree; the rest is still measured.
constexpr int kMaxFolderDepth = 128;

// The sizes of the regular files in folder and below it, by descriptor: the
// folder lies in the data folder, which the container writes, so nothing in
// it is followed, not even a folder swapped for a link mid-walk.
base::Result<int64_t> FilesSize(const base::Context& ctx, const base::Folder& folder, int depth) {
  base::Result<std::vector<std::string>> names = folder.Names();
  if (!names) return base::Fail(names.error());
  int64_t total = 0;
  for (const std::string& name : *names) {
    // Checked for each entry, so that a timeout also ends the walk inside a very large folder.
    if (base::Error e = ctx.Err()) return base::Fail(e);
    base::Result<struct stat> st = folder.Look(name);
    if (!st) continue;  // gone meanwhile
    if (S_ISREG(st->st_mode)) {
      total += static_cast<int64_t>(st->st_size);
    } else if (S_ISDIR(st->st_mode)) {
      // The starting folder has depth 0. In a folder at depth 128 the files are still counted, but
      // its subfolders are left out.
      if (depth == kMaxFolderDepth) continue;
      base::Result<base::Folder> sub = folder.Sub(name);
      if (!sub) continue;  // swapped for something else, or unreadable
      base::Result<int64_t> size = FilesSize(ctx, *sub, depth + 1);
      // An error from below, including an expired context, ends the whole measurement, unlike an
      // entry that cannot be looked at or opened, which is skipped.
      if (!size) return size;
      total += *size;
    }
  }
  return total;
}

// The sizes of the regular files under root; symbolic links and other special
// entries count nothing and are not followed. A missing folder is 0.
base::Result<int64_t> FolderSize(const base::Context& ctx, const std::string& root) {
  // The folder itself may be a link (to another disk, say): the container's
  // bind mount follows it, so the measure does too. Below it nothing is.
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    // A link whose target is missing also ends here and counts as 0.
    if (errno == ENOENT) return int64_t{0};
    return base::Fail(base::SystemError(root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(S_ISREG(st.st_mode) ? st.st_size : 0);
  base::Result<base::Folder> folder = base::Folder::Open(root);
  if (!folder) return base::Fail(folder.error());
  return FilesSize(ctx, *folder, 0);
}

}  // namespace

base::Error ApplyBuildConfiguration(std::string_view document, Options& options) {
  // Gives every failure of this function the same leading text.
  auto fail = [](base::Error e) { return base::Wrap(e, "read bundled launcher release configuration"); };
  base::Result<base::Json> doc = base::Parse(document);
  if (!doc) return fail(doc.error());
  base::JsonReader r;
  // A null document passes this test like an object does; any other kind is reported to the reader
  // and comes out of r.Err() below.
  if (!doc->is_object() && !doc->is_null()) r.Mismatch(*doc, base::JsonKind::kObject, "the build configuration");
  // The values are read into locals and moved into the options only after r.Err() has passed, so a
  // faulty document leaves the options as they were.
  std::string version, repository, url, key;
  r.Read(*doc, "version", &version, "version");
  r.Read(*doc, "imageRepository", &repository, "imageRepository");
  r.Read(*doc, "headlessReleaseURL", &url, "headlessReleaseURL");
  r.Read(*doc, "headlessReleasePublicKey", &key, "headlessReleasePublicKey");
  if (base::Error e = r.Err()) return fail(e);
  options.launcher_version = std::move(version);
  options.headless_releases = {.url = std::move(url), .repository = std::move(repository), .public_key = std::move(key)};
  return base::Error();
}

base::Result<Options> DefaultOptions() {
  base::Result<std::string> config = base::ConfigFolder();
  if (!config) return base::Fail(config.error());
  base::Result<HostUser> user = CurrentHostUser();
  if (!user) return base::Fail(user.error());
  Options options;
  // The folder of this path also decides where ConfigureContainer places the identity file.
  options.state_path = base::JoinPath(base::JoinPath(*config, "wintrope-launcher"), "deployment.json");
  options.host_user = std::move(*user);
  options.host = std::make_shared<SystemHost>();
  // Makes the constructor create a StatusWatch. Without it the watch stays null and each status
  // asks Docker directly.
  options.watch_docker = true;
  options.launcher_version = std::string(buildconfig::kVersion);
  options.headless_releases = {.url = std::string(buildconfig::kHeadlessReleaseUrl),
                               .repository = std::string(buildconfig::kImageRepository),
                               .public_key = std::string(buildconfig::kHeadlessReleasePublicKey)};
  options.minimum_engine_major = buildconfig::kMinimumEngineMajor;
#ifdef _WIN32
  options.windows_setup = windowssetup::NewWindowsSetupHost();
#endif
  return options;
}

// Builds each part before the Deployment exists, so a failure returns an error and no half-built
// object. The container definition is checked before the record store is opened.
base::Result<std::unique_ptr<Deployment>> Open(Options options) {
  if (options.state_path.empty() || !options.host) {
    return base::Fail("launcher state path and Docker discovery are required");
  }
  // The two functions are filled in only when the caller left them empty, so a caller can supply
  // its own.
  if (!options.read_host_system) options.read_host_system = ReadHostSystem;
  if (!options.start_terminal) options.start_terminal = StartDockerTerminal;
  base::Result<ContainerConfig> container =
      ConfigureContainer(options.host_user, options.state_path, options.launcher_version);
  if (!container) return base::Fail(container.error());
  base::Result<std::unique_ptr<RecordStore>> records = RecordStore::Open(options.state_path);
  if (!records) return base::Fail(base::InFile(records.error(), options.state_path));

  // Stays empty when no release source is configured. That is no error: Channels then lists its
  // entries as unavailable.
  std::optional<headlessreleases::Client> releases;
  if (options.headless_releases.Enabled()) {
    const headlessreleases::Config& c = options.headless_releases;
    base::Result<headlessreleases::Client> client =
        headlessreleases::New(c.url, c.repository, c.public_key, options.release_http);
    if (!client) return base::Fail(client.error());
    releases = std::move(*client);
  }
  // The options are moved last, because the container definition and the release client are built
  // from them above.
  return std::unique_ptr<Deployment>(
      new Deployment(std::move(options), std::move(*container), std::move(*records), std::move(releases)));
}

// Members are initialised in the order the class declares them, not in the order written here.
// readiness_ uses checks_ and the host, and watch_ uses options_, so those must be declared
// earlier. The lambda holds its own shared pointer, which keeps the host alive as long as the
// watch keeps the function.
Deployment::Deployment(Options options, ContainerConfig container, std::unique_ptr<RecordStore> records,
                       std::optional<headlessreleases::Client> releases)
    : options_(std::move(options)),
      checks_(std::move(container)),
      readiness_(checks_, *options_.host),
      records_(std::move(records)),
      releases_(std::move(releases)),
      watch_(options_.watch_docker
                 ? std::make_unique<StatusWatch>(StatusWatchOptions{
                       .client_config = options_.host->ClientConfigFolder(),
                       .client_files = [host = options_.host] { return host->ClientFingerprint(); }})
                 : nullptr) {}

std::vector<Channel> Deployment::Channels() const {
  bool available = releases_.has_value();
  std::vector<Channel> list = {{"latest", "Latest", "The latest public version of Wintrope.", available, false}};
  // Either pre-release word brings both channels: a beta launcher also offers alpha.
  if (!PrereleaseWord(options_.launcher_version).empty()) {
    list.push_back({"alpha", "Alpha", "An early version for internal testing.", available, false});
    list.push_back({"beta", "Beta", "A preview version for internal testing.", available, false});
  }
  return list;
}

std::vector<Channel> Deployment::ReleaseChannels() const {
  std::vector<Channel> list = Channels();
  std::erase_if(list, [](const Channel& c) { return c.build; });
  return list;
}

// The pre-release word doubles as the channel name. Channels lists it under the same condition, so
// the default is always an allowed channel.
std::string Deployment::DefaultChannel() const {
  std::string word = PrereleaseWord(options_.launcher_version);
  return word.empty() ? "latest" : word;
}

// Looks at the name alone; a channel can be allowed while it is unavailable.
bool Deployment::AllowsChannel(std::string_view name) const {
  for (const Channel& c : Channels()) {
    if (c.name == name) return true;
  }
  return false;
}

base::Result<docker::Client> Deployment::Connect(const base::Context& ctx, std::string* endpoint) const {
  base::Result<docker::Command> command = options_.host->Discover();
  if (!command) return base::Fail(command.error());
  base::Result<docker::Client> client = docker::Connect(
      ctx, std::move(*command), {.minimum_engine_major = options_.minimum_engine_major, .endpoint = endpoint});
  // Empty means that no engine has been recorded yet, and then whichever engine answers is
  // accepted.
  const std::string recorded = records_->CurrentRecord().endpoint;
  if (!client) {
    const auto* unavailable = base::As<docker::EngineUnavailableError>(client.error());
    // An engine that does not answer still tells its endpoint. If that differs from the recorded
    // one, the user learns of the switch and not merely that Docker is unavailable.
    if (!recorded.empty() && unavailable && unavailable->endpoint != recorded) return base::Fail(DifferentEngine());
    return client;
  }
  if (!recorded.empty() && client->Endpoint() != recorded) return base::Fail(DifferentEngine());
  return client;
}

deployment::Status Deployment::CheckStatus(const base::Context& ctx) {
  // Discards what the watch knows, so that this check asks Docker again where a plain GetStatus
  // could reuse earlier answers.
  if (watch_) watch_->Invalidate();
  return GetStatus(ctx);
}

// An empty text marks the end of an action and is not logged. The watch is invalidated at both
// ends, since an action may change what Docker reports, and only after the lock has been released.
void Deployment::SetBusy(const std::string& text) {
  if (!text.empty()) base::Logf("launcher: {}", text);
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = text;
  }
  if (watch_) watch_->Invalidate();
}

std::string Deployment::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

base::Error Deployment::PrepareIdentity(const base::Context& ctx, bool running) const {
  const Host& host = *options_.host;
  return PrepareIdentityFile(
      ctx, [&host](const base::Context& c) { return host.ReadIdentity(c); }, options_.host_user.platform,
      container().identity_file, running);
}

DiskUsageReport Deployment::DiskUsage(const base::Context& parent) {
  const base::ScopedContext limited = base::WithTimeout(parent, kDiskUsageLimit);
  const base::Context& ctx = limited.ctx();

  deployment::DiskUsage use;
  // Measured first, so that the folder's size is known without Docker.
  base::Result<int64_t> folder = FolderSize(ctx, container().data);
  if (folder) {
    use.data_folder = *folder;
  } else {
    base::Logf("launcher: measure data folder: {}", base::EscapeForLog(folder.error().Text()));
    // -1 stands for an unknown size, here and below, to tell it from an empty folder's 0.
    use.data_folder = -1;
  }

  base::Result<docker::Client> client = Connect(ctx);
  base::Result<docker::DiskUse> df =
      client ? client->DiskUsage(ctx) : base::Result<docker::DiskUse>(base::Fail(client.error()));
  // Without Docker the folder's size is still returned, next to the error.
  if (!df) return {{-1, use.data_folder, -1, 0}, df.error()};

  auto volume = df->volumes.find(container().volume);
  use.home_volume = volume == df->volumes.end() ? -1 : volume->second;

  std::vector<std::string> own;
  {
    // Gathers every image ID the record mentions. Duplicates do no harm, because each listed image
    // is tested once against the whole set.
    const Record record = records_->CurrentRecord();
    own.push_back(record.image_id);
    own.insert(own.end(), record.images.begin(), record.images.end());
    for (const auto* p : {&record.installed, &record.previous, &record.prepared}) {
      if (*p) own.push_back((*p)->image_id);
    }
  }
  for (std::string& id : own) id = StripSha256(id);

  int64_t sum = 0;
  for (const docker::ImageUsage& image : df->images) {
    std::string listed = StripSha256(image.id);
    // An empty ID is a prefix of every string and would claim a foreign image as ours.
    if (listed.empty()) continue;
    bool ours = false;
    // The listed ID may be a shortened one: "0123ab" matches a recorded "0123abcd...". An empty
    // recorded ID matches nothing, since the listed one is not empty here.
    for (const std::string& id : own) ours = ours || base::HasPrefix(id, listed);
    if (!ours) continue;
    ++use.image_count;
    // One unknown size makes the total unknown for good, while the count goes on: sizes 5, -1 and
    // 7 give a total of -1 and a count of 3.
    if (sum >= 0) sum = image.size < 0 ? -1 : sum + image.size;
  }
  use.images = sum;
  return {use, base::Error()};
}

base::Error Deployment::OpenFiles(const std::function<base::Error(const std::string& folder)>& opener) {
  base::LogLine("launcher: open files started");
  // The folder may not exist yet, so it is created first, open to its owner only. The opener runs
  // only if that succeeded.
  base::Error err = base::Wrap(base::MakeDirs(container().data, 0700), "prepare Wintrope folder");
  if (!err) err = opener(container().data);
  if (err) {
    base::Logf("launcher: open files failed: {}", base::EscapeForLog(err.Text()));
  } else {
    base::LogLine("launcher: open files completed");
  }
  return err;
}

base::Result<std::string> Deployment::BrowserURL(const base::Context& ctx) {
  base::Result<docker::Client> client = Connect(ctx);
  if (!client) return base::Fail(client.error());
  // Asks Docker directly and not through the watch, so the address is given out on the container's
  // current state. Whether the address responds is not tested here.
  base::Result<std::optional<docker::Container>> found = checks_.InspectRunnable(ctx, *client);
  if (!found) return base::Fail(found.error());
  if (!*found || !(*found)->state.running) return base::Fail("Wintrope is not running; choose Start to try again");
  return container().url();
}

// Works in three stages: copy the launcher's own state, let body() add Docker's answers, then
// derive the view and the log text. The last stage runs even if Docker fails, so the caller always
// receives a filled status.
deployment::Status Deployment::GetStatus(const base::Context& parent) {
  const base::ScopedContext limited = base::WithTimeout(parent, kStatusLimit);
  const base::Context& ctx = limited.ctx();

  deployment::Status s;
  StatusMarks marks;
  s.last_failure = failures_.LastFailure();
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.busy = busy_;
    s.build_output = build_output_;
  }
  // One copy serves the whole call, so the fields below and the watch see the same record even if
  // it is replaced meanwhile.
  const Record record = records_->CurrentRecord();
  {
    s.installed = record.installed;
    s.prepared = record.prepared;
    s.previous = record.previous;
    s.previous_image_id = record.previous_image_id;
    marks.installed = !record.image_id.empty();
  }
  s.channels = Channels();
  s.default_channel = DefaultChannel();
  s.launcher_version = options_.launcher_version;
  s.url = container().url();

  // Docker's answers come from the watch while nothing may have changed them.
  std::optional<StatusRound> round;
  if (watch_) round = watch_->Begin({.record = record, .last_failure = s.last_failure, .busy = !s.busy.empty()});
  // Returns at the first failure and leaves in s what was learnt until then, such as docker_ready
  // without a container.
  auto body = [&]() -> base::Error {
    // The round receives the query as a function, so it can run it or answer from what it already
    // holds. The same applies to the container and the image list below.
    base::Result<docker::Client> client =
        round ? round->Connect([&](std::string* endpoint) { return Connect(ctx, endpoint); }) : Connect(ctx);
    if (!client) {
      s.message = client.error().Text();
      return client.error();
    }
    s.docker_ready = true;
    s.docker_context = client->context;

    auto inspect = [&] { return checks_.InspectManaged(ctx, *client); };
    base::Result<std::optional<docker::Container>> found = round ? round->InspectManaged(inspect) : inspect();
    if (!found) {
      s.message = found.error().Text();
      s.container_state = "unavailable";
      return found.error();
    }
    std::optional<std::string> image;
    if (const std::optional<docker::Container>& c = *found) {
      image = c->image;
      s.image_id = c->image;
      s.container_state = c->state.status;
      // The container decides over the record: if it runs another image, the recorded details do
      // not describe it and are replaced by the bare image ID.
      if (!s.installed || s.installed->image_id != c->image) s.installed = PreparedImage{.image_id = c->image};
      // Both checks run before either is judged, so that the message can name both problems.
      base::Error mounts = checks_.CheckMounts(*c);
      base::Error runtime = checks_.CheckRuntime(*c);
      if (mounts || runtime) {
        const bool running = c->state.status == "running" || c->state.status == "restarting";
        // Repair needs correct mounts; with wrong ones neither repair nor stop is offered. A
        // runtime mismatch alone allows repair, and also stop while the container runs or
        // restarts.
        s.can_repair = !mounts;
        s.can_stop = !mounts && running;
        s.container_state = "unavailable";
        base::Error failure = mounts && runtime ? base::New(mounts.Text() + "\n" + runtime.Text())
                                                : (mounts ? mounts : runtime);
        s.message = failure.Text();
        return failure;
      }
      if (c->state.status == "running") {
        // A container without a health check never counts as ready.
        s.browser_ready = c->state.health && c->state.health->status == "healthy" && readiness_.CheckHttp(ctx, s.url);
        if (s.browser_ready) {
          s.message = "Your local browser address is available.";
          // A reachable Wintrope outdates an earlier failed start. The copy in s was taken before
          // this point, so it has to be cleared separately.
          failures_.ForgetFailedStart();
          if (s.last_failure && StartsWintrope(s.last_failure->action)) s.last_failure.reset();
        } else {
          s.message = "The container is running, but its local browser address is not responding yet.";
        }
      } else {
        s.message = "The container is stopped. Choose Start container to open it again.";
      }
    }
    auto list = [&] { return client->ImageIDs(ctx); };
    // The image is passed as an optional: it is empty when no container was found, which is not a
    // failure.
    return ReconcileImages(
        s, marks, image, [&] { return round ? round->ImageIDs(list) : list(); },
        [this](std::string_view name) { return AllowsChannel(name); });
  };
  base::Error failure = body();
  // The round is moved away here, so body() must have finished with it.
  if (round) watch_->Finish(std::move(*round), ctx);

  // Read after body(), which may have replaced s.installed. An installed beta under a release
  // launcher is not allowed there and falls back to "latest".
  s.update_channel = s.installed && AllowsChannel(s.installed->channel) ? s.installed->channel : s.default_channel;
  s.view = Present(marks.installed, marks.recoverable, failure, s);
  if (base::Error setup = PresentSetup(ctx, s, failure)) {
    failure = failure ? base::New(failure.Text() + "; " + setup.Text()) : setup;
  }

  // Warnings with details join the failure in one text, so a status with warnings but no failure
  // is logged as well.
  std::string text = failure ? failure.Text() : "";
  for (const Warning& w : s.warnings) {
    if (w.details.empty()) continue;
    text += (text.empty() ? "" : "; ") + w.details;
  }
  LogStatusFailure(text);
  return s;
}

void Deployment::LogStatusFailure(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Repeated polls with the same outcome write one line; a new line appears only when the text
  // changes.
  if (text == status_failure_) return;
  status_failure_ = text;
  // Logged under the lock, so that two polls' lines keep the order of their
  // changes.
  if (text.empty()) {
    base::LogLine("launcher: status check succeeded again");
  } else {
    base::Logf("launcher: status check failed: {}", base::EscapeForLog(text));
  }
}

}  // namespace wl::deployment
