#include "launcher/logging/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "launcher/logging/file.h"

namespace wl::logging {
namespace {

// The last `count` bytes of the file; a missing file is empty and not cut.
// Anything but a regular file of the user's at the name is an error.
base::Result<TailText> ReadEnd(const base::Folder& logs, std::string_view name, int64_t count) {
  base::Result<base::Fd> fd = logs.OpenFile(name, O_RDONLY);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return TailText{};
    return base::Fail(fd.error());
  }
  const std::string path = logs.PathOf(name);
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  int64_t size = st.st_size;
  int64_t offset = std::max<int64_t>(size - count, 0);
  TailText out;
  out.cut = size > count;
  // Up to the size seen now: a file that grows meanwhile gives no more than asked.
  out.text.resize(static_cast<size_t>(std::max<int64_t>(size - offset, 0)));
  size_t got = 0;
  while (got < out.text.size()) {
    ssize_t n = ::pread(fd->Get(), out.text.data() + got, out.text.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("read " + path, errno));
    }
    if (n == 0) break;  // truncated meanwhile
    got += static_cast<size_t>(n);
  }
  out.text.resize(got);
  return out;
}

}  // namespace

base::Result<TailText> Tail(const std::string& settings_folder, int64_t max) {
  base::Result<base::Folder> data = base::Folder::Open(settings_folder);
  if (!data) return base::IsNotExist(data.error()) ? base::Result<TailText>(TailText{}) : base::Fail(data.error());
  base::Result<base::Folder> logs = data->Sub(kLogFolder);
  if (!logs) return base::IsNotExist(logs.error()) ? base::Result<TailText>(TailText{}) : base::Fail(logs.error());
  auto current = ReadEnd(*logs, kLogName, max);
  if (!current) return base::Fail(current.error());
  TailText out = std::move(*current);
  int64_t have = static_cast<int64_t>(out.text.size());
  if (!out.cut && have < max) {
    auto older = ReadEnd(*logs, std::string(kLogName) + ".1", max - have);
    if (!older) return base::Fail(older.error());
    older->text += out.text;
    out = std::move(*older);
  }
  if (out.cut) {
    size_t lf = out.text.find('\n');
    if (lf != std::string::npos) out.text.erase(0, lf + 1);
  }
  return out;
}

}  // namespace wl::logging
