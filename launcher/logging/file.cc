#include "launcher/logging/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.h"

namespace wl::logging {
namespace {

class ConsoleCopy final : public base::Writer {
 public:
  ConsoleCopy(File& log, base::Writer& console) : log_(log), console_(console) {}

  base::WriteResult Write(std::string_view bytes) override {
    auto result = log_.Write(bytes);
    // The console is a copy: its failure must not fail the log.
    (void)console_.Write(bytes);
    return result;
  }

 private:
  File& log_;
  base::Writer& console_;
};

constexpr int kAppend = O_WRONLY | O_APPEND;

}  // namespace

base::Result<std::unique_ptr<File>> File::Open(const std::string& data_folder) {
  auto failed = [](const base::Error& e) { return base::Fail(base::Wrap(e, "create launcher log directory")); };
  // The data folder itself is the user's and may be a link; nothing in it is
  // followed.
  if (base::Error e = base::MakeDirs(data_folder, 0700)) return failed(e);
  base::Result<base::Folder> data = base::Folder::Open(data_folder);
  if (!data) return failed(data.error());
  base::Result<base::Folder> logs = data->Sub(kLogFolder, 0700);
  if (!logs) return failed(logs.error());
  auto fd = logs->OpenFile(kLogName, kAppend | O_CREAT, 0600);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "open launcher log"));
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) {
    return base::Fail(base::Wrap(base::SystemError("stat " + logs->PathOf(kLogName), errno), "open launcher log"));
  }
  return std::unique_ptr<File>(new File(std::move(*logs), std::move(*fd), static_cast<int64_t>(st.st_size)));
}

base::WriteResult File::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // A failed rotation keeps writing to the file it has (see StartAgain).
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > limit_) (void)StartAgain();
  if (!file_.IsOpen()) return {0, base::SystemError("write " + path_, EBADF)};
  base::WriteResult out;
  if (int err = base::WriteAll(file_.Get(), bytes, &out.written)) out.error = base::SystemError("write " + path_, err);
  size_ += static_cast<int64_t>(out.written);
  return out;
}

// Called with mu_ held. A failed rename keeps the file open and the size, so
// the next write tries the rotation again and no line is lost. The new file
// is made afresh (O_EXCL): whatever was put at the name after the rename is
// never opened, and the log then stays closed.
base::Error File::StartAgain() {
  const std::string older = std::string(kLogName) + ".1";
  // A file removed under the launcher is no reason to keep writing into it.
  if (base::Error renamed = folder_.Rename(kLogName, older); renamed && base::Errno(renamed) != ENOENT) return renamed;
  auto fresh = folder_.OpenFile(kLogName, kAppend | O_CREAT | O_EXCL, 0600);
  // The old file counts as closed even when close reports an error.
  int closed = file_.Close();
  if (!fresh) return fresh.error();
  file_ = std::move(*fresh);
  size_ = 0;
  if (closed != 0) return base::SystemError("close " + path_, closed);
  return base::Error();
}

std::unique_ptr<base::Writer> File::AlsoTo(base::Writer& console) {
  return std::make_unique<ConsoleCopy>(*this, console);
}

base::Error File::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (int err = file_.Close()) return base::SystemError("close " + path_, err);
  return base::Error();
}

}  // namespace wl::logging
