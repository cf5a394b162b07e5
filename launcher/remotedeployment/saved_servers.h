// The saved servers: the manager's copy of the sign-in file, with the
// sign-in secrets the user gave during this run, and every change of it. The
// copy is the authority while the launcher runs; each change builds a new
// copy, writes it whole without its secrets (PersistAuth) and replaces the
// copy only after the write succeeded, so a failed change leaves both as
// they were.
//
// Not thread-safe: the remote deployment manager calls every method with its
// own lock held, the file write included.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/staged_file.h"
#include "launcher/remotedeployment/auth_file.h"
#include "launcher/remotedeployment/request.h"
#include "launcher/remotedeployment/secrets.h"

namespace wl::remotedeployment {

class SavedServers {
 public:
  // Reads the sign-in file (OpenAuth, its errors). open_key is the SSH
  // client's key check. calls: the file calls of every write (a test's);
  // default the system's. Fields longer than their limits, which earlier
  // launchers saved, are cut in the copy (CapSaved); SaveCut writes that.
  static base::Result<SavedServers> Open(std::string path, KeyOpener open_key, base::FileCalls* calls = nullptr);

  // The lines for the launcher log of what opening did to the file: its
  // modes tightened, fields cut.
  const std::vector<std::string>& notes() const { return notes_; }
  // Writes the copy when opening cut fields in it, so that the next start
  // reads a file of the usual size. The writer's errors, unwrapped.
  base::Error SaveCut();

  // The purge at start-up: every secret read from the file is dropped from
  // the file and from the copy, and a server that held a sudo password is
  // marked as needing one. Writes only when there was a secret. Fails with
  // "remove saved server secrets: ...", which ends the start.
  base::Error ForgetSavedSecrets();

  const AuthFile& file() const { return file_; }
  // The entry with this identifier, or nullptr.
  const SavedConnection* Find(std::string_view id) const;
  // The connection form's draft, with the secrets held in memory.
  SavedConnection Draft() const;

  // Whether a setup worker runs for a server: its connection details must
  // not change meanwhile.
  using SetupRunning = std::function<bool(std::string_view id)>;

  // What a save did. The manager applies it to its live state: when the
  // details changed, a browser tunnel of the server is closed (in the
  // background), and the server's live record cancels its inspection, drops
  // its pending host key and takes the new request.
  struct Saved {
    SavedConnection entry;
    // The request saved before; none for a new server.
    std::optional<Request> previous;

    bool Changed() const { return !previous || *previous != entry.request; }
  };

  // Saves an edit of a known server without checking its fields, only
  // capping them at their limits (CapSaved), so that no draft can grow the
  // file past what a start reads. An unknown identifier: the form-wide
  // "Reopen the connection form before saving your server.", nothing
  // written.
  base::Result<Saved> SaveDraft(SavedConnection entry, const SetupRunning& setup_running);
  // Validates the request (its field errors unchanged) and saves it
  // (RegisterValid).
  base::Result<Saved> Register(std::string id, const Request& request, const SetupRunning& setup_running);
  // Saves a validated request under id, or under a fresh identifier when id
  // is empty, and makes it the draft. A changed private key drops the shown
  // public key. For the connection form and for created servers.
  base::Result<Saved> RegisterValid(std::string id, Request request, const SetupRunning& setup_running);

  // The secrets a saved server lacks (MissingSecrets); none for a server
  // that is not saved.
  std::optional<std::vector<std::string>> NeededSecrets(std::string_view id) const;
  // Takes secrets into memory, all or nothing: a passphrase that does not
  // open the saved key, a sudo password with a line break, or any secret
  // still missing refuses the whole call with field errors and takes none.
  // Empty values leave what is held as it is; a password counts only for
  // method "password", a passphrase only for method "key". The result is
  // the changed entry, for the server's live record.
  // open_key, when given, tries the passphrase instead of the one Open got
  // (the manager's answers from a try made before its lock was taken).
  base::Result<SavedConnection> ProvideSecrets(std::string_view id, const Secrets& secrets,
                                               const KeyOpener& open_key = nullptr);

  // The source of the server being added; empty when none is.
  const std::string& Adding() const { return file_.adding; }
  // Records one of "own", "hetzner", "digitalocean"; any other text is
  // refused with the form-wide "Choose a source for your server.".
  base::Error StartAdding(std::string_view source);
  base::Error StopAdding() { return SetAdding(""); }
  // Records a source, or clears it with an empty text; writes only when it
  // changes ("save the server being added: ...").
  base::Error SetAdding(std::string source);

  // Notes that the private key text private_key of a saved server was saved
  // to path. Nothing is written when the server is gone, its key changed
  // meanwhile or the path is the one noted. The writer's errors, unwrapped.
  base::Error NoteKeySaved(std::string_view id, const std::string& private_key, const std::string& path);

  // Writes next without its secrets, then makes it the copy. The writer's
  // errors, unwrapped.
  base::Error Replace(AuthFile next);

 private:
  SavedServers(std::string path, KeyOpener open_key, base::FileCalls* calls, AuthFile file)
      : path_(std::move(path)), open_key_(std::move(open_key)), calls_(calls), file_(std::move(file)) {}

  base::Result<Saved> Save(SavedConnection entry, const SetupRunning& setup_running);

  std::string path_;
  KeyOpener open_key_;
  base::FileCalls* calls_;
  AuthFile file_;
  std::vector<std::string> notes_;
  bool cut_ = false;  // the copy holds fields cut at opening, not yet written
};

}  // namespace wl::remotedeployment
