// The sign-in file, server_auth.json: every saved server with how to sign in
// to it, and which of them the connection form edits (the draft). It is one
// compact JSON object, its servers in the order of their identifiers, and it
// never holds a sign-in secret (secrets.h blanks them on every write).
//
// The private key text is saved with its server, as a key file would be: the
// file is the user's alone (0600 in a 0700 folder), and the key is protected
// by its passphrase when it has one.
//
// Plain values and functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/staged_file.h"
#include "launcher/remotedeployment/request.h"
#include "shell/record.h"

namespace wl::remotedeployment {

// A server identifier: 26 characters of base32 (A-Z, 2-7) from the secure
// random source. It never changes for a server and keys everything the
// launcher keeps about it.
inline constexpr size_t kServerIdLength = 26;
base::Result<std::string> NewServerId();

struct SavedConnection {
  // Always the key under which the entry is stored.
  std::string id;
  Request request;
  // The authorized-key line of a key the launcher generated for this server
  // in the connection form, kept to show it again; empty otherwise.
  std::string public_key;
  // A sudo password was given for this server and this user: it is asked for
  // again when it is not in memory.
  bool sudo_needed = false;
  // Where "Save key" last wrote this private key, so that a later run still
  // shows the command; empty while it was not saved. Left out of the file
  // when empty; earlier launchers ignore it.
  std::string saved_key_path;

  friend bool operator==(const SavedConnection&, const SavedConnection&) = default;
};

// The sources of a server being added.
inline constexpr std::string_view kAddingOwn = "own";
inline constexpr std::string_view kAddingHetzner = "hetzner";
inline constexpr std::string_view kAddingDigitalOcean = "digitalocean";

struct AuthFile {
  // The connection form's draft; always names an entry of servers.
  std::string selected_id;
  std::map<std::string, SavedConnection> servers;
  // The source of a server the user is adding; empty when none is.
  std::string adding;

  friend bool operator==(const AuthFile&, const AuthFile&) = default;
};

// A new draft: port 22, user root, sign-in with a key, nothing else.
SavedConnection NewDraft(std::string id);

// The longest shown public key kept: an authorized-key line of the largest
// RSA key is under 3 KiB.
inline constexpr size_t kMaxPublicKeyBytes = 16 << 10;
// The longest saved key path kept: the system's path limit.
inline constexpr size_t kMaxSavedKeyPathBytes = 4096;

// Caps the fields of a saved server at their limits (CapRequest; the shown
// public key at kMaxPublicKeyBytes and the saved key path at
// kMaxSavedKeyPathBytes, emptied rather than cut, since a cut line or path
// shows nothing). The names of the fields it changed.
std::vector<std::string> CapSaved(SavedConnection& entry);

// Reads the file at start-up. A missing file is created with one new draft
// as the selected server ("initialize server authentication: ..."). A file
// that cannot be read ("read server authentication: ..."), does not parse
// as the sign-in file or names no saved draft ("server authentication file
// is invalid"), or stores an entry under another key than its identifier
// ("server authentication contains an invalid connection identity") is left
// as it is, for the user to mend or remove. Secrets found in it are left in
// the result: the caller purges them (SavedServers::ForgetSavedSecrets).
// The file holds private keys: before it is read, its folder and the file
// lose any access of group and others (0755 becomes 0700, 0644 0600); each
// change, and a failure to make one, is a line for the launcher log in
// *notes, when given. A file the launcher wrote is read whatever its size
// (earlier launchers saved drafts of any size; SavedServers cuts them).
// calls: the file calls of the first write (WriteAuth).
base::Result<AuthFile> OpenAuth(const std::string& path, base::FileCalls* calls = nullptr,
                                std::vector<std::string>* notes = nullptr);

// The stage prefix of every state file of remote deployment.
inline constexpr std::string_view kStatePrefix = ".server-auth-";

// Writes a state file of remote deployment whole: compact JSON, the folder
// made 0700 when missing, a temporary file (0600) named ".server-auth-" and
// a random part in that folder, flushed to disk and renamed over path; no
// temporary file stays behind. The errors are the writer's own, unwrapped:
// each caller names its context. calls: the file calls (a test's); default
// the system's.
base::Error WriteAuth(const std::string& path, const base::OrderedJson& value, base::FileCalls* calls = nullptr);

}  // namespace wl::remotedeployment

template <>
struct wl::shell::Record<wl::remotedeployment::SavedConnection> {
  using S = remotedeployment::SavedConnection;
  static constexpr std::string_view kName = "SavedConnection";
  static constexpr auto kKeys = std::tuple(Key("id", &S::id), Key("request", &S::request),
                                           Key("publicKey", &S::public_key), Key("sudoNeeded", &S::sudo_needed),
                                           Key("savedKeyPath", &S::saved_key_path).OmitEmpty());
};

template <>
struct wl::shell::Record<wl::remotedeployment::AuthFile> {
  using A = remotedeployment::AuthFile;
  static constexpr std::string_view kName = "ServerAuthFile";
  static constexpr auto kKeys = std::tuple(Key("selectedID", &A::selected_id), Key("servers", &A::servers),
                                           Key("adding", &A::adding).OmitEmpty());
};
