/*
 * Turns a host user, a settings-record path and a launcher version into a checked container
 * definition, and renders that definition as arguments for Docker. ConfigureContainer fills and
 * validates the fields; the const members then only derive text from them, CreateArgs drawing on
 * MountSpecs and CreateEnvironment, which itself extends environment(). Host paths follow the
 * rules of the platform the code is built for, while container paths are slash-separated.
 * BindSourceMatches works in the other direction, comparing a path that Docker reports with the
 * expected one.
 */
#include "launcher/deployment/container.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace wl::deployment {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The host's own path rules: the data folder and the identity file are paths
// of this computer.
#ifdef _WIN32
std::string HostJoinClean(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined += '\\';
  joined.append(b);
  for (char& c : joined) {
    if (c == '/') c = '\\';
  }
  // The drive is set aside because CleanPosixPath would treat it as an ordinary folder that ".."
  // can remove. C:\a\..\..\b is cleaned as /a/../../b, giving /b and then C:\b; with the drive
  // left in, the result would be just b.
  std::string prefix;
  if (joined.size() >= 2 && joined[1] == ':') {
    prefix = joined.substr(0, 2);
    joined.erase(0, 2);
  }
  std::string slashed = joined;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string cleaned = CleanPosixPath(slashed);
  for (char& c : cleaned) {
    if (c == '/') c = '\\';
  }
  return prefix + cleaned;
}
std::string HostDir(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  // The separator is dropped, so C:\x.json gives "C:"; HostJoinClean adds a backslash again before
  // the file name.
  return sep == std::string_view::npos ? "." : std::string(path.substr(0, sep));
}
bool HostIsAbs(std::string_view p) {
  // "C:data" is refused: without a separator after the colon it is relative to the current folder
  // of that drive.
  return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || base::HasPrefix(p, "\\\\");
}
#else
std::string HostJoinClean(std::string_view a, std::string_view b) { return CleanPosixPath(base::JoinPath(a, b)); }
std::string HostDir(std::string_view path) { return CleanPosixPath(base::DirName(CleanPosixPath(path))); }
bool HostIsAbs(std::string_view p) { return base::HasPrefix(p, "/"); }
#endif

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// C:/Users/ann becomes /c/Users/ann; anything else is returned unchanged
// with false.
std::pair<std::string, bool> WindowsDrivePath(std::string_view p) {
  // Only forward slashes are recognised, so callers must convert backslashes first.
  if (p.size() >= 3 && IsAsciiLetter(p[0]) && p[1] == ':' && p[2] == '/') {
    std::string out = "/";
    // Setting bit 0x20 lowers an ASCII letter, 'C' (0x43) to 'c' (0x63). The letter test above
    // keeps other characters out.
    out += static_cast<char>(p[0] | 0x20);
    out.append(p.substr(2));
    return {out, true};
  }
  return {std::string(p), false};
}

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  unsigned char first = static_cast<unsigned char>(field[0]);
  if (first == ' ' || first == '\t' || first == '\v' || first == '\f') return true;
  // U+0085 and U+00A0, the other white space a leading byte can begin.
  return base::HasPrefix(field, "\xc2\x85") || base::HasPrefix(field, "\xc2\xa0");
}

}  // namespace

