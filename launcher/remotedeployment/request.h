// The connection request: where a server is, whom to sign in as and how.
// Every way of reaching a server over SSH starts from one, and passes it
// through Validate before it is saved, inspected or dialled.
//
// Plain values and functions; safe from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "shell/record.h"

namespace wl::remotedeployment {

struct Request {
  // Host name or IP address; an IPv6 address without brackets.
  std::string address;
  // The SSH server's TCP port, in decimal.
  std::string port;
  std::string user;
  // Exactly "key" or "password".
  std::string method;
  // For method "key": the private key text (OpenSSH or PEM).
  std::string private_key;
  // The sign-in secrets: held in memory only, blanked whenever a request is
  // written to disk (secrets.h).
  std::string passphrase;
  std::string password;
  std::string sudo_password;
  // The user confirmed that the server is dedicated to Wintrope.
  bool dedicated = false;

  // All nine fields, secrets included: a change of any of them is a change
  // of the server's connection details.
  friend bool operator==(const Request&, const Request&) = default;
};

// The longest host name DNS carries, and the longest user name the system
// keeps: Validate refuses anything longer (once trimmed).
inline constexpr size_t kMaxAddressBytes = 253;
inline constexpr size_t kMaxUserBytes = 255;
// Far above any port text a user types ("+00022", blanks around it).
inline constexpr size_t kMaxPortBytes = 16;

inline constexpr std::string_view kMethodKey = "key";
inline constexpr std::string_view kMethodPassword = "password";

// Opens a private key text: with the passphrase when it is not empty,
// without one otherwise. No error when the key opens. The failure for a
// protected key opened without a passphrase says "passphrase" in its text,
// as the SSH client's key parser words it. The SSH client's key check
// provides it; tests pass a check over a real key parser.
using KeyOpener = std::function<base::Error(std::string_view private_key, std::string_view passphrase)>;

// Whether a key opening failed for want of a passphrase.
bool NeedsPassphrase(const base::Error& open_failure);

// The request trimmed and normalised, or every failed rule at once as a
// field-error list (formerrors), one entry per rule in the form's order.
// open_key (required) is called only for method "key" with a key given.
// Nothing else can fail.
base::Result<Request> Validate(Request r, const KeyOpener& open_key);

// The one key of a server's identity: the endpoint from the address and
// port alone, written canonically, so that two spellings of one server are
// one endpoint: the port as its number, a host name lower-cased without a
// trailing dot, an IP literal in its canonical text (an IPv4-mapped IPv6
// address as IPv4), an IPv6 address in brackets ("192.0.2.10:22",
// "[2001:db8::5]:2222"). None when the address or the port fails Validate's
// rules for them (which refuse the numeric forms that the resolver reads but
// inet_pton does not, such as "127.1" or "0x7f.1"). It keys the trust file,
// every rule and dial, Forget and the status; secrets and the other fields
// play no part, so a server whose password a restart dropped keeps it.
std::optional<std::string> CanonicalEndpoint(std::string_view address, std::string_view port);
std::optional<std::string> CanonicalEndpoint(const Request& r);
// The canonical form of a trust file's key ("host:port", "[v6]:port").
std::optional<std::string> CanonicalEndpointText(std::string_view endpoint);

// CanonicalEndpoint for messages and log lines: the typed address and port
// joined when they have none.
std::string Endpoint(const Request& r);

// The request as every dial of a saved server uses it: Validate's
// normalised form, with the private key's opening left to the dial, which
// opens it before any traffic anyway.
base::Result<Request> DialRequest(const Request& r);

// Cuts the fields of a request that are longer than any value the checks
// pass (address, port and user as Validate judges them, the private key as
// Signer does) to their limits, so that a draft saved as it is typed stays
// small. Where Validate trims (or reads the port as a number), a value that
// fits once trimmed (or normalised) keeps that form instead: nothing usable
// is lost. The secrets are left alone: they are never written. The names of
// the fields it changed, in the request's order.
std::vector<std::string> CapRequest(Request& r);

// Merges the results of several checks, most specific first: the first
// error that is not a field-error list wins alone; of the lists, the first
// message for a field wins and every form-wide message is kept. No entries:
// no error.
base::Error Together(std::initializer_list<base::Error> errors);

}  // namespace wl::remotedeployment

template <>
struct wl::shell::Record<wl::remotedeployment::Request> {
  using R = remotedeployment::Request;
  static constexpr std::string_view kName = "ConnectionRequest";
  static constexpr auto kKeys = std::tuple(
      Key("address", &R::address), Key("port", &R::port), Key("user", &R::user), Key("method", &R::method),
      Key("privateKey", &R::private_key), Key("passphrase", &R::passphrase), Key("password", &R::password),
      Key("sudoPassword", &R::sudo_password), Key("dedicated", &R::dedicated));
};
