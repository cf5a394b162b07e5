#include "launcher/deployment/record_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace wl::deployment {
namespace {

constexpr std::string_view kStagedPrefix = ".deployment-";
constexpr std::string_view kStagedSuffix = ".json";

bool IsLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBase32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// The unique parts of the staged names: ten base32 letters (the staged file
// of the base library), and six letters or digits (mkostemps), the form of
// earlier launchers whose leftovers may still lie there.
struct UniquePart {
  size_t length;
  bool (*allowed)(char);
};
constexpr UniquePart kUniqueParts[] = {{10, IsBase32}, {6, IsLetterOrDigit}};

}  // namespace

bool IsStagedRecordName(std::string_view name) {
  if (!base::HasPrefix(name, kStagedPrefix) || !name.ends_with(kStagedSuffix)) return false;
  std::string_view unique = name.substr(kStagedPrefix.size());
  if (unique.size() < kStagedSuffix.size()) return false;
  unique.remove_suffix(kStagedSuffix.size());
  for (const UniquePart& form : kUniqueParts) {
    if (unique.size() == form.length && std::all_of(unique.begin(), unique.end(), form.allowed)) return true;
  }
  return false;
}

void RemoveStaleStagedRecords(const std::string& path) {
  const std::string folder = base::DirName(path);
  base::Result<base::Fd> opened = base::OpenFile(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return;  // no folder yet: nothing was ever staged
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(opened->Get()), ::closedir);
  if (!dir) return;
  // The listing owns the descriptor from here on.
  const int fd = opened->Release();
  // Collected first: removing while reading the folder may skip entries.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir.get())) {
    if (!IsStagedRecordName(entry->d_name)) continue;
    struct stat st;
    // Not followed: a link of that name is nobody's staged record.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) stale.emplace_back(entry->d_name);
  }
  for (const std::string& name : stale) {
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      base::Logf("remove stale launcher settings: {}",
                 base::EscapeForLog(base::SystemError("remove " + base::JoinPath(folder, name), errno).Text()));
    }
  }
}

base::Result<std::unique_ptr<RecordStore>> RecordStore::Open(std::string path) {
  RemoveStaleStagedRecords(path);
  base::Result<Record> record = ReadRecord(path);
  if (!record) return base::Fail(record.error());
  return std::unique_ptr<RecordStore>(new RecordStore(std::move(path), std::move(*record)));
}

Record RecordStore::CurrentRecord() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_;
}

base::Result<RecordWrite> RecordStore::PrepareRecord(Record next) const { return StageRecord(path_, std::move(next)); }

base::Error RecordStore::PublishRecord(RecordWrite& write) { return Publish(write, false); }

base::Error RecordStore::PublishInstall(RecordWrite& write) { return Publish(write, true); }

base::Error RecordStore::Publish(RecordWrite& write, bool install) {
  if (base::Error e = ReplaceRecord(write)) return e;
  std::lock_guard<std::mutex> lock(mu_);
  // Swapped together with the copy, so that a reader never sees a new entry
  // under the old number.
  if (install || write.next.installed != record_.installed) ++installed_generation_;
  record_ = write.next;
  return base::Error();
}

uint64_t RecordStore::InstalledGeneration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return installed_generation_;
}

base::Error RecordStore::Retain(Record next) {
  base::Result<RecordWrite> write = PrepareRecord(std::move(next));
  if (!write) return write.error();
  base::Error e = PublishRecord(*write);
  write->discard();
  return e;
}

}  // namespace wl::deployment
