#include "launcher/remotedeployment/setup_records.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/remotedeployment/auth_file.h"

namespace wl::remotedeployment {
namespace {

// Far above any real file: one record per server, whose largest field, the
// redacted log, stays near 24 KB.
constexpr size_t kMaxSetupFileBytes = 64 << 20;

// The flags with which earlier launchers marked a repair or a channel
// switch, before records had an action. Keys match without regard to case,
// the last match in the text winning, as those launchers read them.
struct OldFlags {
  bool repairing = false;
  bool switching = false;
};

OldFlags ReadOldFlags(const base::OrderedJson& record) {
  OldFlags flags;
  if (!record.is_object()) return flags;
  for (const auto& [key, value] : record.items()) {
    if (!value.is_boolean()) continue;
    if (base::EqualFold(key, "repairing")) flags.repairing = value.get<bool>();
    if (base::EqualFold(key, "switching")) flags.switching = value.get<bool>();
  }
  return flags;
}

void Migrate(SetupStatus& record, const OldFlags& flags) {
  if (record.action.empty()) {
    if (flags.repairing) {
      record.action = "repair";
    } else if (flags.switching) {
      record.action = "switch";
    }
  }
  if (record.state == kStateReady) {
    record.installed = true;
    if (record.running.reference.empty()) {
      record.running = record.release;
      record.running_channel = record.channel.empty() ? "latest" : record.channel;
    }
  }
}

base::OrderedJson SetupFileJson(const SetupMap& setups) {
  base::OrderedJson file = base::OrderedJson::object();
  for (const auto& [id, record] : setups) {
    base::OrderedJson j = shell::ToJson<SetupStatus, base::OrderedJson>(StoredSetup(record));
    // Lists that the record does not hold are null on disk; the interface's
    // copy shows its checks as a list.
    if (record.checks.empty()) j["checks"] = nullptr;
    j["channels"] = nullptr;
    file[id] = std::move(j);
  }
  return file;
}

}  // namespace

SetupStatus StoredSetup(SetupStatus record) {
  record.unconfirmed = false;
  record.connected = false;
  record.newer_launcher = false;
  record.channels.clear();
  record.changed_host_key.reset();
  return record;
}

base::Result<SetupMap> ReadSetups(const std::string& path) {
  base::Result<std::string> bytes = base::ReadRegularFile(path, kMaxSetupFileBytes, base::Links::kRefuse);
  if (!bytes && base::IsNotExist(bytes.error())) return SetupMap{};
  if (!bytes) return base::Fail(bytes.error());
  base::Result<base::OrderedJson> doc = base::ParseOrdered(*bytes);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "read server setup"));
  if (doc->is_null()) return base::Fail("invalid server setup state");
  if (!doc->is_object()) return base::Fail("read server setup: the setup file is not an object");
  SetupMap setups;
  for (const auto& [id, value] : doc->items()) {
    SetupStatus record;
    // A null record reads as an empty one.
    if (!value.is_null()) {
      base::Result<SetupStatus> decoded = shell::FromJson<SetupStatus>(value, id);
      if (!decoded) return base::Fail(base::Wrap(decoded.error(), "read server setup"));
      record = StoredSetup(std::move(*decoded));
    }
    Migrate(record, ReadOldFlags(value));
    setups.insert_or_assign(id, std::move(record));
  }
  return setups;
}

std::string SetupFileText(const SetupMap& setups) { return base::Dump(SetupFileJson(setups)); }

base::Error WriteSetups(const std::string& path, const SetupMap& setups, base::FileCalls* calls) {
  return WriteAuth(path, SetupFileJson(setups), calls);
}

}  // namespace wl::remotedeployment
