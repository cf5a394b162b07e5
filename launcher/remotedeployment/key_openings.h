// Private keys opened on threads of their own, so that whoever waits for
// one can stop when its context ends: a protected key's derivation rounds
// cost seconds (Signer bounds them), and no caller may wait for them with a
// lock held that status polls take.
//
// Thread-safe. Destroying it waits for the openings still running, which the
// bound on rounds keeps short.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/task_pool.h"
#include "launcher/remotedeployment/request.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {

class KeyOpenings {
 public:
  KeyOpenings() = default;
  ~KeyOpenings() { pool_.Join(); }
  KeyOpenings(const KeyOpenings&) = delete;
  KeyOpenings& operator=(const KeyOpenings&) = delete;

  // Signer's answer, or the context's error when it ends first (the opening
  // then finishes on its thread and is dropped). A key without a passphrase
  // opens on the caller's thread: it derives nothing.
  base::Result<PrivateKey> Open(const base::Context& ctx, std::string_view text, std::string_view passphrase);
  // Whether the key opens (the key check of the request checks), through
  // Open under ctx.
  KeyOpener Check(const base::Context& ctx);

 private:
  base::TaskPool pool_;
};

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
