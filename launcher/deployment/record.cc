#include "launcher/deployment/record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/docker/fieldreader.h"

namespace wl::deployment {
namespace {

using docker::FieldReader;

// Hand-edited files may hold anything: an error quotes at most this much of
// a bad value.
constexpr size_t kQuotedValueCap = 100;

std::string QuoteCapped(std::string_view value) {
  if (value.size() <= kQuotedValueCap) return base::Quote(value);
  return base::Quote(std::string(value.substr(0, kQuotedValueCap)) + "…");
}

void ReadRelease(FieldReader& r, const base::Json& obj, headlessreleases::Release* out, std::string_view where) {
  if (!obj.is_object()) {
    if (!obj.is_null()) r.Mismatch(obj, "an object", where);
    return;
  }
  r.Text(obj, "version", &out->Version, fmt::format("{}.version", where));
  r.Text(obj, "architecture", &out->Architecture, fmt::format("{}.architecture", where));
  r.Text(obj, "reference", &out->Reference, fmt::format("{}.reference", where));
}

std::optional<PreparedImage> ReadPrepared(FieldReader& r, const base::Json& doc, std::string_view key) {
  const base::Json* obj = r.Object(doc, key, key);
  if (!obj) return std::nullopt;
  PreparedImage p;
  r.Flag(*obj, "reused", &p.Reused, fmt::format("{}.reused", key));
  if (const base::Json* rel = FieldReader::Member(*obj, "release")) {
    headlessreleases::Release release;
    ReadRelease(r, *rel, &release, fmt::format("{}.release", key));
    p.Release = std::move(release);
  }
  r.Text(*obj, "channel", &p.Channel, fmt::format("{}.channel", key));
  r.Text(*obj, "imageID", &p.ImageID, fmt::format("{}.imageID", key));
  r.Text(*obj, "preparedAt", &p.PreparedAt, fmt::format("{}.preparedAt", key));
  return p;
}

base::OrderedJson ReleaseJson(const headlessreleases::Release& release) { return base::OrderedJson(release); }

base::OrderedJson PreparedJson(const PreparedImage& p) {
  base::OrderedJson j = base::OrderedJson::object();
  if (p.Reused) j["reused"] = true;
  if (p.Release) j["release"] = ReleaseJson(*p.Release);
  j["channel"] = p.Channel;
  j["imageID"] = p.ImageID;
  j["preparedAt"] = p.PreparedAt;
  return j;
}

// Image IDs of the record become positional arguments of the Docker client
// ("image rm <ID>"); a hand-edited "-f" must not be read as an option.
base::Error CheckImageIDs(const record& r) {
  auto check = [](std::string_view id, std::string_view where) -> base::Error {
    if (id.empty() || validImageID(id)) return base::Error();
    return base::New(fmt::format("invalid image ID {} at {}", QuoteCapped(id), where));
  };
  const std::pair<const std::optional<PreparedImage>*, std::string_view> prepared[] = {
      {&r.Installed, "installed.imageID"}, {&r.Prepared, "prepared.imageID"}, {&r.Previous, "previous.imageID"}};
  for (const auto& [p, where] : prepared) {
    if (*p) {
      if (base::Error e = check((*p)->ImageID, where)) return e;
    }
  }
  if (base::Error e = check(r.ImageID, "imageID")) return e;
  if (base::Error e = check(r.PreviousImageID, "previousImageID")) return e;
  for (const std::string& id : r.Images) {
    if (base::Error e = check(id, "images")) return e;
  }
  return base::Error();
}

}  // namespace

void to_json(base::OrderedJson& j, const PreparedImage& p) { j = PreparedJson(p); }

bool validImageID(std::string_view id) {
  if (id.size() != 7 + 64 || !base::HasPrefix(id, "sha256:")) return false;
  for (char c : id.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<record> decodeRecord(std::string_view text) {
  base::Result<base::Json> doc = base::Parse(text);
  if (!doc) return base::Fail(doc.error());
  record r;
  if (doc->is_null()) return r;
  FieldReader reader;
  if (!doc->is_object()) {
    reader.Mismatch(*doc, "an object", "the settings");
    return base::Fail(reader.Err());
  }
  if (const base::Json* setup = reader.Object(*doc, "setup", "setup")) {
    SetupRecord s;
    reader.Text(*setup, "phase", &s.Phase, "setup.phase");
    reader.Text(*setup, "restartBootID", &s.RestartBootID, "setup.restartBootID");
    reader.Flag(*setup, "startOnLogin", &s.StartOnLogin, "setup.startOnLogin");
    reader.Text(*setup, "failure", &s.Failure, "setup.failure");
    reader.Texts(*setup, "warnings", &s.Warnings, "setup.warnings");
    r.Setup = std::move(s);
  }
  if (const base::Json* releases = reader.Object(*doc, "releases", "releases")) {
    for (auto it = releases->begin(); it != releases->end(); ++it) {
      headlessreleases::Release release;
      ReadRelease(reader, *it, &release, "releases");
      r.Releases[it.key()] = std::move(release);
    }
  }
  r.Installed = ReadPrepared(reader, *doc, "installed");
  r.Prepared = ReadPrepared(reader, *doc, "prepared");
  r.Previous = ReadPrepared(reader, *doc, "previous");
  reader.Text(*doc, "endpoint", &r.Endpoint, "endpoint");
  reader.Text(*doc, "imageID", &r.ImageID, "imageID");
  reader.Text(*doc, "previousImageID", &r.PreviousImageID, "previousImageID");
  reader.Texts(*doc, "images", &r.Images, "images");
  if (base::Error e = reader.Err()) return base::Fail(e);
  if (base::Error e = CheckImageIDs(r)) return base::Fail(e);
  return r;
}

std::string encodeRecord(const record& r) {
  base::OrderedJson j = base::OrderedJson::object();
  if (r.Setup) {
    base::OrderedJson s = base::OrderedJson::object();
    s["phase"] = r.Setup->Phase;
    if (!r.Setup->RestartBootID.empty()) s["restartBootID"] = r.Setup->RestartBootID;
    s["startOnLogin"] = r.Setup->StartOnLogin;
    if (!r.Setup->Failure.empty()) s["failure"] = r.Setup->Failure;
    if (!r.Setup->Warnings.empty()) s["warnings"] = r.Setup->Warnings;
    j["setup"] = std::move(s);
  }
  if (!r.Releases.empty()) {
    // std::map: keys in byte order.
    base::OrderedJson releases = base::OrderedJson::object();
    for (const auto& [key, release] : r.Releases) releases[key] = ReleaseJson(release);
    j["releases"] = std::move(releases);
  }
  if (r.Installed) j["installed"] = PreparedJson(*r.Installed);
  if (r.Prepared) j["prepared"] = PreparedJson(*r.Prepared);
  if (r.Previous) j["previous"] = PreparedJson(*r.Previous);
  j["endpoint"] = r.Endpoint;
  j["imageID"] = r.ImageID;
  j["previousImageID"] = r.PreviousImageID;
  if (!r.Images.empty()) j["images"] = r.Images;
  return base::DumpIndented(j, 2);
}

base::Result<record> readRecord(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return record{};
    return base::Fail(base::Wrap(text.error(), "read launcher settings"));
  }
  base::Result<record> r = decodeRecord(*text);
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("read launcher settings at {}", path)));
  if (!r->Installed && !r->ImageID.empty()) r->Installed = PreparedImage{.ImageID = r->ImageID};
  if (!r->Previous && !r->PreviousImageID.empty()) r->Previous = PreparedImage{.ImageID = r->PreviousImageID};
  return r;
}

