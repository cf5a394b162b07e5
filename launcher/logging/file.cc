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

base::Result<base::Fd> OpenAppend(const std::string& path) {
  return base::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

}  // namespace

base::Result<std::unique_ptr<File>> File::Open(const std::string& data_folder) {
  std::string dir = base::JoinPath(data_folder, kLogFolder);
  if (base::Error e = base::MakeDirs(dir, 0700)) return base::Fail(base::Wrap(e, "create launcher log directory"));
  std::string path = base::JoinPath(dir, kLogName);
  auto fd = OpenAppend(path);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "open launcher log"));
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) {
    return base::Fail(base::Wrap(base::SystemError("stat " + path, errno), "open launcher log"));
  }
  return std::unique_ptr<File>(new File(std::move(path), std::move(*fd), static_cast<int64_t>(st.st_size)));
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

// Called with mu_ held. A failed rename reopens the same file and keeps the
// size, so the next write tries the rotation again and no line is lost.
base::Error File::StartAgain() {
  // The file counts as closed even when close reports an error.
  if (int err = file_.Close()) return base::SystemError("close " + path_, err);
  std::string older = path_ + ".1";
  base::Error renamed;
  if (::rename(path_.c_str(), older.c_str()) != 0) renamed = base::SystemError("rename " + path_ + " " + older, errno);
  auto reopened = OpenAppend(path_);
  if (!reopened) return reopened.error();
  file_ = std::move(*reopened);
  if (!renamed) size_ = 0;
  return renamed;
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
