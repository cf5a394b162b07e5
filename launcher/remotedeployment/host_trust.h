// Host-key trust: the keys the user confirmed, one per endpoint, kept in the
// host-trust file, and the rules by which a dial accepts the key a server
// presents. Keys are compared as exact key lines, never by fingerprint.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "launcher/remotedeployment/ssh_connection.h"

namespace wl::remotedeployment {

// Canonical endpoint (CanonicalEndpoint of request.h) to trusted key line.
using TrustMap = std::map<std::string, std::string>;

// The file at path, its endpoints read through CanonicalEndpointText: empty
// when it is missing; "read remote host trust: %w",
// "remote host trust file is invalid" or "remote host trust contains an
// invalid public key" otherwise.
base::Result<TrustMap> ReadTrust(const std::string& path);

// The refusals of the trusted dial, found again through any wrapping.
const base::Error& HostKeyChanged();        // "server host key no longer matches the confirmed identity"
const base::Error& IdentityNotConfirmed();  // "server identity has not been confirmed"

// What the confirmation rule (the inspection's) makes of a presented key.
enum class Confirmation {
  kAccepted,
  kAcceptedRemember,  // vouched for by the server's setup record: remember it once signed in
  kChanged,           // a different key is trusted: to confirm, marked changed
  kUnconfirmed,       // nothing vouches for it: to confirm
};
Confirmation ConfirmationRule(const std::optional<std::string>& trusted_line, std::string_view setup_host_key,
                              const PublicKey& presented);

// The trusted-dial rule, used by every other dial of a saved server: no
// error when accepted (*remember set when the key must be remembered once
// the dial succeeded), HostKeyChanged or IdentityNotConfirmed (followed by
// " at " and the endpoint) otherwise.
base::Error TrustedDialRule(const std::optional<std::string>& trusted_line, std::string_view setup_host_key,
                            std::string_view endpoint, const PublicKey& presented, bool* remember);

// The trusted keys and their file. Thread-safe: one lock, held across the
// file's writes so that two writers never lose one another's line; the map
// changes only after a write succeeded.
class HostTrust {
 public:
  HostTrust(std::string path, TrustMap trusted) : path_(std::move(path)), trusted_(std::move(trusted)) {}

  std::optional<std::string> Line(const std::string& endpoint) const;
  TrustMap Snapshot() const;
  // Adds a key accepted without the user's confirmation; refuses (form-wide)
  // when the endpoint has a different line. Rewrites the file even when the
  // line was there.
  base::Error Remember(const std::string& endpoint, const PublicKey& key);
  // Records a key the user confirmed (or preset), replacing any other, and
  // drops every line, whatever its endpoint, that holds one of the replaced
  // key lines: a key the user replaced vouches for nothing.
  base::Error Trust(const std::string& endpoint, const PublicKey& key, const std::set<std::string>& replaced = {});
  // Drops the endpoint's line (the last saved server with it was forgotten).
  base::Error Forget(const std::string& endpoint);

 private:
  base::Error WriteLocked(TrustMap next, std::string_view stage_prefix);

  const std::string path_;
  mutable std::mutex mu_;
  TrustMap trusted_;  // guarded by mu_
};

}  // namespace wl::remotedeployment
