// The sign-in secrets of a request (the key's passphrase, the SSH password,
// the sudo password) live in memory only, for as long as the launcher runs:
// every write of the sign-in file blanks them, and those found in it at
// start-up are purged. After a restart the interface asks again for what a
// saved server lacks.
//
// Plain values and functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "launcher/remotedeployment/auth_file.h"
#include "launcher/remotedeployment/request.h"
#include "shell/record.h"

namespace wl::remotedeployment {

// What the interface hands over.
struct Secrets {
  std::string password;
  std::string passphrase;
  std::string sudo_password;
};

// The names of the secrets, in lists and as form fields.
inline constexpr std::string_view kSecretPassphrase = "passphrase";
inline constexpr std::string_view kSecretPassword = "password";
inline constexpr std::string_view kSecretSudoPassword = "sudoPassword";

// The secrets a saved server lacks for signing in, in this order: the
// passphrase of a protected key, the SSH password, the sudo password of a
// user other than root who needed one.
std::vector<std::string> MissingSecrets(const SavedConnection& saved, const KeyOpener& open_key);

// No error when nothing is missing; otherwise a field-error list with one
// entry per missing secret, each under the secret's name. Every operation
// that signs in checks it first.
base::Error SignInReady(const SavedConnection& saved, const KeyOpener& open_key);

// The request without its three secrets.
Request WithoutSecrets(Request r);
// The file as it may reach the disk: every request without its secrets.
AuthFile WithoutSecrets(AuthFile file);

// Writes the sign-in file (WriteAuth) with every secret blanked; the
// caller's copy keeps them. The writer's errors, unwrapped.
base::Error PersistAuth(const std::string& path, const AuthFile& file, base::FileCalls* calls = nullptr);

}  // namespace wl::remotedeployment

template <>
struct wl::shell::Record<wl::remotedeployment::Secrets> {
  using S = remotedeployment::Secrets;
  static constexpr std::string_view kName = "SignInSecrets";
  static constexpr auto kKeys = std::tuple(Key("password", &S::password), Key("passphrase", &S::passphrase),
                                           Key("sudoPassword", &S::sudo_password));
};
