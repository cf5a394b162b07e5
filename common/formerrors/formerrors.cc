#include "common/formerrors/formerrors.h"

#include <exception>
#include <memory>

namespace wl::formerrors {

void List::Add(std::string field, std::string message) {
  Errors.push_back({std::move(field), std::move(message)});
}

base::Error List::Err() const {
  if (Errors.empty()) return base::Error();
  auto copy = std::make_shared<List>();
  copy->Errors = Errors;
  return base::Error(std::move(copy));
}

std::string List::Error() const {
  std::string out;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) out += "; ";
    if (!Errors[i].Field.empty()) {
      out += Errors[i].Field;
      out += ": ";
    }
    out += Errors[i].Message;
  }
  return out;
}

void to_json(base::OrderedJson& j, const formerrors::Error& e) {
  j = base::OrderedJson::object();
  if (!e.Field.empty()) j["field"] = e.Field;
  j["message"] = e.Message;
}

void to_json(base::OrderedJson& j, const List& l) {
  j = base::OrderedJson::object();
  if (l.Errors.empty()) {
    j["errors"] = nullptr;
    return;
  }
  auto& entries = j["errors"] = base::OrderedJson::array();
  for (const auto& e : l.Errors) entries.push_back(e);
}

std::optional<std::string> Marshal(const base::Error& err) {
  const List* list = base::As<List>(err);
  if (!list) return std::nullopt;
  try {
    return base::Dump(base::OrderedJson(*list));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace wl::formerrors
