#include "launcher/deployment/deployment.h"

#include <re2/re2.h>

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/buildconfig/buildconfig.h"
#include "launcher/deployment/words.h"
#include "launcher/docker/discover.h"
#include "launcher/docker/fieldreader.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

constexpr auto kDiskUsageLimit = std::chrono::seconds(60);

const base::Error& DifferentEngine() {
  static const base::Error e = problem(
      "Docker is using a different local engine. Switch back to the engine this Launcher uses, then check again.");
  return e;
}

// The pre-release word ("alpha" or "beta") of a launcher version, or "" for
// a release launcher.
std::string PrereleaseWord(const std::string& version) {
  static const RE2 kPrerelease(R"(^v?[0-9]+\.[0-9]+\.[0-9]+-(alpha|beta)(\.[0-9A-Za-z-]+)*(\+[0-9A-Za-z.-]+)?$)");
  std::string word;
  if (!RE2::FullMatch(version, kPrerelease, &word)) return "";
  return word;
}

std::string StripSha256(std::string_view id) {
  if (base::HasPrefix(id, "sha256:")) id.remove_prefix(7);
  return std::string(id);
}

// The sizes of the regular files under root; symbolic links and other special
// entries count nothing and are not followed. A missing folder is 0.
base::Result<int64_t> FolderSize(const base::Context& ctx, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return int64_t{0};
    return base::Fail(base::SystemError(root, ec.value()));
  }
  // The folder itself may be a link (to another disk, say): the container's
  // bind mount follows it, so the measure does too. Below it nothing is.
  if (!fs::is_directory(root, ec)) {
    if (ec) return base::Fail(base::SystemError(root, ec.value()));
    uintmax_t size = fs::is_regular_file(root, ec) ? fs::file_size(root, ec) : 0;
    if (ec) return base::Fail(base::SystemError(root, ec.value()));
    return static_cast<int64_t>(size);
  }
  int64_t total = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(st)) continue;
    uintmax_t size = it->file_size(ec);
    if (ec) break;
    total += static_cast<int64_t>(size);
  }
  if (ec) return base::Fail(base::SystemError(root, ec.value()));
  return total;
}

}  // namespace

void to_json(base::OrderedJson& j, const Channel& c) {
  j = base::OrderedJson{{"name", c.Name},
                        {"label", c.Label},
                        {"description", c.Description},
                        {"available", c.Available},
                        {"build", c.Build}};
}

void to_json(base::OrderedJson& j, const DiskUsage& d) {
  j = base::OrderedJson{
      {"homeVolume", d.HomeVolume}, {"dataFolder", d.DataFolder}, {"images", d.Images}, {"imageCount", d.ImageCount}};
}

base::Error applyBuildConfiguration(std::string_view document, Options& options) {
  auto fail = [](base::Error e) { return base::Wrap(e, "read bundled launcher release configuration"); };
  base::Result<base::Json> doc = base::Parse(document);
  if (!doc) return fail(doc.error());
  docker::FieldReader r;
  if (!doc->is_object() && !doc->is_null()) r.Mismatch(*doc, "an object", "the build configuration");
  std::string version, repository, url, key;
  r.Text(*doc, "version", &version, "version");
  r.Text(*doc, "imageRepository", &repository, "imageRepository");
  r.Text(*doc, "headlessReleaseURL", &url, "headlessReleaseURL");
  r.Text(*doc, "headlessReleasePublicKey", &key, "headlessReleasePublicKey");
  if (base::Error e = r.Err()) return fail(e);
  options.LauncherVersion = std::move(version);
  options.HeadlessReleases = {.URL = std::move(url), .Repository = std::move(repository), .PublicKey = std::move(key)};
  return base::Error();
}

base::Result<Options> DefaultOptions() {
  base::Result<std::string> config = userConfigDir();
  if (!config) return base::Fail(config.error());
  base::Result<HostUser> user = currentHostUser();
  if (!user) return base::Fail(user.error());
  Options options;
  options.StatePath = base::JoinPath(base::JoinPath(*config, "wintrope-launcher"), "deployment.json");
  options.HostUser = std::move(*user);
  options.Discover = [] { return docker::Discover(); };
  if (base::Error e = applyBuildConfiguration(buildconfig::Document(), options)) return base::Fail(e);
  return options;
}

base::Result<std::unique_ptr<Deployment>> Open(Options options) {
  if (options.StatePath.empty() || !options.Discover) {
    return base::Fail("launcher state path and Docker discovery are required");
  }
  base::Result<containerConfig> container =
      configureContainer(options.HostUser, options.StatePath, options.LauncherVersion);
  if (!container) return base::Fail(container.error());
  if (!options.ReadIdentity) options.ReadIdentity = readHostIdentity;
  base::Result<record> rec = readRecord(options.StatePath);
  if (!rec) return base::Fail(rec.error());

  std::unique_ptr<Deployment> d(new Deployment());
  if (options.HeadlessReleases.Enabled()) {
    const headlessreleases::Config& c = options.HeadlessReleases;
    base::Result<headlessreleases::Client> client =
        headlessreleases::New(c.URL, c.Repository, c.PublicKey, options.ReleaseHTTP);
    if (!client) return base::Fail(client.error());
    d->releases_ = std::move(*client);
  }
  d->options_ = std::move(options);
  d->container_ = std::move(*container);
  d->record_ = std::move(*rec);
  return d;
}

