// The settings record of one deployment: the file deployment.json and the
// copy in memory that every reader gets. The copy changes only after a write
// reached the file.
//
// Locks: mu_ guards the copy and is held only to copy or swap it, never during
// file work; no other lock is taken under it. Reads may come from any thread;
// writers hold the deployment's operation lock, so writes never overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "launcher/deployment/record.h"

namespace wl::deployment {

class RecordStore {
 public:
  // Removes what crashed writes left beside the record (RemoveStaleStagedRecords),
  // then reads the record (ReadRecord; its errors).
  static base::Result<std::unique_ptr<RecordStore>> Open(std::string path);

  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  const std::string& path() const { return path_; }

  // A copy of the record.
  Record CurrentRecord() const;

  // The staged write: stage beside the file (StageRecord), publish by rename
  // (ReplaceRecord; then the copy in memory becomes next), and discard the
  // staged file on every way out. Retain does all three.
  base::Result<RecordWrite> PrepareRecord(Record next) const;
  base::Error PublishRecord(RecordWrite& write);
  base::Error Retain(Record next);
  // PublishRecord for a write that puts an image in place as the installed
  // one: its entry counts as a new one even when it equals the old.
  base::Error PublishInstall(RecordWrite& write);

  // Which installed-image entry the copy holds, as a number that changes
  // whenever a published record's entry was put in place anew
  // (PublishInstall) or differs from the one before; copies that keep the
  // entry leave it alone. Readers that must not mix two installed images
  // compare it before and after their work.
  uint64_t InstalledGeneration() const;

 private:
  RecordStore(std::string path, Record record) : path_(std::move(path)), record_(std::move(record)) {}
  base::Error Publish(RecordWrite& write, bool install);

  const std::string path_;
  mutable std::mutex mu_;
  Record record_;                     // guarded by mu_
  uint64_t installed_generation_ = 0;  // guarded by mu_
};

// Whether a file name has the form of the files StageRecord stages, now or
// in earlier launchers: ".deployment-", ten base32 letters or six letters or
// digits, ".json".
bool IsStagedRecordName(std::string_view name);

// Removes the regular files of this user in the record's folder whose names
// have the staged form: a write that was cut short by a crash leaves one
// behind for ever. Anything else in the folder stays. A file that cannot be
// removed is logged and left.
void RemoveStaleStagedRecords(const std::string& path);

}  // namespace wl::deployment
