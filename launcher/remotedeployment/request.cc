#include "launcher/remotedeployment/request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {
namespace {

// The SSH client and the resolver take C strings: a NUL would cut the name
// they use short of the one the trust file and the log show, and other
// control characters belong in no host or user name.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool IsIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A name the resolver reads as an IPv4 address although inet_pton does not
// ("127.1", "127.000.000.001", "0x7f.1", "2130706433"): it would reach the
// same server as its dotted form under another endpoint, and octal or hex
// parts make it mean something other than it seems.
bool ResolverNumeric(std::string_view a) {
  if (a.ends_with('.')) a.remove_suffix(1);
  std::string name(a);
  in_addr addr{};
  unsigned char buf[4];
  return inet_aton(name.c_str(), &addr) != 0 && inet_pton(AF_INET, name.c_str(), buf) != 1;
}

bool BadAddress(const std::string& a) {
  if (a.empty() || a.size() > kMaxAddressBytes || HasControl(a) || base::HasUnicodeSpace(a)) return true;
  if (a.find_first_of("/@\\") != std::string::npos || a == ".") return true;
  if (a.find(':') != std::string::npos) return !IsIpAddress(a);
  return ResolverNumeric(a);
}

// A decimal integer with an optional sign, from 1 to 65535.
std::optional<int> PortNumber(std::string_view p) {
  bool negative = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return std::nullopt;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (p.size() > 1 && p[0] == '0') p.remove_prefix(1);
  if (negative || p.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : p) v = v * 10 + (c - '0');
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// Cuts v to at most limit bytes, back to the start of a UTF-8 character;
// with trim, its trimmed form when that fits. Whether it changed.
bool Cap(std::string& v, size_t limit, bool trim) {
  if (v.size() <= limit) return false;
  if (trim) {
    v = std::string(base::TrimUnicodeSpace(v));
    if (v.size() <= limit) return true;
  }
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
  v.resize(n);
  return true;
}

}  // namespace

std::vector<std::string> CapRequest(Request& r) {
  std::vector<std::string> changed;
  if (Cap(r.address, kMaxAddressBytes, true)) changed.emplace_back("address");
  if (r.port.size() > kMaxPortBytes) {
    std::optional<int> port = PortNumber(base::TrimUnicodeSpace(r.port));
    if (port) {
      r.port = std::to_string(*port);
    } else {
      Cap(r.port, kMaxPortBytes, true);
    }
    changed.emplace_back("port");
  }
  if (Cap(r.user, kMaxUserBytes, true)) changed.emplace_back("user");
  if (Cap(r.method, kMethodPassword.size(), false)) changed.emplace_back("method");
  if (Cap(r.private_key, kMaxPrivateKeyBytes, false)) changed.emplace_back("privateKey");
  return changed;
}

bool NeedsPassphrase(const base::Error& open_failure) {
  return open_failure && open_failure.Text().find("passphrase") != std::string::npos;
}

std::optional<std::string> CanonicalEndpoint(std::string_view address, std::string_view port) {
  const std::string a(base::TrimUnicodeSpace(address));
  std::optional<int> number = PortNumber(base::TrimUnicodeSpace(port));
  if (!number || BadAddress(a)) return std::nullopt;
  const std::string p = std::to_string(*number);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, a.c_str(), v6) == 1) {
    char text[INET6_ADDRSTRLEN];
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, v6)) {
      if (inet_ntop(AF_INET, v6 + 12, text, sizeof text) == nullptr) return std::nullopt;
      return std::string(text) + ":" + p;
    }
    if (inet_ntop(AF_INET6, v6, text, sizeof text) == nullptr) return std::nullopt;
    return "[" + std::string(text) + "]:" + p;
  }
  unsigned char v4[4];
  if (inet_pton(AF_INET, a.c_str(), v4) == 1) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, v4, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text) + ":" + p;
  }
  std::string name = base::AsciiLower(a);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name + ":" + p;
}

std::optional<std::string> CanonicalEndpoint(const Request& r) { return CanonicalEndpoint(r.address, r.port); }

std::optional<std::string> CanonicalEndpointText(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return CanonicalEndpoint(host, endpoint.substr(colon + 1));
}

std::string Endpoint(const Request& r) {
  if (std::optional<std::string> canonical = CanonicalEndpoint(r)) return *canonical;
  if (r.address.find(':') != std::string::npos) return "[" + r.address + "]:" + r.port;
  return r.address + ":" + r.port;
}

base::Result<Request> Validate(Request r, const KeyOpener& open_key) {
  r.address = std::string(base::TrimUnicodeSpace(r.address));
  r.user = std::string(base::TrimUnicodeSpace(r.user));
  r.port = std::string(base::TrimUnicodeSpace(r.port));

  formerrors::List list;
  if (BadAddress(r.address)) list.Add("address", "Enter an IP address or hostname, without a URL or port.");
  if (std::optional<int> port = PortNumber(r.port)) {
    r.port = std::to_string(*port);
  } else {
    list.Add("port", "Enter a port between 1 and 65535.");
  }
  // A leading "-" would read as an option wherever the name is handed to an
  // ssh command line, such as the key's copyable command.
  if (r.user.empty() || r.user.size() > kMaxUserBytes || r.user.front() == '-' || HasControl(r.user) ||
      base::HasUnicodeSpace(r.user)) {
    list.Add("user", "Enter the user you sign in as over SSH.");
  }
  if (r.method == kMethodKey) {
    r.password.clear();
    if (base::TrimUnicodeSpace(r.private_key).empty()) {
      list.Add("privateKey", "Choose or paste your private SSH key.");
    } else if (base::Error err = open_key(r.private_key, r.passphrase); base::Is(err, KeyTooSlow())) {
      list.Add("privateKey", std::string(kSlowKeyMessage));
    } else if (err) {
      // A text that is no key, or too large, is the key's fault whatever
      // passphrase came with it.
      const bool key_fault = base::Is(err, KeyUnreadable());
      list.Add(!key_fault && (!r.passphrase.empty() || NeedsPassphrase(err)) ? "passphrase" : "privateKey",
               "The private key could not be opened. Check the key and its passphrase.");
    }
  } else if (r.method == kMethodPassword) {
    r.private_key.clear();
    r.passphrase.clear();
    if (r.password.empty()) list.Add("password", "Enter your SSH password.");
  } else {
    list.Add("method", "Choose an SSH key or password.");
  }
  if (r.sudo_password.find_first_of("\r\n") != std::string::npos) {
    list.Add("sudoPassword", "The sudo password must not contain a line break.");
  }
  if (base::Error err = list.ToError()) return base::Fail(err);
  return r;
}

base::Result<Request> DialRequest(const Request& r) {
  return Validate(r, [](std::string_view, std::string_view) { return base::Error(); });
}

base::Error Together(std::initializer_list<base::Error> errors) {
  formerrors::List kept;
  for (const base::Error& err : errors) {
    if (!err) continue;
    const auto* list = base::As<formerrors::List>(err);
    if (list == nullptr) return err;
    for (const formerrors::FieldError& e : list->errors) {
      bool taken = false;
      if (!e.field.empty()) {
        for (const formerrors::FieldError& k : kept.errors) taken = taken || k.field == e.field;
      }
      if (!taken) kept.Add(e.field, e.message);
    }
  }
  return kept.ToError();
}

}  // namespace wl::remotedeployment
