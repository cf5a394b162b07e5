// The launcher's words for a failure: the sentence the user reads (a
// field-error list somewhere in the error's chain) and the technical rest.
#pragma once

#include <string>

#include "base/errors.h"

namespace wl::deployment {

// An error that is at once a one-entry, form-wide field-error list holding
// message and a wrapper of cause; its text is message, ": " and the cause's
// text. The list is its chain (so the window's error form finds it); the
// cause answers to base::Is through it, and ProblemCause gives it back.
base::Error ProblemWith(std::string message, base::Error cause);

// The cause a ProblemWith error carries, or an empty error.
base::Error ProblemCause(const base::Error& err);

// The text of the first field-error list in the chain, or "".
std::string LauncherWords(const base::Error& err);

// The error's text without its launcher words and the ": " after them; the
// whole text when it holds no field-error list.
std::string RawError(const base::Error& err);

// A one-entry, form-wide field-error list.
base::Error Problem(std::string message);

}  // namespace wl::deployment
