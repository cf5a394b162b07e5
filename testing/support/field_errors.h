// Reading a field-error list back in tests.
#pragma once

#include <string>

#include "base/errors.h"

namespace wl::test {

// The entries of the field-error list in err's chain as "field|message", one
// line each ("|message" for a form-wide entry). An error that carries no
// list gives "not a list: " and its text, so a failed comparison shows what
// came instead.
std::string FieldMessages(const base::Error& err);

// The message of a list with one form-wide entry; "" for any other error.
std::string FormMessage(const base::Error& err);

}  // namespace wl::test
