/*
 * Finds the user's home and configuration folders by asking a FolderSources for environment
 * variables and the user database entry. The rules see nothing but those sources, so they run
 * alike on the real system and on values a test supplies. Outside Windows, ConfigFolder falls back
 * on HomeFolder, and fails with its error, only when XDG_CONFIG_HOME holds no absolute path.
 */
#include "base/folders.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <vector>

#include "base/files.h"
#ifdef _WIN32
#include "base/wide.h"
#endif

namespace wl::base {
namespace {

#ifdef _WIN32
std::string UserDatabaseHome() { return ""; }
#else
bool IsAbsolute(const std::optional<std::string>& path) { return path && !path->empty() && path->front() == '/'; }

// The strings in pw point into buf, so the path is copied into the result before buf goes away.
// For a user without an entry getpwuid_r returns 0 and leaves found null, hence the separate
// tests.
std::string UserDatabaseHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return "";
  return found->pw_dir;
}
#endif

}  // namespace

const FolderSources& SystemFolderSources() {
  // Never deleted, so the sources stay usable while other static objects are destroyed at exit.
  static const FolderSources* sources = new FolderSources{
      .env = [](const char* name) -> std::optional<std::string> {
#ifdef _WIN32
        // The C runtime's narrow environment is in the system's code page:
        // a user name such as "O’Brien" would not survive it.
        const wchar_t* v = _wgetenv(Wide(name).c_str());
        if (!v) return std::nullopt;
        return Narrow(v);
#else
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
#endif
      },
      .user_database_home = UserDatabaseHome,
  };
  return *sources;
}

#ifdef _WIN32
Result<std::string> HomeFolder(const FolderSources& sources) {
  std::optional<std::string> profile = sources.env("USERPROFILE");
  if (!profile || profile->empty()) return Fail("the user's home folder is unknown: %UserProfile% is not defined");
  return *profile;
}

Result<std::string> ConfigFolder(const FolderSources& sources) {
  std::optional<std::string> app_data = sources.env("APPDATA");
  if (!app_data || app_data->empty()) {
    return Fail("the user's configuration folder is unknown: %AppData% is not defined");
  }
  return *app_data;
}
#else
Result<std::string> HomeFolder(const FolderSources& sources) {
  std::optional<std::string> home = sources.env("HOME");
  if (IsAbsolute(home)) return *home;
  std::optional<std::string> entry = sources.user_database_home();
  if (IsAbsolute(entry)) return *entry;
  return Fail("the user's home folder is unknown: $HOME is not an absolute path and the user database names none");
}

Result<std::string> ConfigFolder(const FolderSources& sources) {
  std::optional<std::string> xdg = sources.env("XDG_CONFIG_HOME");
  if (IsAbsolute(xdg)) return *xdg;
  Result<std::string> home = HomeFolder(sources);
  if (!home) return Fail(home.error());
  // JoinPath adds no second slash: a home of "/home/ann/" gives "/home/ann/.config".
  return JoinPath(*home, ".config");
}
#endif

}  // namespace wl::base
