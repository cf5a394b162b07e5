// Private keys opened in child processes of their own, so that whoever waits
// for one can stop when its context ends, and nothing waits for an opening
// nobody wants any more: a protected key's derivation rounds cost seconds
// (Signer bounds them), no caller may wait for them with a lock held that
// status polls take, and the launcher must end at once however long a key
// would take. A child that outlives its caller is killed, never joined.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/remotedeployment/request.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {

class KeyOpenings {
 public:
  KeyOpenings() = default;
  // Kills the openings still running.
  ~KeyOpenings() { Close(); }
  KeyOpenings(const KeyOpenings&) = delete;
  KeyOpenings& operator=(const KeyOpenings&) = delete;

  // Signer's answer, or the context's error when it ends first, or
  // "launcher is stopping" once Close ran (the opening's process is then
  // killed). A key without a passphrase opens on the caller's thread: it
  // derives nothing.
  base::Result<PrivateKey> Open(const base::Context& ctx, std::string_view text, std::string_view passphrase);
  // Whether the key opens (the key check of the request checks), through
  // Open under ctx.
  KeyOpener Check(const base::Context& ctx);
  // Kills every opening under way and refuses new ones.
  void Close();
  // The failure of an opening that Close ended or refused ("launcher is
  // stopping"): no verdict on the key.
  static const base::Error& Stopped();

 private:
  // Kills child when it is still one of the openings. Holds mu_.
  void Kill(pid_t child);

  std::mutex mu_;
  bool closed_ = false;       // guarded by mu_
  std::set<pid_t> children_;  // guarded by mu_: forked, not yet reaped
};

// check, noting in *stopped an opening that Close ended, which is no
// verdict on the key, for the caller to return instead of the field error.
KeyOpener StopAware(KeyOpener check, base::Error* stopped);

// One key check made before a lock is taken, for the checks under it.
struct OpenedKey {
  std::string text;
  std::string passphrase;
  base::Error result;
};

// A key check that answers opened's key and passphrase from it, and any
// other from CheckPrivateKey (which costs nothing without a passphrase).
KeyOpener WithOpened(std::optional<OpenedKey> opened);

}  // namespace wl::remotedeployment
