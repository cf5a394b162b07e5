// What the key tests share: the user's own key tool, ssh-keygen, to check the
// launcher's keys against it and to make keys of every kind it reads; and
// keys made by the launcher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/remotedeployment/ssh_connection.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {

struct KeygenRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs ssh-keygen with args. It has no terminal to ask on, so a passphrase it
// wants and was not given fails the run.
KeygenRun RunKeygen(std::vector<std::string> args);

// The first word of ssh-keygen -l: "SHA256:..." of the key in file, or
// ssh-keygen's complaint prefixed with "ssh-keygen: ".
std::string KeygenFingerprint(const std::string& file);

// A new key pair with passphrase; a failure fails the running test.
KeyPair MakeKey(std::string_view passphrase = {});

// A new Ed25519 key that ssh-keygen protected with passphrase and rounds
// bcrypt rounds; a failure fails the running test and gives "".
std::string KeygenKeyWithRounds(std::string_view passphrase, uint32_t rounds);

// A new Ed25519 key in the encrypted PKCS #8 form, made by the openssl tool
// with passphrase and iterations rounds of PBKDF2; a failure fails the
// running test and gives "".
std::string Pkcs8Key(std::string_view passphrase, uint64_t iterations);

// key, a protected OpenSSH container, with the rounds its header asks for
// set to rounds (what a crafted key file can ask); a failure fails the
// running test and gives "".
std::string WithRounds(std::string_view key, uint32_t rounds);

// Small changes to a protected OpenSSH container that a lenient reader still
// takes: a byte after the rounds in the KDF options, a vertical tab or a
// form feed inside the base64, an empty public-key blob.
enum class KeyCraft { kByteAfterRounds, kVerticalTab, kFormFeed, kEmptyPublicKey };
// key (see WithRounds) asking for rounds, changed by craft; a failure fails
// the running test and gives "".
std::string CraftedKey(std::string_view key, uint32_t rounds, KeyCraft craft);

// A new Ed25519 key in the encrypted PKCS #8 form with the PBKDF2 PRF prf
// (an openssl -v2prf name such as "hmacWithSHA512").
std::string Pkcs8KeyWithPrf(std::string_view passphrase, uint64_t iterations, std::string_view prf);

// The public half of a new key, as a host key; a failure fails the running
// test.
PublicKey MakeHostKey();

// The wire encoding carried by an authorized-key line.
std::string BlobOfLine(const std::string& line);

}  // namespace wl::remotedeployment
