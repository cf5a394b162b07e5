/*
 * Turns the launcher's settings record into JSON and back, and carries it from and to disk.
 * Reading goes from ReadRecord through DecodeRecord, where one JsonReader takes note of type
 * errors across the document and is asked for them at the end, and then through the check of image
 * IDs. Writing goes from StageRecord, which encodes into a temporary file, to ReplaceRecord, which
 * publishes the RecordWrite it is handed. Between calls the state lives in that RecordWrite, not
 * here.
 */
#include "launcher/deployment/record.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/json_reader.h"

namespace wl::deployment {
namespace {

// Hand-edited files may hold anything: an error quotes at most this much of
// a bad value.
constexpr size_t kQuotedValueCap = 100;

std::string QuoteCapped(std::string_view value) { return base::Quote(value, kQuotedValueCap); }

// Returns nothing to its caller: a wrong type is noted in r and surfaces through Err() in
// DecodeRecord. A JSON null is let through and leaves *out as it came.
void ReadRelease(base::JsonReader& r, const base::Json& obj, headlessreleases::Release* out, std::string_view where) {
  if (!obj.is_object()) {
    if (!obj.is_null()) r.Mismatch(obj, base::JsonKind::kObject, where);
    return;
  }
  r.Read(obj, "version", &out->version, fmt::format("{}.version", where));
  r.Read(obj, "architecture", &out->architecture, fmt::format("{}.architecture", where));
  r.Read(obj, "reference", &out->reference, fmt::format("{}.reference", where));
}

// The key is both the member's name and the start of its error paths: "installed" gives
// "installed.release.version" for a bad version. A missing key gives nullopt, which EncodeRecord
// leaves out again.
std::optional<PreparedImage> ReadPrepared(base::JsonReader& r, const base::Json& doc, std::string_view key) {
  if (!r.Member(doc, key)) return std::nullopt;
  const base::Json& obj = r.Object(doc, key, key);
  PreparedImage p;
  r.Read(obj, "reused", &p.reused, fmt::format("{}.reused", key));
  if (const base::Json* rel = r.Member(obj, "release")) {
    headlessreleases::Release release;
    ReadRelease(r, *rel, &release, fmt::format("{}.release", key));
    p.release = std::move(release);
  }
  r.Read(obj, "channel", &p.channel, fmt::format("{}.channel", key));
  r.Read(obj, "imageID", &p.image_id, fmt::format("{}.imageID", key));
  r.Read(obj, "preparedAt", &p.prepared_at, fmt::format("{}.preparedAt", key));
  return p;
}

// Image IDs of the record become positional arguments of the Docker client
// ("image rm <ID>"); a hand-edited "-f" must not be read as an option.
base::Error CheckImageIDs(const Record& r) {
  auto check = [](std::string_view id, std::string_view where) -> base::Error {
    // Empty means no image. EncodeRecord writes "imageID" and "previousImageID" even when empty,
    // so refusing it here would make such a record unreadable.
    if (id.empty() || ValidImageId(id)) return base::Error();
    return base::New(fmt::format("invalid image ID {} at {}", QuoteCapped(id), where));
  };
  const std::pair<const std::optional<PreparedImage>*, std::string_view> prepared[] = {
      {&r.installed, "installed.imageID"}, {&r.prepared, "prepared.imageID"}, {&r.previous, "previous.imageID"}};
  for (const auto& [p, where] : prepared) {
    // p points to an optional, so *p asks whether the entry is present.
    if (*p) {
      if (base::Error e = check((*p)->image_id, where)) return e;
    }
  }
  if (base::Error e = check(r.image_id, "imageID")) return e;
  if (base::Error e = check(r.previous_image_id, "previousImageID")) return e;
  for (const std::string& id : r.images) {
    if (base::Error e = check(id, "images")) return e;
  }
  return base::Error();
}

}  // namespace

bool ValidImageId(std::string_view id) {
  // 7 is the length of "sha256:", so 71 characters in all; with that settled, substr(7) below is
  // exactly the 64 digits.
  if (id.size() != 7 + 64 || !base::HasPrefix(id, "sha256:")) return false;
  for (char c : id.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<Record> DecodeRecord(std::string_view text) {
  base::Result<base::Json> doc = base::Parse(text);
  if (!doc) return base::Fail(doc.error());
  Record r;
  if (doc->is_null()) return r;
  base::JsonReader reader;
  if (!doc->is_object()) {
    reader.Mismatch(*doc, base::JsonKind::kObject, "the settings");
    return base::Fail(reader.Err());
  }
  // Presence is tested first so that a record without "setup" keeps nullopt instead of a default
  // SetupRecord, which would be written out at the next save.
  if (reader.Member(*doc, "setup")) {
    const base::Json& setup = reader.Object(*doc, "setup", "setup");
    SetupRecord s;
    reader.Read(setup, "phase", &s.phase, "setup.phase");
    reader.Read(setup, "restartBootID", &s.restart_boot_id, "setup.restartBootID");
    reader.Read(setup, "startOnLogin", &s.start_on_login, "setup.startOnLogin");
    reader.Read(setup, "failure", &s.failure, "setup.failure");
    reader.Read(setup, "warnings", &s.warnings, "setup.warnings");
    r.setup = std::move(s);
  }
  const base::Json& releases = reader.Object(*doc, "releases", "releases");
  for (auto it = releases.begin(); it != releases.end(); ++it) {
    headlessreleases::Release release;
    ReadRelease(reader, *it, &release, "releases");
    r.releases[it.key()] = std::move(release);
  }
  r.installed = ReadPrepared(reader, *doc, "installed");
  r.prepared = ReadPrepared(reader, *doc, "prepared");
  r.previous = ReadPrepared(reader, *doc, "previous");
  reader.Read(*doc, "endpoint", &r.endpoint, "endpoint");
  reader.Read(*doc, "imageID", &r.image_id, "imageID");
  reader.Read(*doc, "previousImageID", &r.previous_image_id, "previousImageID");
  reader.Read(*doc, "images", &r.images, "images");
  // The reads above return no status, so this must come before r is used. Type errors are thereby
  // reported ahead of bad image IDs.
  if (base::Error e = reader.Err()) return base::Fail(e);
  if (base::Error e = CheckImageIDs(r)) return base::Fail(e);
  return r;
}

// Keys appear in the order they are assigned here. An empty record still yields three keys,
// "endpoint", "imageID" and "previousImageID", each with an empty string.
std::string EncodeRecord(const Record& r) {
  base::OrderedJson j = base::OrderedJson::object();
  if (r.setup) {
    base::OrderedJson s = base::OrderedJson::object();
    s["phase"] = r.setup->phase;
    if (!r.setup->restart_boot_id.empty()) s["restartBootID"] = r.setup->restart_boot_id;
    s["startOnLogin"] = r.setup->start_on_login;
    if (!r.setup->failure.empty()) s["failure"] = r.setup->failure;
    if (!r.setup->warnings.empty()) s["warnings"] = r.setup->warnings;
    j["setup"] = std::move(s);
  }
  if (!r.releases.empty()) {
    // std::map: keys in byte order.
    base::OrderedJson releases = base::OrderedJson::object();
    for (const auto& [key, release] : r.releases) releases[key] = base::OrderedJson(release);
    j["releases"] = std::move(releases);
  }
  if (r.installed) j["installed"] = base::OrderedJson(*r.installed);
  if (r.prepared) j["prepared"] = base::OrderedJson(*r.prepared);
  if (r.previous) j["previous"] = base::OrderedJson(*r.previous);
  j["endpoint"] = r.endpoint;
  j["imageID"] = r.image_id;
  j["previousImageID"] = r.previous_image_id;
  if (!r.images.empty()) j["images"] = r.images;
  return base::DumpIndented(j, 2);
}

base::Result<Record> ReadRecord(const std::string& path) {
  base::Result<std::string> text = base::ReadRegularFile(path, 64 << 20);
  if (!text) {
    // Only a missing file counts as empty. Any other failure is passed on, or the next write would
    // replace a record that merely could not be read.
    if (base::IsNotExist(text.error())) return Record{};
    return base::Fail(base::Wrap(text.error(), "read launcher settings"));
  }
  base::Result<Record> r = DecodeRecord(*text);
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("read launcher settings at {}", path)));
  // Runs after DecodeRecord, so these IDs have passed the check. Without the second upgrade the
  // old previous ID would be lost at the next write, as StageRecord derives it from next.previous
  // alone.
  if (!r->installed && !r->image_id.empty()) r->installed = PreparedImage{.image_id = r->image_id};
  if (!r->previous && !r->previous_image_id.empty()) r->previous = PreparedImage{.image_id = r->previous_image_id};
  return r;
}

base::Result<RecordWrite> StageRecord(const std::string& path, Record next, base::FileCalls* calls) {
  // Clears the ID when there is no previous entry; a stale one would be turned back into an entry
  // by ReadRecord.
  next.previous_image_id = next.previous ? next.previous->image_id : "";
  std::string bytes = EncodeRecord(next);

  if (base::Error e = base::MakeDirs(base::DirName(path), 0700)) {
    return base::Fail(base::Wrap(e, "create launcher settings directory"));
  }
  // Prefix and suffix must match kStagedPrefix and kStagedSuffix in record_store.cc, or leftovers
  // of a crash are not recognised and stay.
  base::Result<base::StagedFile> file =
      base::StagedFile::Stage(path, {.prefix = ".deployment-", .suffix = ".json", .calls = calls});
  if (!file) return base::Fail(base::Wrap(file.error(), "create temporary launcher settings"));
  // Flushed now, before the caller replaces the container: publishing is
  // then only the rename.
  base::Error e = file->Write(bytes);
  if (!e) e = file->Finish();
  if (e) return base::Fail(base::Wrap(e, "write launcher settings"));
  return RecordWrite{std::move(next), std::move(*file)};
}

// Wrap is applied to a success too and must keep it one: RecordStore::Publish takes any error as a
// failed rename and leaves its copy in memory unchanged.
base::Error ReplaceRecord(RecordWrite& write) {
  return base::Wrap(write.file.Commit(), "replace launcher settings");
}

// Retain calls this after a successful publish as well as after a failed one, so it must also do
// no harm once the file was renamed.
void RecordWrite::discard() {
  if (base::Error e = file.Discard()) base::Logf("remove temporary launcher settings: {}", base::EscapeForLog(e.Text()));
}

}  // namespace wl::deployment
