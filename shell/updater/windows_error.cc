// The errors of Windows calls with their codes, on every build, so that the
// short causes built from them are tested where the tests run.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "shell/updater/platform.h"

namespace wl::shell::updater {
namespace {

class WindowsSystemError final : public base::ErrorNode {
 public:
  WindowsSystemError(std::string text, uint32_t code) : text_(std::move(text)), code_(code) {}
  std::string Text() const override { return text_; }
  uint32_t code() const { return code_; }

 private:
  std::string text_;
  uint32_t code_;
};

}  // namespace

base::Error WindowsError(std::string_view what, uint32_t code) {
  return base::Error(std::make_shared<WindowsSystemError>(fmt::format("{}: error {}", what, code), code));
}

uint32_t WindowsCode(const base::Error& err) {
  const auto* e = base::As<WindowsSystemError>(err);
  return e ? e->code() : 0;
}

}  // namespace wl::shell::updater
