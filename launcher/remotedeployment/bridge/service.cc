#include "launcher/remotedeployment/bridge/service.h"

#include <utility>

#include "base/files.h"
#include "launcher/logging/failed.h"

namespace wl::remotedeployment::bridge {

Service::Service(Manager& manager, Opener open_url, std::string browser_url, terminalsession::Sessions& terminals)
    : manager_(manager), open_url_(std::move(open_url)), browser_url_(std::move(browser_url)), terminals_(terminals) {}

base::Error Service::Failed(const base::Error& err, std::string_view action, const std::string& server) {
  if (server.empty()) return logging::Failed(err, action);
  return logging::Failed(err, action, "deployment", server);
}

std::vector<Server> Service::Servers() const { return manager_.Servers(); }

std::string Service::Adding() const { return manager_.Adding(); }

base::Error Service::StartAdding(const std::string& source) const {
  return Failed(manager_.StartAdding(source), "start-adding", "");
}

base::Error Service::StopAdding() const { return Failed(manager_.StopAdding(), "stop-adding", ""); }

namespace {

// Whether the file at path still holds private_key as the launcher saved it
// (the key with one final newline). The user may have moved, deleted or
// replaced it since; for a key the launcher made, the file may be its only
// copy outside the sign-in file.
bool HoldsKey(const std::string& path, std::string_view private_key) {
  while (private_key.ends_with('\n')) private_key.remove_suffix(1);
  const std::string content = std::string(private_key) + "\n";
  base::Result<std::string> found = base::ReadRegularFile(path, content.size());
  return found && *found == content;
}

}  // namespace

SavedConnection Service::Draft() const {
  SavedConnection draft = manager_.Draft();
  // A path whose file no longer holds this key is no saved key: the page
  // offers the save again rather than let the user forget the only copy.
  if (!draft.saved_key_path.empty() && !HoldsKey(draft.saved_key_path, draft.request.private_key)) {
    draft.saved_key_path.clear();
  }
  return draft;
}

base::Error Service::SaveDraft(const SavedConnection& draft) const {
  return Failed(manager_.SaveDraft(draft), "save-connection", draft.id);
}

base::Result<std::string> Service::Register(const std::string& server, const Request& request) const {
  base::Result<std::string> id = manager_.Register(server, request);
  if (!id) return base::Fail(Failed(id.error(), "register", server));
  return id;
}

base::Result<remotedeployment::Result> Service::Inspect(const base::Context& ctx, const std::string& server,
                                                        const std::string& fingerprint) const {
  base::Result<remotedeployment::Result> result = manager_.Inspect(ctx, server, fingerprint);
  if (!result) return base::Fail(Failed(result.error(), "inspect", server));
  return result;
}

base::Error Service::TrustHostKey(const std::string& server, const std::string& fingerprint) const {
  return Failed(manager_.TrustHostKey(server, fingerprint), "trust-host-key", server);
}

void Service::Cancel(const std::string& server) const { manager_.Cancel(server); }

base::Result<KeyPair> Service::GenerateSshKey(const KeyRequest& request) const {
  base::Result<KeyPair> pair = remotedeployment::GenerateSshKey(request);
  if (!pair) return base::Fail(Failed(pair.error(), "generate-ssh-key", ""));
  return pair;
}

base::Result<SshKey> Service::DescribeSshKey(const std::string& private_key) const {
  return remotedeployment::DescribeSshKey(private_key);
}

base::Result<std::string> Service::SaveSshKey(const std::string& server) const {
  base::Result<std::string> path = manager_.SaveSshKey(server);
  if (!path) return base::Fail(Failed(path.error(), "save-ssh-key", server));
  return path;
}

base::Error Service::StartSetup(const std::string& server) const {
  return Failed(manager_.StartSetup(server), "start-setup", server);
}

remotedeployment::SetupStatus Service::SetupStatus(const std::string& server) const {
  return manager_.SetupStatus(server);
}

base::Result<remotedeployment::SetupStatus> Service::RefreshDetails(const base::Context& ctx,
                                                                    const std::string& server) const {
  remotedeployment::SetupStatus status = manager_.SetupStatus(server);
  // A setup job or a connection is in charge: nothing is inspected.
  if (status.state == "running" || status.state == "reconnecting" || status.state == "disconnected") return status;
  base::Result<remotedeployment::Result> inspected = manager_.Inspect(ctx, server, "");
  if (!inspected) return base::Fail(Failed(inspected.error(), "refresh-details", server));
  return manager_.SetupStatus(server);
}

std::string Service::SupportReport(const std::string& server) const { return manager_.SupportReport(server); }

std::optional<std::vector<std::string>> Service::NeededSecrets(const std::string& server) const {
  return manager_.NeededSecrets(server);
}

base::Error Service::ProvideSecrets(const std::string& server, const Secrets& secrets) const {
  return Failed(manager_.ProvideSecrets(server, secrets), "provide-sign-in", server);
}

base::Error Service::Connect(const base::Context& ctx, const std::string& server) const {
  return Failed(manager_.Connect(ctx, server), "connect", server);
}

void Service::Disconnect(const std::string& server) const { manager_.Disconnect(server); }

base::Result<std::string> Service::Open(const base::Context& ctx, const std::string& server) const {
  base::Result<std::string> url = manager_.BrowserURL(ctx, server);
  if (!url) return base::Fail(Failed(url.error(), "open", server));
  if (base::Error err = open_url_(*url)) return base::Fail(Failed(err, "open", server));
  return std::string();
}

base::Result<std::string> Service::OpenSession(const base::Context& ctx, const std::string& server, int columns,
                                               int rows, bool container) const {
  // The start runs inside Open, on this call's thread, so the call's context
  // is still alive while it runs.
  base::Result<std::string> session = terminals_.Open(
      std::string(container ? kTerminalKey : kHostTerminalKey) + server,
      [&] {
        return container ? manager_.Terminal(ctx, server, columns, rows)
                         : manager_.HostTerminal(ctx, server, columns, rows);
      });
  if (!session) return base::Fail(Failed(session.error(), container ? "open-terminal" : "open-server-terminal", server));
  return session;
}

base::Result<std::string> Service::OpenTerminal(const base::Context& ctx, const std::string& server, int columns,
                                                int rows) const {
  return OpenSession(ctx, server, columns, rows, true);
}

base::Result<std::string> Service::OpenHostTerminal(const base::Context& ctx, const std::string& server, int columns,
                                                    int rows) const {
  return OpenSession(ctx, server, columns, rows, false);
}

base::Error Service::SwitchChannel(const std::string& server, const std::string& channel) const {
  return Failed(manager_.SwitchChannel(server, channel), "switch-channel", server);
}

base::Result<remotedeployment::Update> Service::CheckForUpdates(const base::Context& ctx,
                                                                const std::string& server) const {
  base::Result<remotedeployment::Update> update = manager_.CheckForUpdates(ctx, server);
  if (!update) return base::Fail(Failed(update.error(), "check-for-updates", server));
  return update;
}

base::Error Service::Update(const base::Context& ctx, const std::string& server) const {
  return Failed(manager_.Update(ctx, server), "update", server);
}

base::Error Service::Revert(const std::string& server) const {
  return Failed(manager_.Revert(server), "revert", server);
}

base::Error Service::Repair(const std::string& server) const {
  return Failed(manager_.Repair(server), "repair", server);
}

base::Error Service::Remove(const base::Context& ctx, const std::string& server,
                            const std::string& confirmation) const {
  return Failed(manager_.Remove(ctx, server, confirmation), "remove", server);
}

base::Error Service::RemoveWithoutWiping(const base::Context& ctx, const std::string& server,
                                         const std::string& confirmation) const {
  return Failed(manager_.RemoveWithoutWiping(ctx, server, confirmation), "remove-without-wiping", server);
}

base::Error Service::Forget(const std::string& server) const {
  return Failed(manager_.Forget(server), "forget", server);
}

shell::Service Service::Bind() const {
  using Ctx = const base::Context&;
  using Text = std::string;
  shell::Service s("RemoteServerService");
  s.Add("Servers", [this]() { return Servers(); });
  s.Add("Adding", [this]() { return Adding(); });
  s.Add("StartAdding", {"source"}, [this](Text source) { return StartAdding(source); });
  s.Add("StopAdding", [this]() { return StopAdding(); });
  s.Add("Draft", [this]() { return Draft(); });
  s.Add("SaveDraft", {"draft"}, [this](SavedConnection draft) { return SaveDraft(draft); });
  s.Add("Register", {"server", "request"}, [this](Text server, Request request) { return Register(server, request); });
  s.Add("Inspect", {"server", "fingerprint"},
        [this](Ctx ctx, Text server, Text fingerprint) { return Inspect(ctx, server, fingerprint); });
  s.Add("TrustHostKey", {"server", "fingerprint"},
        [this](Text server, Text fingerprint) { return TrustHostKey(server, fingerprint); });
  s.Add("Cancel", {"server"}, [this](Text server) { Cancel(server); });
  s.Add("GenerateSSHKey", {"request"}, [this](KeyRequest request) { return GenerateSshKey(request); });
  s.Add("DescribeSSHKey", {"privateKey"}, [this](Text private_key) { return DescribeSshKey(private_key); });
  s.Add("SaveSSHKey", {"server"}, [this](Text server) { return SaveSshKey(server); });
  s.Add("StartSetup", {"server"}, [this](Text server) { return StartSetup(server); });
  s.Add("SetupStatus", {"server"}, [this](Text server) { return SetupStatus(server); });
  s.Add("RefreshDetails", {"server"}, [this](Ctx ctx, Text server) { return RefreshDetails(ctx, server); });
  s.Add("SupportReport", {"server"}, [this](Text server) { return SupportReport(server); });
  s.Add("NeededSecrets", {"server"}, [this](Text server) { return NeededSecrets(server); });
  s.Add("ProvideSecrets", {"server", "secrets"},
        [this](Text server, Secrets secrets) { return ProvideSecrets(server, secrets); });
  s.Add("Connect", {"server"}, [this](Ctx ctx, Text server) { return Connect(ctx, server); });
  s.Add("Disconnect", {"server"}, [this](Text server) { Disconnect(server); });
  s.Add("Open", {"server"}, [this](Ctx ctx, Text server) { return Open(ctx, server); });
  s.Add("OpenTerminal", {"server", "columns", "rows"},
        [this](Ctx ctx, Text server, int columns, int rows) { return OpenTerminal(ctx, server, columns, rows); });
  s.Add("OpenHostTerminal", {"server", "columns", "rows"},
        [this](Ctx ctx, Text server, int columns, int rows) { return OpenHostTerminal(ctx, server, columns, rows); });
  s.Add("SwitchChannel", {"server", "channel"},
        [this](Text server, Text channel) { return SwitchChannel(server, channel); });
  s.Add("CheckForUpdates", {"server"}, [this](Ctx ctx, Text server) { return CheckForUpdates(ctx, server); });
  s.Add("Update", {"server"}, [this](Ctx ctx, Text server) { return Update(ctx, server); });
  s.Add("Revert", {"server"}, [this](Text server) { return Revert(server); });
  s.Add("Repair", {"server"}, [this](Text server) { return Repair(server); });
  s.Add("Remove", {"server", "confirmation"},
        [this](Ctx ctx, Text server, Text confirmation) { return Remove(ctx, server, confirmation); });
  s.Add("RemoveWithoutWiping", {"server", "confirmation"},
        [this](Ctx ctx, Text server, Text confirmation) { return RemoveWithoutWiping(ctx, server, confirmation); });
  s.Add("Forget", {"server"}, [this](Text server) { return Forget(server); });
  return s;
}

}  // namespace wl::remotedeployment::bridge
