// Refreshes the process's PATH from the machine's and the user's Path values
// in the registry, so that programs installed after sign-in are found.
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"
#include "system/registry/registry.h"

namespace wl::syspath {

// Refreshes PATH from the system registry; a failure is logged, not returned.
void Enrich();

// One Path value: empty when the key or value is missing; REG_EXPAND_SZ values
// expanded against the current environment.
base::Result<std::string> RegistryPath(const registry::Registry& reg, registry::Root root, const std::string& key);

struct Paths {
  std::string machine;
  std::string user;
};
using Reader = std::function<base::Result<Paths>()>;

// Access to the process's PATH, so tests need not touch the real one.
struct Environment {
  std::function<std::string()> get;
  std::function<base::Error(const std::string&)> set;
};
Environment ProcessEnvironment();

// The merge: machine, user and current PATH joined, empty pieces dropped, the
// first of case-insensitive duplicates kept. `separator` is ";" on Windows.
base::Error RefreshWindowsPath(const Reader& reader, char separator, const Environment& env);

// The reader of Enrich over a registry.
Reader RegistryReader(const registry::Registry& reg);

// %NAME% references replaced from the environment; unknown names stay.
std::string ExpandEnvironment(const std::string& text, const std::function<const char*(const std::string&)>& lookup);

}  // namespace wl::syspath
