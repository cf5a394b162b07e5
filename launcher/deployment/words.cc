/*
 * Joins a sentence for the user with a technical cause in one error, and takes the two apart
 * again. ProblemWith chains to the sentence's list and keeps the cause beside it, so the readers
 * find the list by walking the chain, while the cause is reached through Matches or ProblemCause.
 */
#include "launcher/deployment/words.h"

#include <memory>

#include "base/text.h"
#include "common/formerrors/formerrors.h"

namespace wl::deployment {
namespace {

// Our errors chain through one cause only, so the node stands for both: its
// chain continues with the list, and it matches whatever the cause matches.
class ProblemError final : public base::ErrorNode {
 public:
  ProblemError(base::Error list, base::Error cause) : list_(std::move(list)), cause_(std::move(cause)) {}
  std::string Text() const override { return list_.Text() + ": " + cause_.Text(); }
  base::Error Cause() const override { return list_; }
  bool Matches(const base::Error& target) const override { return base::Is(cause_, target); }
  const base::Error& cause() const { return cause_; }

 private:
  base::Error list_;
  base::Error cause_;
};

}  // namespace

base::Error Problem(std::string message) {
  formerrors::List list;
  list.Add("", std::move(message));
  return list.ToError();
}

base::Error ProblemWith(std::string message, base::Error cause) {
  // Without a cause there is nothing to wrap, and ProblemCause later gives an empty error.
  if (!cause) return Problem(std::move(message));
  return base::Error(std::make_shared<ProblemError>(Problem(std::move(message)), std::move(cause)));
}

base::Error ProblemCause(const base::Error& err) {
  const ProblemError* p = base::As<ProblemError>(err);
  return p ? p->cause() : base::Error();
}

std::string LauncherWords(const base::Error& err) {
  const formerrors::List* list = base::As<formerrors::List>(err);
  return list ? list->Text() : "";
}

std::string RawError(const base::Error& err) {
  std::string text = err.Text();
  std::string words = LauncherWords(err);
  if (words.empty()) return text;
  std::string_view rest = text;
  // "Words.: cause: deeper" loses "Words." and then ": ", leaving "cause: deeper". In "outer:
  // Inner words." the words are not in front, so the text stays whole.
  if (base::HasPrefix(rest, words)) rest.remove_prefix(words.size());
  if (base::HasPrefix(rest, ": ")) rest.remove_prefix(2);
  return std::string(rest);
}

}  // namespace wl::deployment
