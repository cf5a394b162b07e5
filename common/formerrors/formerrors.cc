/*
 * Builds lists of field messages, hands them out as shared errors, and finds them again in an
 * error chain to encode them. ForField and FormWide both go through Add and ToError, while Marshal
 * reaches the list with base::As and relies on the two to_json overloads.
 */
#include "common/formerrors/formerrors.h"

#include <exception>
#include <memory>

namespace wl::formerrors {

void List::Add(std::string field, std::string message) {
  errors.push_back({std::move(field), std::move(message)});
}

base::Error List::ToError() const {
  if (errors.empty()) return base::Error();
  auto copy = std::make_shared<List>();
  copy->errors = errors;
  return base::Error(std::move(copy));
}

std::string List::Text() const {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    // The separator precedes every entry but the first, so {a, x} followed by a form-wide y gives
    // "a: x; y".
    if (i > 0) out += "; ";
    if (!errors[i].field.empty()) {
      out += errors[i].field;
      out += ": ";
    }
    out += errors[i].message;
  }
  return out;
}

base::Error ForField(std::string field, std::string message) {
  List list;
  list.Add(std::move(field), std::move(message));
  return list.ToError();
}

base::Error FormWide(std::string message) { return ForField("", std::move(message)); }

void to_json(base::OrderedJson& j, const formerrors::FieldError& e) {
  j = base::OrderedJson::object();
  if (!e.field.empty()) j["field"] = e.field;
  j["message"] = e.message;
}

void to_json(base::OrderedJson& j, const List& l) {
  j = base::OrderedJson::object();
  if (l.errors.empty()) {
    j["errors"] = nullptr;
    return;
  }
  auto& entries = j["errors"] = base::OrderedJson::array();
  for (const auto& e : l.errors) entries.push_back(e);
}

std::optional<std::string> Marshal(const base::Error& err) {
  const List* list = base::As<List>(err);
  if (!list) return std::nullopt;
  // Building the JSON is inside the try as well as dumping it, so a std::exception from either
  // gives the same nullopt as an error without a List.
  try {
    return base::Dump(base::OrderedJson(*list));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace wl::formerrors
