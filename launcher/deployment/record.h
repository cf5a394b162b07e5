// The settings record deployment.json: which image runs, which was
// downloaded and which came before, the verified releases, the Docker
// engine in use, the images the launcher keeps, and the guided setup's state.
//
// The file is read once when the deployment opens and written whole: a new
// file beside it, flushed, then renamed over it, so a crash at any moment
// leaves the old record or the new one. Writing is split in two halves so
// that an action can stage the next record, replace the container, and only
// then publish it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/staged_file.h"
#include "launcher/headlessreleases/release.h"
#include "shell/record.h"

namespace wl::deployment {

struct PreparedImage {
  bool reused = false;                               // "reused"?, kept as read; never set by this launcher
  std::optional<headlessreleases::Release> release;  // "release"?
  std::string channel;                               // "channel": "latest", "alpha" or "beta"
  std::string image_id;                               // "imageID": "sha256:" and 64 hexadecimal digits
  std::string prepared_at;                            // "preparedAt": UTC, RFC 3339, whole seconds

  friend bool operator==(const PreparedImage&, const PreparedImage&) = default;
};

struct SetupRecord {
  std::string phase;                  // "phase"
  std::string restart_boot_id;          // "restartBootID"?
  bool start_on_login = false;          // "startOnLogin"
  std::string failure;                // "failure"?
  std::vector<std::string> warnings;  // "warnings"?

  friend bool operator==(const SetupRecord&, const SetupRecord&) = default;
};

struct Record {
  std::optional<SetupRecord> setup;                           // "setup"?
  std::map<std::string, headlessreleases::Release> releases;  // "releases"?: "channel/arch" -> release
  std::optional<PreparedImage> installed;                     // "installed"?
  std::optional<PreparedImage> prepared;                      // "prepared"?
  std::optional<PreparedImage> previous;                      // "previous"?
  std::string endpoint;                                       // "endpoint"
  std::string image_id;                                        // "imageID"
  std::string previous_image_id;                                // "previousImageID"
  std::vector<std::string> images;                            // "images"?

  friend bool operator==(const Record&, const Record&) = default;
};

// A staged write: the next record and its temporary file beside the target,
// removed when the write is dropped unpublished.
struct RecordWrite {
  Record next;
  base::StagedFile file;

  // Removes the temporary file now; a failure other than "missing" is logged.
  void discard();
};

// Whether id is an immutable image ID: "sha256:" and 64 lower-case
// hexadecimal digits.
bool ValidImageId(std::string_view id);

// The record at path. A missing file is an empty record. Records of older
// launchers are upgraded in memory (an image ID without its object gets
// one). Errors: "read launcher settings: %w" when the file cannot be read,
// "read launcher settings at <path>: %w" when it does not decode or names an
// image by something other than an immutable image ID.
base::Result<Record> ReadRecord(const std::string& path);

// The record from its JSON text, without the upgrade.
base::Result<Record> DecodeRecord(std::string_view text);
// The file's bytes: two-blank indentation, keys in field order, no final
// line end.
std::string EncodeRecord(const Record& r);

// The first half of a write: sets PreviousImageID from Previous, creates the
// folder (0700) and writes the encoding to a new ".deployment-*.json" file
// (0600) beside path, flushed to disk. Nothing is replaced yet. calls: the
// system's when null.
base::Result<RecordWrite> StageRecord(const std::string& path, Record next, base::FileCalls* calls = nullptr);
// The second half: renames the temporary file over the path it was staged
// for and flushes the folder. On failure the path keeps its old content.
base::Error ReplaceRecord(RecordWrite& write);

}  // namespace wl::deployment

// The same form in the settings record and towards the interface: "reused"
// only when set, "release" only when present.
template <>
struct wl::shell::Record<wl::deployment::PreparedImage> {
  static constexpr std::string_view kName = "PreparedImage";
  static constexpr auto kKeys = std::tuple(Key("reused", &deployment::PreparedImage::reused).OmitEmpty(),
                                           Key("release", &deployment::PreparedImage::release).OmitEmpty(),
                                           Key("channel", &deployment::PreparedImage::channel),
                                           Key("imageID", &deployment::PreparedImage::image_id),
                                           Key("preparedAt", &deployment::PreparedImage::prepared_at));
};
