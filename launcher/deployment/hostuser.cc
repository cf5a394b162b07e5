#include "launcher/deployment/hostuser.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/files.h"
#include "base/folders.h"
#include "base/text.h"
#include "launcher/docker/environ.h"
#include "system/hostzone/hostzone.h"

#ifdef _WIN32
#include "system/process/process.h"
#endif

namespace wl::deployment {
namespace {

constexpr std::string_view kUnverified =
    "Wintrope couldn’t verify this computer. Please contact support if the problem persists.";

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool AllOf(std::string_view s, char c) { return s.find_first_not_of(c) == std::string_view::npos; }

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !IsLowerHex(s[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view LauncherPlatform() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

base::Result<HostUser> CurrentHostUser() {
  HostUser user;
  user.platform = std::string(LauncherPlatform());
  base::Result<std::string> home = base::HomeFolder();
  if (!home) return base::Fail(home.error());
  user.home = std::move(*home);
#ifdef _WIN32
  user.uid = 1000;
  user.gid = 1000;
#else
  // Root on the host still hands Wintrope an ordinary user: the container
  // refuses to run it as root.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  user.uid = uid == 0 ? 1000 : static_cast<int64_t>(uid);
  user.gid = uid == 0 ? 1000 : static_cast<int64_t>(gid);
#endif
  user.time_zone = hostzone::Name();
  return user;
}

base::Result<HostIdentity> CanonicalIdentity(std::string_view platform, std::string_view raw) {
  std::string text(base::TrimSpace(raw));
  bool ok = false;
  if (platform == "linux") {
    ok = text.size() == 32 && std::all_of(text.begin(), text.end(), IsLowerHex) && !AllOf(text, '0');
  } else if (platform == "windows") {
    text = base::AsciiLower(text);
    std::string digits;
    for (char c : text) {
      if (c != '-') digits += c;
    }
    ok = IsUuid(text) && !AllOf(digits, '0') && !AllOf(digits, 'f');
  }
  if (!ok) return base::Fail(std::string(kUnverified));
  return HostIdentity{1, std::string(platform), std::move(text)};
}

std::string EncodeIdentity(const HostIdentity& identity) {
  // Built by hand: the container compares the bytes, and every value is
  // either a number or a canonical text that needs no escaping.
  return fmt::format(R"({{"version":{},"platform":"{}","identifier":"{}"}})", identity.version, identity.platform,
                     identity.identifier);
}

base::Result<HostIdentity> ReadMachineIdFile(const std::string& path) {
  base::Result<std::string> raw = base::ReadRegularFile(path, 4096);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "read host computer identity"));
  return CanonicalIdentity("linux", *raw);
}

base::Result<HostIdentity> ReadHostIdentity(const base::Context& ctx) {
#ifdef _WIN32
  // The absolute path: a folder early on PATH must not supply a PowerShell
  // of its own.
  std::string root = docker::Getenv({}, "SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  system::ProcessOptions opts;
  opts.program = root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  opts.args = {"-NoProfile", "-NonInteractive", "-Command",
               "(Get-CimInstance -ClassName Win32_ComputerSystemProduct).UUID"};
  base::Result<system::ProcessResult> run = system::RunProcess(ctx, opts);
  if (!run) return base::Fail(base::Wrap(run.error(), "read host computer identity"));
  if (run->error) return base::Fail(base::Wrap(run->error, "read host computer identity"));
  return CanonicalIdentity("windows", run->stdout_bytes);
#else
  (void)ctx;
  return ReadMachineIdFile("/etc/machine-id");
#endif
}

base::Error PrepareIdentityFile(const base::Context& parent, const IdentityReader& read, std::string_view platform,
                                const std::string& path, bool running) {
  const base::ScopedContext limited = base::WithTimeout(parent, std::chrono::seconds(10));
  base::Result<HostIdentity> identity = read(limited.ctx());
  if (!identity) return identity.error();
  if (identity->version != 1 || identity->platform != platform) {
    return base::New("host identity does not match this computer's platform");
  }
  base::Result<HostIdentity> canonical = CanonicalIdentity(identity->platform, identity->identifier);
  if (!canonical) return canonical.error();
  std::string encoded = EncodeIdentity(*canonical);

  base::Result<std::string> current = base::ReadRegularFile(path, 1 << 20);
  if (current && base::TrimSpace(*current) == encoded) return base::Error();
  if (running) {
    return base::New(
        "host identity changed or is missing; stop Wintrope before starting it with this computer's identity");
  }

  if (base::Error e = base::MakeDirs(base::DirName(path), 0700)) return e;
  // Written in place rather than renamed over: the file is the source of a
  // bind mount, and a new inode would not reach a container created earlier.
  // Not through a link, and never into a FIFO or device in its place.
  base::Result<base::Fd> fd = base::OpenRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, base::Links::kRefuse);
  if (!fd) return fd.error();
  // The mode of open applies to a new file only; an existing one is made the
  // owner's alone too.
  if (::fchmod(fd->Get(), 0600) != 0) return base::SystemError("chmod " + path, errno);
  if (int err = base::WriteAll(fd->Get(), encoded + "\n")) return base::SystemError("write " + path, err);
  if (int err = fd->Close()) return base::SystemError("close " + path, err);
  return base::Error();
}

}  // namespace wl::deployment
