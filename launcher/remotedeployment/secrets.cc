/*
 * Works out which sign-in secrets a saved request lacks, turns that list into form errors, and
 * blanks the same secrets before the sign-in file is written. SignInReady takes its decisions from
 * MissingSecrets, and PersistAuth relies on the WithoutSecrets pair, so a new secret must be added
 * to both paths.
 */
#include "launcher/remotedeployment/secrets.h"

#include "base/text.h"
#include "common/formerrors/formerrors.h"

namespace wl::remotedeployment {

std::vector<std::string> MissingSecrets(const SavedConnection& saved, const KeyOpener& open_key) {
  const Request& r = saved.request;
  std::vector<std::string> missing;
  // A key that does not open for another reason (not a key, empty) needs no
  // passphrase: validation reports it.
  if (r.method == kMethodKey && r.passphrase.empty() && NeedsPassphrase(open_key(r.private_key, ""))) {
    missing.emplace_back(kSecretPassphrase);
  }
  if (r.method == kMethodPassword && r.password.empty()) missing.emplace_back(kSecretPassword);
  // Independent of the sign-in method: a password request for user "deploy" with sudo needed and
  // both fields empty yields "password", then "sudoPassword".
  if (saved.sudo_needed && r.user != "root" && r.sudo_password.empty()) missing.emplace_back(kSecretSudoPassword);
  return missing;
}

base::Error SignInReady(const SavedConnection& saved, const KeyOpener& open_key) {
  const Request& r = saved.request;
  formerrors::List list;
  for (const std::string& name : MissingSecrets(saved, open_key)) {
    if (name == kSecretPassphrase) {
      list.Add(name, "Enter the passphrase of your SSH key.");
    } else if (name == kSecretPassword) {
      list.Add(name, base::English("Enter the SSH password for {}@{}.", r.user, r.address));
    } else {
      // Catches every remaining name, so a further secret would need its own branch above.
      list.Add(name, base::English("Enter the sudo password for {}.", r.user));
    }
  }
  return list.ToError();
}

Request WithoutSecrets(Request r) {
  r.passphrase.clear();
  r.password.clear();
  r.sudo_password.clear();
  return r;
}

AuthFile WithoutSecrets(AuthFile file) {
  // The move empties only this function's by-value copy, and the assignment refills it at once.
  for (auto& [id, entry] : file.servers) entry.request = WithoutSecrets(std::move(entry.request));
  return file;
}

base::Error PersistAuth(const std::string& path, const AuthFile& file, base::FileCalls* calls) {
  return WriteAuth(path, shell::ToJson<AuthFile, base::OrderedJson>(WithoutSecrets(file)), calls);
}

}  // namespace wl::remotedeployment