std::vector<Channel> Deployment::channels() const {
  bool available = releases_.has_value();
  std::vector<Channel> list = {{"latest", "Latest", "The latest public version of Wintrope.", available, false}};
  if (!PrereleaseWord(options_.LauncherVersion).empty()) {
    list.push_back({"alpha", "Alpha", "An early version for internal testing.", available, false});
    list.push_back({"beta", "Beta", "A preview version for internal testing.", available, false});
  }
  return list;
}

std::vector<Channel> Deployment::ReleaseChannels() const {
  std::vector<Channel> list = channels();
  std::erase_if(list, [](const Channel& c) { return c.Build; });
  return list;
}

std::string Deployment::defaultChannel() const {
  std::string word = PrereleaseWord(options_.LauncherVersion);
  return word.empty() ? "latest" : word;
}

bool Deployment::allowsChannel(std::string_view name) const {
  for (const Channel& c : channels()) {
    if (c.Name == name) return true;
  }
  return false;
}

base::Result<docker::Client> Deployment::connect(const base::Context& ctx) {
  base::Result<docker::Command> command = options_.Discover();
  if (!command) return base::Fail(command.error());
  base::Result<docker::Client> client =
      docker::Connect(ctx, std::move(*command), {.MinimumEngineMajor = options_.MinimumEngineMajor});
  std::string recorded;
  {
    std::lock_guard<std::mutex> lock(mu_);
    recorded = record_.Endpoint;
  }
  if (!client) {
    const auto* unavailable = base::As<docker::EngineUnavailableError>(client.error());
    if (!recorded.empty() && unavailable && unavailable->Endpoint != recorded) return base::Fail(DifferentEngine());
    return client;
  }
  if (!recorded.empty() && client->Endpoint() != recorded) return base::Fail(DifferentEngine());
  return client;
}

void Deployment::setBusy(const std::string& text) {
  if (!text.empty()) base::Logf("launcher: {}", text);
  std::lock_guard<std::mutex> lock(mu_);
  busy_ = text;
}

std::string Deployment::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

record Deployment::currentRecord() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_;
}

base::Result<recordWrite> Deployment::prepareRecord(record next) const {
  return stageRecord(options_.StatePath, std::move(next));
}

base::Error Deployment::publishRecord(const recordWrite& write) {
  if (base::Error e = replaceRecord(options_.StatePath, write)) return e;
  std::lock_guard<std::mutex> lock(mu_);
  record_ = write.next;
  return base::Error();
}

base::Error Deployment::retain(record next) {
  base::Result<recordWrite> write = prepareRecord(std::move(next));
  if (!write) return write.error();
  base::Error e = publishRecord(*write);
  write->discard();
  return e;
}

base::Error Deployment::prepareIdentity(const base::Context& ctx, bool running) const {
  return prepareIdentityFile(ctx, options_.ReadIdentity, options_.HostUser.Platform, container_.identityFile, running);
}

std::pair<DiskUsage, base::Error> Deployment::DiskUsage(const base::Context& parent) {
  base::WithCancelResult limited = base::WithTimeout(parent, kDiskUsageLimit);
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{limited.cancel};
  const base::Context& ctx = limited.ctx;

  deployment::DiskUsage use;
  // Measured first, so that the folder's size is known without Docker.
  base::Result<int64_t> folder = FolderSize(ctx, container_.data);
  if (folder) {
    use.DataFolder = *folder;
  } else {
    base::Logf("launcher: measure data folder: {}", base::EscapeLineBreaks(folder.error().Text()));
    use.DataFolder = -1;
  }

  base::Result<docker::Client> client = connect(ctx);
  base::Result<docker::DiskUse> df =
      client ? client->DiskUsage(ctx) : base::Result<docker::DiskUse>(base::Fail(client.error()));
  if (!df) return {{-1, use.DataFolder, -1, 0}, df.error()};

  auto volume = df->Volumes.find(container_.volume);
  use.HomeVolume = volume == df->Volumes.end() ? -1 : volume->second;

  std::vector<std::string> own;
  {
    std::lock_guard<std::mutex> lock(mu_);
    own.push_back(record_.ImageID);
    own.insert(own.end(), record_.Images.begin(), record_.Images.end());
    for (const auto* p : {&record_.Installed, &record_.Previous, &record_.Prepared}) {
      if (*p) own.push_back((*p)->ImageID);
    }
  }
  for (std::string& id : own) id = StripSha256(id);

  int64_t sum = 0;
  for (const docker::ImageUsage& image : df->Images) {
    std::string listed = StripSha256(image.ID);
    if (listed.empty()) continue;
    bool ours = false;
    for (const std::string& id : own) ours = ours || base::HasPrefix(id, listed);
    if (!ours) continue;
    ++use.ImageCount;
    if (sum >= 0) sum = image.Size < 0 ? -1 : sum + image.Size;
  }
  use.Images = sum;
  return {use, base::Error()};
}

base::Error Deployment::OpenFiles(const std::function<base::Error(const std::string& folder)>& opener) {
  base::LogLine("launcher: open files started");
  base::Error err = base::Wrap(base::MakeDirs(container_.data, 0700), "prepare Wintrope folder");
  if (!err) err = opener(container_.data);
  if (err) {
    base::Logf("launcher: open files failed: {}", base::EscapeLineBreaks(err.Text()));
  } else {
    base::LogLine("launcher: open files completed");
  }
  return err;
}

}  // namespace wl::deployment
