#include "launcher/remotedeployment/auth_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"

namespace wl::remotedeployment {
namespace {

// A file this launcher writes stays far below this: every field is capped,
// so a server takes some 66 KiB at most. Earlier launchers saved a draft's
// fields whatever their size (up to a bound call's 8 MiB each), and such a
// file must still open; a bigger one is not ours.
constexpr size_t kMaxAuthFileBytes = 256 << 20;

// Takes group's and others' access away from path (a folder or a regular
// file; a link is left alone), noting what it did.
void CloseToOthers(const std::string& path, bool folder, std::vector<std::string>* notes) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0)));
  if (!fd.IsOpen()) return;  // missing: made 0700 or 0600 when it is written
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || (!folder && !S_ISREG(st.st_mode))) return;
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return;
  const unsigned tight = mode & ~077u;
  const std::string what = folder ? "folder" : "file";
  if (::fchmod(fd.Get(), tight) != 0) {
    if (notes != nullptr) {
      notes->push_back(fmt::format("launcher: server sign-in {} {} left at mode {:04o}: {}", what, base::Quote(path),
                                   mode, base::SystemError("chmod", errno).Text()));
    }
    return;
  }
  if (notes != nullptr) {
    notes->push_back(
        fmt::format("launcher: server sign-in {} {} tightened from mode {:04o} to {:04o}", what, base::Quote(path), mode, tight));
  }
}

}  // namespace

std::vector<std::string> CapSaved(SavedConnection& entry) {
  std::vector<std::string> changed = CapRequest(entry.request);
  if (entry.public_key.size() > kMaxPublicKeyBytes) {
    entry.public_key.clear();
    changed.emplace_back("publicKey");
  }
  if (entry.saved_key_path.size() > kMaxSavedKeyPathBytes) {
    entry.saved_key_path.clear();
    changed.emplace_back("savedKeyPath");
  }
  return changed;
}

base::Result<std::string> NewServerId() { return base::RandomBase32(kServerIdLength); }

SavedConnection NewDraft(std::string id) {
  SavedConnection d;
  d.id = std::move(id);
  d.request.port = "22";
  d.request.user = "root";
  d.request.method = std::string(kMethodKey);
  return d;
}

base::Result<AuthFile> OpenAuth(const std::string& path, base::FileCalls* calls, std::vector<std::string>* notes) {
  CloseToOthers(base::DirName(path), true, notes);
  CloseToOthers(path, false, notes);
  base::Result<std::string> bytes = base::ReadRegularFile(path, kMaxAuthFileBytes, base::Links::kRefuse);
  if (!bytes && base::IsNotExist(bytes.error())) {
    base::Result<std::string> id = NewServerId();
    if (!id) return base::Fail(base::Wrap(id.error(), "initialize server authentication"));
    AuthFile file{.selected_id = *id, .servers = {{*id, NewDraft(*id)}}, .adding = {}};
    if (base::Error err = WriteAuth(path, shell::ToJson<AuthFile, base::OrderedJson>(file), calls)) {
      return base::Fail(base::Wrap(err, "initialize server authentication"));
    }
    return file;
  }
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read server authentication"));

  base::Result<base::Json> doc = base::Parse(*bytes);
  base::Result<AuthFile> file = doc ? shell::FromJson<AuthFile>(*doc, "auth") : base::Fail(doc.error());
  if (!file || file->selected_id.empty()) return base::Fail("server authentication file is invalid");
  auto selected = file->servers.find(file->selected_id);
  if (selected == file->servers.end() || selected->second.id != file->selected_id) {
    return base::Fail("server authentication file is invalid");
  }
  for (const auto& [key, entry] : file->servers) {
    if (key.empty() || entry.id != key) return base::Fail("server authentication contains an invalid connection identity");
  }
  return file;
}

base::Error WriteAuth(const std::string& path, const base::OrderedJson& value, base::FileCalls* calls) {
  return base::WriteFileAtomic(path, base::Dump(value), base::StageOptions{.prefix = std::string(kStatePrefix), .suffix = {}, .calls = calls});
}

}  // namespace wl::remotedeployment
