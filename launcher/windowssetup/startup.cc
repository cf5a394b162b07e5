/*
 * Writes or deletes one string value under the current user's registry root, with a flag choosing
 * which.
 */
#include "launcher/windowssetup/startup.h"

namespace wl::windowssetup {

base::Error SetSetupStartupValue(registry::Registry& reg, std::string_view key, std::string_view name,
                                 std::string_view data, bool on) {
  if (on) {
    return reg.Set(registry::Root::kCurrentUser, std::string(key), std::string(name),
                   registry::Value{.type = registry::ValueType::kString, .data = std::string(data)});
  }
  // Data is not read on this path, so callers may pass an empty string.
  base::Error e = reg.Delete(registry::Root::kCurrentUser, std::string(key), std::string(name));
  if (base::Is(e, registry::KeyNotFound()) || base::Is(e, registry::ValueNotFound())) return base::Error();
  return e;
}

}  // namespace wl::windowssetup
