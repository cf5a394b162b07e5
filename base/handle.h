// Owned Windows handles and the errors of Windows calls. Windows only.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <utility>

#include "base/errors.h"

namespace wl::base {

// A handle that closes itself. Move-only; both null and
// INVALID_HANDLE_VALUE hold nothing.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  HANDLE Get() const { return h_; }
  bool IsOpen() const { return h_ != nullptr; }
  void Reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// "<what>: <the system's message> (Windows error <code>)" for code, by
// default the calling thread's last error.
Error WindowsError(const std::string& what, DWORD code = GetLastError());
// The code of the first Windows error in the chain, or 0.
DWORD WindowsErrorCode(const Error& err);

}  // namespace wl::base
#endif
