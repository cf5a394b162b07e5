/*
 * Serves the build document's text and parses it afresh on each VersionText call, which answers
 * "unknown" when no version string is found.
 */
#include "launcher/buildconfig/buildconfig.h"

#include "base/json.h"
#include "launcher/buildconfig/document.h"

namespace wl::buildconfig {

std::string_view Document() { return kDocument; }

std::string VersionText() {
  auto doc = base::Parse(Document());
  if (!doc || !doc->is_object()) return "unknown";
  auto v = doc->find("version");
  if (v == doc->end() || !v->is_string()) return "unknown";
  return v->get<std::string>();
}

}  // namespace wl::buildconfig
