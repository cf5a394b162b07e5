/*
 * The parts of the record codecs that need no template: the place of a value as text, the refusal
 * built on it, the wording of integer ranges, and the joining of two record tables.
 */
#include "shell/record.h"

#include <fmt/format.h>

#include "base/text.h"

namespace wl::shell {

std::string Path::Text() const {
  // The parent is written first, so root "ids" with item 2 gives "ids[2]".
  std::string parent = parent_ ? parent_->Text() : std::string();
  if (is_item_) return fmt::format("{}[{}]", parent, index_);
  // Under an empty root a child "port" reads "port", without a leading dot.
  if (parent.empty()) return std::string(name_);
  return fmt::format("{}.{}", parent, name_);
}

base::Error NotA(const Path& at, std::string_view want) {
  std::string where = at.Text();
  if (where.empty()) where = "the value";
  return base::New(fmt::format("{} is not {}", where, want));
}

void RecordTable::Merge(const RecordTable& other) {
  for (const auto& [name, decl] : other.records_) {
    auto it = records_.find(name);
    if (it == records_.end()) {
      records_.emplace(name, decl);
    } else if (it->second.type != decl.type) {
      // The record already held stays; the same type under the same name is no conflict.
      problems_.push_back("two records are named " + name);
    }
  }
  problems_.insert(problems_.end(), other.problems_.begin(), other.problems_.end());
}

namespace detail {

std::string IntegerRange(long long min, long long max) {
  return fmt::format("an integer from {} to {}", base::GroupDigits(min), base::GroupDigits(max));
}

std::string IntegerRange(unsigned long long max) {
  return fmt::format("an integer from 0 to {}", base::GroupDigits(max));
}

}  // namespace detail

}  // namespace wl::shell
