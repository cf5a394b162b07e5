/*
 * Finds a form error list in an error and flattens it to text that tests can compare.
 */
#include "testing/support/field_errors.h"

#include "common/formerrors/formerrors.h"

namespace wl::test {

std::string FieldMessages(const base::Error& err) {
  const auto* list = base::As<formerrors::List>(err);
  if (!list) return "not a list: " + err.Text();
  std::string out;
  for (const formerrors::FieldError& e : list->errors) {
    // The newline goes between entries, so the text never ends with an added one.
    if (!out.empty()) out += '\n';
    out += e.field + "|" + e.message;
  }
  return out;
}

std::string FormMessage(const base::Error& err) {
  const auto* list = base::As<formerrors::List>(err);
  if (!list || list->errors.size() != 1 || !list->errors[0].field.empty()) return "";
  return list->errors[0].message;
}

}  // namespace wl::test