std::string CleanPosixPath(std::string_view path) {
  if (path.empty()) return ".";
  // Decides what a surplus ".." means: above a root it vanishes, in a relative path it must be
  // kept.
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The last part sets j to the path's length, so i ends one past it and the loop stops. A
  // trailing slash only adds an empty part, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      // A kept ".." cannot be cancelled by the next one. For "a/../..", "a" is pushed and popped,
      // then the second ".." finds the list empty and stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

base::Result<ContainerConfig> ConfigureContainer(const HostUser& user, const std::string& state_path,
                                                 const std::string& launcher_version) {
  ContainerConfig c;
  c.data = HostJoinClean(user.home, ".wintrope");
  c.identity_file = HostJoinClean(HostDir(state_path), "host-identity.json");
  c.uid = user.uid;
  c.gid = user.gid;
  c.time_zone = user.time_zone;
  c.launcher_platform = user.platform;
  c.launcher_version = launcher_version;

  // DataMountPath and CreateEnvironment append to the home by plain concatenation, so it must
  // already be clean; "/" would give "//.wintrope".
  if (!base::HasPrefix(c.home, "/") || c.home == "/" || c.home.find_first_of(":\r\n") != std::string::npos ||
      CleanPosixPath(c.home) != c.home) {
    return base::Fail("invalid container home path");
  }
  constexpr int64_t kMaxID = 999'999'999;
  // Zero is root. The user's IDs have already replaced the defaults of 1000, so an unset ID of 0
  // fails here and does not fall back to them.
  if (c.uid < 1 || c.uid > kMaxID || c.gid < 1 || c.gid > kMaxID) {
    return base::Fail("a non-root host UID/GID is required");
  }
  // Commas and quotation marks are let through, since CsvLine quotes them in the mount
  // specification.
  if (!HostIsAbs(c.data) || HasLineBreak(c.data)) {
    return base::Fail("Wintrope data home must be an absolute path without line breaks");
  }
  return c;
}

std::vector<std::string> ContainerConfig::environment() const {
  return {
      fmt::format("WINTROPE_UID={}", uid), fmt::format("WINTROPE_GID={}", gid),
      "WINTROPE_CONTAINER_HOME=" + home,   "WINTROPE_CONTAINER=1",
      "WINTROPE_HEADLESS_ACCESS=local",    "WINTROPE_HEADLESS_ADDR=0.0.0.0:8080",
  };
}

std::vector<std::string> ContainerConfig::CreateEnvironment() const {
  // Starting from environment() keeps its six entries first and identical in both lists.
  std::vector<std::string> env = environment();
  env.push_back("CODEX_HOME=" + home + "/.wintrope/state/container/codex");
  env.push_back("CLAUDE_CONFIG_DIR=" + home + "/.wintrope/state/container/claude");
  env.push_back("PI_CODING_AGENT_DIR=" + home + "/.wintrope/state/container/pi");
  if (!time_zone.empty()) env.push_back("TZ=" + time_zone);
  env.push_back("WINTROPE_DEPLOYMENT=local");
  env.push_back("WINTROPE_LAUNCHER_PLATFORM=" + launcher_platform);
  env.push_back("WINTROPE_LAUNCHER_VERSION=" + launcher_version);
  return env;
}

std::vector<std::string> ContainerConfig::MountSpecs() const {
  // Docker fills an empty new volume from the image's folder at the mount point; volume-nocopy
  // turns that off. The data folder is mounted inside the home volume's own mount point.
  return {
      CsvLine({"type=volume", "src=" + volume, "dst=" + home, "volume-nocopy"}),
      CsvLine({"type=bind", "src=" + data, "dst=" + DataMountPath()}),
      CsvLine({"type=bind", "src=" + identity_file, "dst=" + std::string(kIdentityMountPath), "readonly"}),
  };
}

std::vector<std::string> ContainerConfig::CreateArgs(const std::string& image_id) const {
  // The port is published on loopback only, so other computers cannot reach it, although the
  // address given to the container is 0.0.0.0.
  std::vector<std::string> args = {
      "container",      "create",
      "--name",         name,
      "--label",        fmt::format("{}={}", kOwnerLabelKey, kOwnerLabelValue),
      "--restart",      "unless-stopped",
      "--stop-timeout", "45",
      "--user",         "0:0",
      "--network",      "bridge",
      "--publish",      "127.0.0.1:" + port + ":8080",
  };
  for (const std::string& spec : MountSpecs()) {
    args.push_back("--mount");
    args.push_back(spec);
  }
  for (const std::string& entry : CreateEnvironment()) {
    args.push_back("--env");
    args.push_back(entry);
  }
  // Must come last: Docker takes whatever follows the image as the command to run in the
  // container.
  args.push_back(image_id);
  return args;
}

std::string ContainerConfig::url() const { return "http://127.0.0.1:" + port; }

bool BindSourceMatches(std::string_view reported_in, std::string_view expected_in, std::string_view platform) {
  std::string reported(reported_in), expected(expected_in);
  bool windows = platform == "windows";
  if (windows) {
    for (char& c : reported) {
      if (c == '\\') c = '/';
    }
    for (char& c : expected) {
      if (c == '\\') c = '/';
    }
  }
  reported = CleanPosixPath(reported);
  expected = CleanPosixPath(expected);
  if (reported == expected) return true;

  std::string expected_form = expected;
  if (windows) {
    // Both sides are brought to the /c/... form, which lowers the drive letter alone; the rest of
    // the path stays case-sensitive.
    expected_form = CleanPosixPath(WindowsDrivePath(expected).first);
    auto [drive, is_drive] = WindowsDrivePath(reported);
    if (is_drive && CleanPosixPath(drive) == expected_form) return true;
  }
  // The expected path supplies the slash after the prefix: C:\Users\ann becomes /c/Users/ann and
  // matches /host_mnt/c/Users/ann.
  return reported == "/host_mnt" + expected_form || reported == "/run/desktop/mnt/host" + expected_form;
}

}  // namespace wl::deployment
