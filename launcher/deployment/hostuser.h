// Who runs the launcher on this computer, and the computer's identity as the
// container reads it from host-identity.json.
//
// On Linux the machine identity is /etc/machine-id; on Windows it is the
// computer system product's UUID as PowerShell reports it. The user numbers
// are 1000 and 1000 on Windows; on Linux they are the process's real ones,
// except that root is handed over as 1000 and 1000, since Wintrope refuses to
// run as root inside the container.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"

namespace wl::deployment {

struct HostUser {
  std::string platform;  // "windows" or "linux"
  std::string home;      // the user's home folder on this computer
  int64_t uid = 0;
  int64_t gid = 0;
  std::string time_zone;  // IANA name, or empty when unknown
};

struct HostIdentity {
  int version = 0;         // "version": 1
  std::string platform;    // "platform"
  std::string identifier;  // "identifier": canonical form
};

// The word of the platform this build runs on.
std::string_view LauncherPlatform();

// The current user. The home folder is base's (base/folders.h); an unknown
// home is an error.
base::Result<HostUser> CurrentHostUser();

// The machine identity of this computer. Failures to read it:
// "read host computer identity: %w".
base::Result<HostIdentity> ReadHostIdentity(const base::Context& ctx);
// The Linux reader over another machine-id file (tests).
base::Result<HostIdentity> ReadMachineIdFile(const std::string& path);

// {1, platform, canonical text}. "linux": exactly 32 lower-case hexadecimal
// digits once trimmed, not all zeros. "windows": trimmed and lower-cased, a
// UUID that is neither all zeros nor all f. Anything else is refused with the
// "couldn’t verify this computer" text.
base::Result<HostIdentity> CanonicalIdentity(std::string_view platform, std::string_view raw);

// The file's record: compact JSON, keys in the order version, platform,
// identifier; no line end.
std::string EncodeIdentity(const HostIdentity& identity);

using IdentityReader = std::function<base::Result<HostIdentity>(const base::Context& ctx)>;

// Makes path hold this computer's identity, under a limit of 10 seconds. The
// file is rewritten (in place: it is a bind source) only when its trimmed
// content differs from the encoding and the container is not running; while
// it runs a difference is refused and the file left alone.
base::Error PrepareIdentityFile(const base::Context& ctx, const IdentityReader& read, std::string_view platform,
                                const std::string& path, bool running);

}  // namespace wl::deployment
