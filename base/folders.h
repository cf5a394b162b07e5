// The user's own folders, found once for every package: the home and the
// configuration folder (%AppData% on Windows).
//
// On Linux the home is $HOME when it is an absolute path, else the user
// database's entry for the real user; a relative or empty $HOME names no home,
// so it never makes files land below the working folder. The configuration
// folder is $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config.
//
// Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"

namespace wl::base {

// Where the rules look. The default reads the process's environment and the
// user database; tests give their own.
struct FolderSources {
  // The value of an environment variable; nullopt when it is not set.
  std::function<std::optional<std::string>(const char* name)> env;
  // The home folder of the real user's entry in the user database; "" when
  // there is no entry.
  std::function<std::string()> user_database_home;
};
const FolderSources& SystemFolderSources();

// Fails with "the user's home folder is unknown: ..." when neither source
// names an absolute path.
Result<std::string> HomeFolder(const FolderSources& sources = SystemFolderSources());
// Fails as HomeFolder does when it needs the home.
Result<std::string> ConfigFolder(const FolderSources& sources = SystemFolderSources());

}  // namespace wl::base