base::Result<recordWrite> stageRecord(const std::string& path, record next) {
  next.PreviousImageID = next.Previous ? next.Previous->ImageID : "";
  std::string bytes = encodeRecord(next);

  std::string dir = base::DirName(path);
  if (base::Error e = base::MakeDirs(dir, 0700)) {
    return base::Fail(base::Wrap(e, "create launcher settings directory"));
  }
  std::string temp = base::JoinPath(dir, ".deployment-XXXXXX.json");
  // Created 0600, in the target's own folder so that the rename stays on one
  // file system.
  int fd = ::mkostemps(temp.data(), 5, O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SystemError("create temporary launcher settings", errno));

  std::vector<base::Error> failures;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      failures.push_back(base::SystemError("write " + temp, errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (failures.empty() && ::fsync(fd) != 0) failures.push_back(base::SystemError("sync " + temp, errno));
  if (::close(fd) != 0) failures.push_back(base::SystemError("close " + temp, errno));
  if (!failures.empty()) {
    ::unlink(temp.c_str());
    std::string text = "write launcher settings: ";
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) text += '\n';
      text += failures[i].Text();
    }
    return base::Fail(base::WithText(failures.front(), std::move(text)));
  }
  return recordWrite{std::move(next), std::move(temp)};
}

base::Error replaceRecord(const std::string& path, const recordWrite& write) {
  if (::rename(write.tempPath.c_str(), path.c_str()) != 0) {
    return base::Wrap(base::SystemError("rename " + write.tempPath + " " + path, errno), "replace launcher settings");
  }
  // The rename reaches the disk with the folder.
  int dfd = ::open(base::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::Error();
}

void recordWrite::discard() const {
  if (tempPath.empty()) return;
  if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT) {
    base::Logf("remove temporary launcher settings: {}", base::SystemError("remove " + tempPath, errno).Text());
  }
}

}  // namespace wl::deployment
