/*
 * Turns Windows error codes into Errors that carry both a readable text and the code. WindowsError
 * stores the code in a SystemCallError node, and WindowsErrorCode finds that node again.
 */
#include "base/handle.h"

#ifdef _WIN32
#include <memory>

#include "base/wide.h"

namespace wl::base {
namespace {

class SystemCallError final : public ErrorNode {
 public:
  SystemCallError(std::string text, DWORD code) : text_(std::move(text)), code_(code) {}
  std::string Text() const override { return text_; }
  DWORD code() const { return code_; }

 private:
  std::string text_;
  DWORD code_;
};

}  // namespace

Error WindowsError(const std::string& what, DWORD code) {
  wchar_t* message = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  // When the system has no text for the code, message stays null and n is 0, so reason is empty
  // and only the number is reported. Otherwise "Access is denied.\r\n" for code 5 ends up as
  // "Access is denied (Windows error 5)".
  std::wstring reason(message ? message : L"", n);
  LocalFree(message);
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' ' ||
                             reason.back() == L'.')) {
    reason.pop_back();
  }
  std::string text = what + ": ";
  if (!reason.empty()) text += Narrow(reason) + " ";
  text += "(Windows error " + std::to_string(code) + ")";
  return Error(std::make_shared<SystemCallError>(std::move(text), code));
}

DWORD WindowsErrorCode(const Error& err) {
  const SystemCallError* e = As<SystemCallError>(err);
  return e ? e->code() : 0;
}

}  // namespace wl::base
#endif
