// What the launcher's surroundings give the Docker client: its environment,
// and the places where the client programs are looked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/registry/registry.h"

namespace wl::docker {

// Where the launcher's surroundings come from. Tests give their own; the
// defaults are the running process's.
struct Environ {
  // The launcher's environment, "NAME=value" entries in order: the source of
  // PATH, HOME, LOCALAPPDATA and ProgramFiles, and the base of the client's
  // environment. Default: the process's own, read at each use.
  std::optional<std::vector<std::string>> environment;
  // The home folder. Default (empty): base's rule (base/folders.h) over the
  // environment above: HOME when it is an absolute path, else, when the
  // environment is the process's own, the user's entry in the system's user
  // database.
  std::string home;
  // Holds Docker Desktop's uninstall key. Default: registry::System().
  const registry::Registry* registry = nullptr;
};

// The environment for a Docker client process: the launcher's, in its order,
// without the variables that would force another engine or context on the
// client (DOCKER_HOST, DOCKER_CONTEXT, the TLS settings, BUILDKIT_HOST,
// BUILDX_BUILDER; names compared upper-cased). DOCKER_CONFIG stays: it names
// the user's own client settings.
std::vector<std::string> Environment(const Environ& env = {});

// The value of a variable of env's environment, or "" when unset.
std::string Getenv(const Environ& env, std::string_view name);

// The home folder of env, or "" when unknown.
std::string HomeFolder(const Environ& env);

}  // namespace wl::docker
