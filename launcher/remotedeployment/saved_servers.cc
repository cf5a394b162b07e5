/*
 * Keeps the sign-in entries in memory and takes every change to disk along one path: copy file_,
 * alter the copy, give it to Replace. Open is the way to get an object; it cuts long fields in
 * memory and leaves writing them to SaveCut or to whichever change comes first. SaveDraft and
 * Register both end in Save, which compares the new entry with the held one and derives the fields
 * that a caller may not set. ProvideSecrets goes its own way to Replace, since it must check the
 * secrets as a whole first.
 */
#include "launcher/remotedeployment/saved_servers.h"

#include <fmt/format.h>

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {

base::Result<SavedServers> SavedServers::Open(std::string path, KeyOpener open_key, base::FileCalls* calls) {
  std::vector<std::string> notes;
  base::Result<AuthFile> file = OpenAuth(path, calls, &notes);
  if (!file) return base::Fail(file.error());
  bool cut = false;
  for (auto& [id, entry] : file->servers) {
    // CapSaved shortens the entry in place and gives the names of the fields it cut, one log line
    // for each.
    for (const std::string& field : CapSaved(entry)) {
      cut = true;
      notes.push_back(fmt::format("launcher: remote deployment={} saved {} was over its limit and is cut", base::Quote(id), field));
    }
  }
  // The loop above works on file->servers, so it has to end before the file is moved into the
  // object.
  SavedServers servers(std::move(path), std::move(open_key), calls, std::move(*file));
  servers.notes_ = std::move(notes);
  servers.cut_ = cut;
  return servers;
}

base::Error SavedServers::SaveCut() {
  if (!cut_) return {};
  if (base::Error err = Replace(file_)) return err;
  cut_ = false;
  return {};
}

base::Error SavedServers::ForgetSavedSecrets() {
  AuthFile next = file_;
  bool marked = false;
  for (auto& [id, entry] : next.servers) {
    const Request& r = entry.request;
    if (r.passphrase.empty() && r.password.empty() && r.sudo_password.empty()) continue;
    marked = true;
    // Set before WithoutSecrets below, which empties the password that this mark is derived from.
    if (!r.sudo_password.empty()) entry.sudo_needed = true;
  }
  // Without a secret the file already reads as it should, so a usual start does no write here.
  if (!marked) return {};
  next = WithoutSecrets(std::move(next));
  if (base::Error err = Replace(std::move(next))) return base::Wrap(err, "remove saved server secrets");
  return {};
}

// The pointer leads into file_, which Replace overwrites, so it must not be kept across a change.
const SavedConnection* SavedServers::Find(std::string_view id) const {
  auto it = file_.servers.find(std::string(id));
  return it == file_.servers.end() ? nullptr : &it->second;
}

SavedConnection SavedServers::Draft() const {
  const SavedConnection* draft = Find(file_.selected_id);
  return draft != nullptr ? *draft : SavedConnection{};
}

base::Result<SavedServers::Saved> SavedServers::SaveDraft(SavedConnection entry, const SetupRunning& setup_running) {
  // Save would add an unknown identifier as a new server, so the check has to come before it.
  if (Find(entry.id) == nullptr) {
    return base::Fail(formerrors::FormWide("Reopen the connection form before saving your server."));
  }
  (void)CapSaved(entry);
  return Save(std::move(entry), setup_running);
}

base::Result<SavedServers::Saved> SavedServers::Register(std::string id, const Request& request,
                                                         const SetupRunning& setup_running) {
  base::Result<Request> valid = Validate(request, open_key_);
  if (!valid) return base::Fail(valid.error());
  // The validated copy is saved, not the request passed in: a port typed as "022" is stored as
  // "22".
  return RegisterValid(std::move(id), std::move(*valid), setup_running);
}

base::Result<SavedServers::Saved> SavedServers::RegisterValid(std::string id, Request request,
                                                              const SetupRunning& setup_running) {
  if (id.empty()) {
    base::Result<std::string> fresh = NewServerId();
    if (!fresh) return base::Fail(fresh.error());
    id = std::move(*fresh);
  }
  const SavedConnection* saved = Find(id);
  // Starting from the saved entry keeps what is not part of the request, such as the public key.
  SavedConnection entry = saved != nullptr ? *saved : SavedConnection{};
  // The public key shown for the old key does not belong to a new one.
  if (entry.request.private_key != request.private_key) entry.public_key.clear();
  entry.id = std::move(id);
  entry.request = std::move(request);
  return Save(std::move(entry), setup_running);
}

base::Result<SavedServers::Saved> SavedServers::Save(SavedConnection entry, const SetupRunning& setup_running) {
  const SavedConnection* saved = Find(entry.id);
  Saved result;
  if (saved != nullptr) result.previous = saved->request;
  // The whole request is compared, secrets included, so a new password alone counts as a change
  // and is refused while setup runs.
  bool changed = saved == nullptr || saved->request != entry.request;
  if (changed && setup_running && setup_running(entry.id)) {
    return base::Fail(formerrors::FormWide("Wait for server setup to finish before changing connection details."));
  }
  // Only a save of the key notes where it went, and only for the same key:
  // a draft from the page carries whatever it read last.
  entry.saved_key_path =
      saved != nullptr && saved->request.private_key == entry.request.private_key ? saved->saved_key_path : "";
  // Whatever the caller passed: a sudo password given now, or one given
  // before for the same user.
  entry.sudo_needed = !entry.request.sudo_password.empty() ||
                      (saved != nullptr && saved->sudo_needed && saved->request.user == entry.request.user);
  AuthFile next = file_;
  // Copied and not moved, because the identifier is read on the next line and the entry is
  // returned at the end.
  next.servers[entry.id] = entry;
  next.selected_id = entry.id;
  if (base::Error err = Replace(std::move(next))) return base::Fail(base::Wrap(err, "save server sign-in"));
  result.entry = std::move(entry);
  return result;
}

std::optional<std::vector<std::string>> SavedServers::NeededSecrets(std::string_view id) const {
  const SavedConnection* saved = Find(id);
  if (saved == nullptr) return std::nullopt;
  return MissingSecrets(*saved, open_key_);
}

base::Result<SavedConnection> SavedServers::ProvideSecrets(std::string_view id, const Secrets& secrets,
                                                           const KeyOpener& open_key) {
  const SavedConnection* saved = Find(id);
  if (saved == nullptr) return base::Fail(formerrors::FormWide("Enter your server's connection details again."));
  // All edits go to this copy, so a refusal further down leaves the saved entry as it was.
  SavedConnection changed = *saved;
  Request& r = changed.request;
  formerrors::List refused;
  if (!secrets.password.empty() && r.method == kMethodPassword) r.password = secrets.password;
  if (!secrets.passphrase.empty() && r.method == kMethodKey) {
    // The slow key is tested first: it is an error as well, and the second branch would report it
    // as a wrong passphrase.
    if (base::Error err = (open_key ? open_key : open_key_)(r.private_key, secrets.passphrase);
        base::Is(err, KeyTooSlow())) {
      refused.Add("privateKey", std::string(kSlowKeyMessage));
    } else if (err) {
      refused.Add(std::string(kSecretPassphrase), "This passphrase doesn’t open your SSH key.");
    } else {
      r.passphrase = secrets.passphrase;
    }
  }
  if (!secrets.sudo_password.empty()) {
    // Typed into a terminal or a command's input, a line break would end the
    // password and pass what follows to the root shell.
    if (secrets.sudo_password.find_first_of("\r\n") != std::string::npos) {
      refused.Add(std::string(kSecretSudoPassword), "The sudo password must not contain a line break.");
    } else {
      r.sudo_password = secrets.sudo_password;
    }
  }
  // A refused passphrase was not stored, so SignInReady finds it missing too. The joined list
  // shows the refusal alone for that field.
  if (base::Error err = Together({refused.ToError(), SignInReady(changed, open_key_)})) return base::Fail(err);
  AuthFile next = file_;
  next.servers[changed.id] = changed;
  if (base::Error err = Replace(std::move(next))) return base::Fail(err);
  return changed;
}

base::Error SavedServers::StartAdding(std::string_view source) {
  if (source != kAddingOwn && source != kAddingHetzner && source != kAddingDigitalOcean) {
    return formerrors::FormWide("Choose a source for your server.");
  }
  return SetAdding(std::string(source));
}

base::Error SavedServers::SetAdding(std::string source) {
  if (source == file_.adding) return {};
  AuthFile next = file_;
  next.adding = std::move(source);
  // Wrap passes success through, so the prefix appears on a failed write alone.
  return base::Wrap(Replace(std::move(next)), "save the server being added");
}

base::Error SavedServers::NoteKeySaved(std::string_view id, const std::string& private_key, const std::string& path) {
  const SavedConnection* saved = Find(id);
  // The key text is compared because the key may have been replaced since it was written to path;
  // the note would then belong to the old one.
  if (saved == nullptr || saved->request.private_key != private_key || saved->saved_key_path == path) return {};
  AuthFile next = file_;
  // The entry exists, as Find has just shown, so the subscript adds no server.
  next.servers[saved->id].saved_key_path = path;
  return Replace(std::move(next));
}

base::Error SavedServers::Replace(AuthFile next) {
  // The write comes first: when it fails, file_ and cut_ still describe what was held before, and
  // the caller can try again.
  if (base::Error err = PersistAuth(path_, next, calls_)) return err;
  file_ = std::move(next);
  cut_ = false;  // every copy comes from the cut one
  return {};
}

}  // namespace wl::remotedeployment
