/*
 * Keeps one confirmed host key line per endpoint, in memory and in a JSON file, and decides
 * whether a presented key is accepted. ReadTrust builds the map that a HostTrust starts from; the
 * two rule functions are pure decisions on a line the caller looked up. Remember, Trust and Forget
 * each copy the map under the lock, change the copy and pass it to WriteLocked, which writes the
 * file and only then adopts the copy.
 */
#include "launcher/remotedeployment/host_trust.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/request.h"

namespace wl::remotedeployment {

// Built once and returned by reference, so callers can test an error against this same object with
// base::Is.
const base::Error& HostKeyChanged() {
  static const base::Error kChanged = base::New("server host key no longer matches the confirmed identity");
  return kChanged;
}

const base::Error& IdentityNotConfirmed() {
  static const base::Error kUnconfirmed = base::New("server identity has not been confirmed");
  return kUnconfirmed;
}

base::Result<TrustMap> ReadTrust(const std::string& path) {
  base::Result<std::string> bytes = base::ReadRegularFile(path, 64 << 20);
  if (!bytes) {
    // Only a missing file counts as no trust yet. Other read failures are returned, since an empty
    // map would make known servers look new.
    if (base::IsNotExist(bytes.error())) return TrustMap{};
    return base::Fail(base::Wrap(bytes.error(), "read remote host trust"));
  }
  base::Result<base::Json> parsed = base::Parse(*bytes);
  if (!parsed || !parsed->is_object()) return base::Fail("remote host trust file is invalid");
  const base::Json& doc = *parsed;
  TrustMap trusted;
  // Read through the canonical endpoint: two spellings of one server that
  // hold different keys leave it with none, so that it asks again; a key
  // that names no endpoint a request can have is dropped.
  std::set<std::string> conflicting;
  for (const auto& [endpoint, line] : doc.items()) {
    if (!line.is_string()) return base::Fail("remote host trust file is invalid");
    // Checked before the endpoint, so an invalid key fails the whole file even under an endpoint
    // that would be dropped.
    if (!ParseKeyLine(line.get<std::string>())) return base::Fail("remote host trust contains an invalid public key");
    std::optional<std::string> canonical = CanonicalEndpointText(endpoint);
    if (!canonical) continue;
    auto [it, added] = trusted.emplace(*canonical, line.get<std::string>());
    // Conflicts are collected here and erased after the loop. Erasing at once would let a third
    // spelling of the same server add its key again as if it were undisputed.
    if (!added && it->second != line.get<std::string>()) conflicting.insert(*canonical);
  }
  for (const std::string& endpoint : conflicting) trusted.erase(endpoint);
  return trusted;
}

Confirmation ConfirmationRule(const std::optional<std::string>& trusted_line, std::string_view setup_host_key,
                              const PublicKey& presented) {
  const std::string line = presented.KeyLine();
  // A trusted line decides alone: when it differs, the result is kChanged even if the setup record
  // holds the presented key.
  if (trusted_line) return *trusted_line == line ? Confirmation::kAccepted : Confirmation::kChanged;
  return setup_host_key == line ? Confirmation::kAcceptedRemember : Confirmation::kUnconfirmed;
}

base::Error TrustedDialRule(const std::optional<std::string>& trusted_line, std::string_view setup_host_key,
                            std::string_view endpoint, const PublicKey& presented, bool* remember) {
  *remember = false;
  switch (ConfirmationRule(trusted_line, setup_host_key, presented)) {
    case Confirmation::kAccepted:
      return {};
    case Confirmation::kAcceptedRemember:
      *remember = true;
      return {};
    case Confirmation::kChanged:
      return HostKeyChanged();
    case Confirmation::kUnconfirmed:
      break;
  }
  // The text gains the endpoint while base::Is still finds IdentityNotConfirmed in the error.
  return base::WithText(IdentityNotConfirmed(), fmt::format("{} at {}", IdentityNotConfirmed().Text(), endpoint));
}

std::optional<std::string> HostTrust::Line(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  auto it = trusted_.find(endpoint);
  // An empty line counts as no key, so the rules above treat the endpoint as unknown rather than
  // changed.
  if (it == trusted_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

TrustMap HostTrust::Snapshot() const {
  std::lock_guard lock(mu_);
  return trusted_;
}

base::Error HostTrust::Remember(const std::string& endpoint, const PublicKey& key) {
  std::lock_guard lock(mu_);
  const std::string line = key.KeyLine();
  auto it = trusted_.find(endpoint);
  // Refused before anything is written; only Trust may replace a different key.
  if (it != trusted_.end() && it->second != line) {
    return formerrors::FormWide(
        "This server's SSH host key has changed. Verify the server's identity before reconnecting.");
  }
  TrustMap next = trusted_;
  next[endpoint] = line;
  return WriteLocked(std::move(next), ".host-trust-");
}

base::Error HostTrust::Trust(const std::string& endpoint, const PublicKey& key,
                             const std::set<std::string>& replaced) {
  std::lock_guard lock(mu_);
  TrustMap next = trusted_;
  for (auto it = next.begin(); it != next.end();) {
    // erase returns the following iterator, so the loop advances either way without touching a
    // removed entry.
    it = replaced.contains(it->second) ? next.erase(it) : std::next(it);
  }
  // Set after the purge, so the new line stays even if replaced holds that same key.
  next[endpoint] = key.KeyLine();
  // Confirmed keys go through the sign-in file's writer, with its name.
  return WriteLocked(std::move(next), ".server-auth-");
}

base::Error HostTrust::Forget(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  // An unknown endpoint is a success and leaves the file untouched.
  if (!trusted_.contains(endpoint)) return {};
  TrustMap next = trusted_;
  next.erase(endpoint);
  return WriteLocked(std::move(next), ".host-trust-");
}

// The caller must hold mu_. Taking it here would lock a non-recursive mutex twice on one thread.
base::Error HostTrust::WriteLocked(TrustMap next, std::string_view stage_prefix) {
  // A std::map keeps the endpoints sorted, as the file has them.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [endpoint, line] : next) doc[endpoint] = line;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
  std::string bytes = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The file comes first: on failure trusted_ still matches what was last written.
  if (base::Error err = base::WriteFileAtomic(path_, bytes, stage_prefix)) return err;
  trusted_ = std::move(next);
  return {};
}

}  // namespace wl::remotedeployment
