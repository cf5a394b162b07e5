// The page's declarations of the bound methods and their records, generated
// from the registered services so that the two sides cannot drift apart. The
// test host prints them; a test compares them with the committed file.
#pragma once

#include <string>
#include <vector>

#include "shell/service.h"

namespace wl::shell {

// A TypeScript module: the records as interfaces, then one object of call
// stubs per service, each stub calling `call` of "./client" with its
// parameters' own names.
std::string TypeScriptDeclarations(const std::vector<Service>& services);

}  // namespace wl::shell
