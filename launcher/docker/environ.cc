/*
 * Builds the environment for a Docker client process and answers lookups in it, either over the
 * entries an Environ carries or over the running process's own. Entries and Getenv make that
 * choice in the same way, and HomeFolder puts base's folder rule on top of Getenv. No result is
 * kept between calls.
 */
#include "launcher/docker/environ.h"

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/folders.h"
#include "base/text.h"

extern char** environ;

namespace wl::docker {
namespace {

// Gives a copy, so Environment may move the strings out of it. environ itself can be null, for
// example after clearenv.
std::vector<std::string> Entries(const Environ& env) {
  if (env.environment) return *env.environment;
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Without "=" find gives npos, and the whole entry is the name.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> Environment(const Environ& env) {
  static constexpr std::array<std::string_view, 7> kRemoved = {"DOCKER_HOST",       "DOCKER_CONTEXT",   "DOCKER_TLS",
                                                               "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "BUILDKIT_HOST",
                                                               "BUILDX_BUILDER"};
  std::vector<std::string> out;
  for (std::string& entry : Entries(env)) {
    // Only this copy is upper-cased; an entry that stays keeps its own spelling.
    const std::string name = base::AsciiUpper(NameOf(entry));
    bool removed = false;
    for (std::string_view r : kRemoved) removed = removed || name == r;
    if (!removed) out.push_back(std::move(entry));
  }
  return out;
}

std::string Getenv(const Environ& env, std::string_view name) {
  if (!env.environment) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }
  // The first entry wins, as getenv finds it.
  for (const std::string& entry : *env.environment) {
    // For "HOME", the entry "HOME=/h" gives "/h". A bare "HOME" has nothing after the name, and
    // substr(5) would throw on it. Case counts here, unlike in Environment.
    if (NameOf(entry) == name) return entry.size() > name.size() ? entry.substr(name.size() + 1) : "";
  }
  return "";
}

std::string HomeFolder(const Environ& env) {
  if (!env.home.empty()) return env.home;
  // The one folder rule of base, over this environment; a test's own
  // environment names the only home there is.
  base::FolderSources sources{
      .env = [&env](const char* name) -> std::optional<std::string> {
        std::string value = Getenv(env, name);
        // An empty HOME counts as unset, so the rule can go on to its next source.
        if (value.empty()) return std::nullopt;
        return value;
      },
      .user_database_home = env.environment ? std::function<std::string()>([] { return std::string(); })
                                            : base::SystemFolderSources().user_database_home,
  };
  base::Result<std::string> home = base::HomeFolder(sources);
  return home ? *home : "";
}

}  // namespace wl::docker
