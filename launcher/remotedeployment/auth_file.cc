#include "launcher/remotedeployment/auth_file.h"

#include "base/encoding.h"
#include "base/files.h"

namespace wl::remotedeployment {
namespace {

// Far above any real file (a key is a few kilobytes); a bigger one is not ours.
constexpr size_t kMaxAuthFileBytes = 16 << 20;

}  // namespace

base::Result<std::string> NewServerId() { return base::RandomBase32(kServerIdLength); }

SavedConnection NewDraft(std::string id) {
  SavedConnection d;
  d.id = std::move(id);
  d.request.port = "22";
  d.request.user = "root";
  d.request.method = std::string(kMethodKey);
  return d;
}

base::Result<AuthFile> OpenAuth(const std::string& path, base::FileCalls* calls) {
  base::Result<std::string> bytes = base::ReadRegularFile(path, kMaxAuthFileBytes);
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
