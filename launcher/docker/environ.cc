#include "launcher/docker/environ.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>

#include "base/text.h"

extern char** environ;

namespace wl::docker {
namespace {

std::vector<std::string> Entries(const Environ& env) {
  if (env.environment) return *env.environment;
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> Environment(const Environ& env) {
  static constexpr std::array<std::string_view, 7> kRemoved = {"DOCKER_HOST",       "DOCKER_CONTEXT",   "DOCKER_TLS",
                                                               "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "BUILDKIT_HOST",
                                                               "BUILDX_BUILDER"};
  std::vector<std::string> out;
  for (std::string& entry : Entries(env)) {
    std::string name(NameOf(entry));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
    if (NameOf(entry) == name) return entry.size() > name.size() ? entry.substr(name.size() + 1) : "";
  }
  return "";
}

std::string HomeFolder(const Environ& env) {
  if (!env.home.empty()) return env.home;
  if (std::string home = Getenv(env, "HOME"); !home.empty()) return home;
  if (env.environment) return "";
  std::array<char, 4096> buf;
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace wl::docker
