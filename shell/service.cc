/*
 * Keeps a service's methods in the order they were added, and supplies the errors and the name
 * check that the templates of service.h call. When a typed method is bound, its parameter names go
 * through ParamNamesProblem; a finding is stored, the method is added all the same, and problems()
 * later gives it together with those of the record table. At call time Invoke turns a wrong
 * argument count or a failed decode into a BadArguments error through the two helpers, before the
 * method itself runs.
 */
#include "shell/service.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"

namespace wl::shell {

Service& Service::AddJson(std::string method, MethodFunc fn, Signature signature) {
  methods_.push_back(Method{std::move(method), std::move(fn), std::move(signature)});
  return *this;
}

// Searches in the order of adding, so of two methods with one name the first is found. The pointer
// goes into methods_: a later AddJson may move the elements and leave it dangling.
const Method* Service::Find(std::string_view method) const {
  for (const Method& m : methods_) {
    if (m.name == method) return &m;
  }
  return nullptr;
}

std::vector<std::string> Service::problems() const {
  std::vector<std::string> all = problems_;
  all.insert(all.end(), records_.problems().begin(), records_.problems().end());
  return all;
}

namespace detail {

base::Error ArgumentError(const base::Error& decoding) {
  return base::Error(std::make_shared<BadArguments>(decoding.Text()));
}

base::Error ArgumentCountError(size_t want, size_t got) {
  return base::Error(
      std::make_shared<BadArguments>(fmt::format("takes {} argument{}, got {}", want, want == 1 ? "" : "s", got)));
}

namespace {

// Words a parameter of the generated stubs cannot be called: TypeScript's
// reserved words, and the names the stubs use themselves.
const std::set<std::string_view, std::less<>>& ReservedNames() {
  static const std::set<std::string_view, std::less<>> names = {
      "arguments", "await",   "break",    "call",       "case",      "catch",   "class",     "const",  "continue",
      "debugger",  "default", "delete",   "do",         "else",      "enum",    "eval",      "export", "extends",
      "false",     "finally", "for",      "function",   "if",        "implements", "import", "in",     "instanceof",
      "interface", "let",     "new",      "null",       "package",   "private", "protected", "public", "return",
      "static",    "super",   "switch",   "this",       "throw",     "true",    "try",       "typeof", "var",
      "void",      "while",   "with",     "yield"};
  return names;
}

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    // A digit counts only after the first character: x9 passes, 9x does not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ParamNamesProblem(const std::vector<std::string>& names) {
  std::set<std::string_view> seen;
  for (const std::string& n : names) {
    if (!IsIdentifier(n) || ReservedNames().contains(n)) return fmt::format("{} cannot name a parameter", base::Quote(n));
    if (!seen.insert(n).second) return fmt::format("the parameter {} is named twice", n);
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace wl::shell
