#include "shell/service.h"

namespace wl::shell {

Service& Service::AddJson(std::string method, MethodFunc fn, Signature signature) {
  methods_.push_back(Method{std::move(method), std::move(fn), std::move(signature)});
  return *this;
}

const Method* Service::Find(std::string_view method) const {
  for (const Method& m : methods_) {
    if (m.name == method) return &m;
  }
  return nullptr;
}

namespace detail {

base::Error ArgumentError(size_t index, std::string_view what) {
  return base::Error(std::make_shared<BadArguments>(fmt::format("argument {} is not valid: {}", index + 1, what)));
}

base::Error ArgumentCountError(size_t want, size_t got) {
  return base::Error(
      std::make_shared<BadArguments>(fmt::format("takes {} argument{}, got {}", want, want == 1 ? "" : "s", got)));
}

}  // namespace detail

}  // namespace wl::shell
