/*
 * Converts between UTF-8 and UTF-16, asking the system for the length first and then filling a
 * string of that size. It also turns a Windows error code into an Error that still carries the
 * number, which WindowsErrorCode reads back.
 */
#include "base/wide.h"

#ifdef _WIN32
#include <windows.h>

#include <memory>

#include "base/handle.h"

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

std::wstring Wide(std::string_view utf8) {
  // The system call rejects a length of zero, so empty text is answered here.
  if (utf8.empty()) return {};
  // The explicit length means no terminator is counted or written, and embedded NULs survive.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error WindowsError(const std::string& what, DWORD code) {
  wchar_t* message = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  // If the lookup fails, message stays null and n is 0, so the reason is empty and only the number
  // is reported; LocalFree accepts null.
  std::wstring reason(message ? message : L"", n);
  LocalFree(message);
  // System messages usually end in a full stop and a line break, which would split the text before
  // the number.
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
  // 0 means that no SystemCallError was found.
  return e ? e->code() : 0;
}

}  // namespace wl::base
#endif
