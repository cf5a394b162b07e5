// The body of a call: a JSON array of the arguments, as a page's
// JSON.stringify writes it.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace wl::shell {

// The arguments of a call; an empty body is no arguments. A lone UTF-16
// surrogate escape (JSON.stringify writes one for a string cut in the middle
// of a pair) reads as U+FFFD instead of failing the call. The errors say
// what is wrong in the launcher's own words: "the arguments are not valid
// JSON (at byte 4)", "the arguments are not a JSON array".
base::Result<base::Json> ParseArguments(std::string_view body);

// The text with each lone surrogate escape inside a JSON string replaced by
// \ufffd; everything else unchanged.
std::string ReplaceLoneSurrogates(std::string_view json);

}  // namespace wl::shell
