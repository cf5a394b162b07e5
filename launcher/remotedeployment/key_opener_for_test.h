// Private keys for the tests, made and opened by the real ssh-keygen.
#pragma once

#include <string>
#include <string_view>

#include "launcher/remotedeployment/request.h"

namespace wl::remotedeployment::testing {

// A new Ed25519 key in OpenSSH's format, protected by passphrase when it is
// not empty. A failure fails the running test and gives "".
std::string GenerateKey(std::string_view passphrase);

// Keys made once per test program (each costs a run of ssh-keygen): one
// without a passphrase and one protected by kTestKeyPassphrase.
inline constexpr std::string_view kTestKeyPassphrase = "open sesame";
const std::string& PlainKey();
const std::string& ProtectedKey();

// Opens the key with `ssh-keygen -y`: a protected key without its
// passphrase fails with ssh-keygen's own "incorrect passphrase supplied ...".
KeyOpener SshKeygenOpener();

}  // namespace wl::remotedeployment::testing
