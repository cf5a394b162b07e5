// Failures the user can act on: a list of sentences, each tied to a form field
// (or to the whole form). A list travels as an ordinary wl::base::Error and is
// recognised through any wrapping, as the same object, so a component may keep
// prepared lists and tell them apart later by identity.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace wl::formerrors {

// One entry of a List. An empty field is a message about the whole form.
struct FieldError {
  std::string field;
  std::string message;
};

// Builders fill a List on the stack and finish with ToError(); the List inside the
// returned error is never changed again, so it may be shared across threads.
class List final : public base::ErrorNode {
 public:
  std::vector<FieldError> errors;

  // Appends one entry at the end.
  void Add(std::string field, std::string message);

  // No error when the list is empty; otherwise a new List holding a copy of
  // the entries, so later Adds to this one leave the returned error as it is.
  base::Error ToError() const;

  // "field: message" per entry ("message" alone for a form-wide entry),
  // joined with "; ".
  std::string Text() const override;
};

// A list of one entry about one field, as an error: the usual refusal of one
// value. Each call makes a new list, so a prepared refusal is made once and
// kept.
base::Error ForField(std::string field, std::string message);
// A list of one form-wide entry (an empty field), as an error: a remedy that
// no single field is to blame for.
base::Error FormWide(std::string message);

// {"field":..., "message":...}; "field" left out when empty.
void to_json(base::OrderedJson& j, const formerrors::FieldError& e);
// {"errors":[...]}; "errors" is null for a list without entries.
void to_json(base::OrderedJson& j, const List& l);

// The JSON of the first List found in err's chain; nothing when there is none
// or when encoding fails. The window shell uses it as the error form of every
// bound call.
std::optional<std::string> Marshal(const base::Error& err);

}  // namespace wl::formerrors
