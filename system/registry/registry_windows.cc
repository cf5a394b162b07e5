// The Windows form of the registry. Built only on Windows.
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <utility>

#include "base/wide.h"
#include "system/registry/registry.h"

namespace wl::registry {
namespace {

using base::Narrow;
using base::Wide;

HKEY RootKey(Root r) { return r == Root::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

base::Error SystemError(const std::string& what, LONG rc) {
  // The registry functions return their error code rather than setting the thread's last error, so
  // the caller passes it in.
  return base::New(what + ": Windows error " + std::to_string(rc));
}

// An open key that closes itself.
class Key {
 public:
  Key() = default;
  // A copy would close the same handle twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* Out() { return &h_; }
  HKEY Get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

DWORD SystemType(ValueType t) {
  switch (t) {
    case ValueType::kString: return REG_SZ;
    case ValueType::kExpandString: return REG_EXPAND_SZ;
    case ValueType::kDword: return REG_DWORD;
    case ValueType::kBinary: return REG_BINARY;
    case ValueType::kMultiString: return REG_MULTI_SZ;
  }
  return REG_BINARY;
}

// A string value as the system stores it: UTF-16 with its closing NUL. A
// value written without one (another program may) is read the same.
std::string StringData(const std::string& bytes) {
  // The division drops an odd last byte: 7 bytes give 3 UTF-16 units.
  std::wstring w(bytes.size() / sizeof(wchar_t), L'\0');
  bytes.copy(reinterpret_cast<char*>(w.data()), w.size() * sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return Narrow(w);
}

class WindowsRegistry final : public Registry {
 public:
  base::Result<Value> Query(Root root, const std::string& key, const std::string& name) const override {
    Key k;
    LONG rc = RegOpenKeyExW(RootKey(root), Wide(key).c_str(), 0, KEY_QUERY_VALUE, k.Out());
    // The same code means a missing key here and a missing value in the read below, so the two
    // calls are checked separately.
    if (rc == ERROR_FILE_NOT_FOUND) return base::Fail(KeyNotFound());
    if (rc != ERROR_SUCCESS) return base::Fail(SystemError("open registry key", rc));
    std::wstring wname = Wide(name);
    DWORD type = 0;
    DWORD size = 0;
    std::string buf;
    // The value may grow between asking its size and reading it.
    for (;;) {
      // The first pass has no buffer and only learns the size. A 10-byte value gives size 10, the
      // buffer grows to that and the second pass reads it. If the value has grown to 14 bytes by
      // then, ERROR_MORE_DATA brings the new size and the loop tries again. An empty value leaves
      // on the first pass.
      rc = RegQueryValueExW(k.Get(), wname.c_str(), nullptr, &type, buf.empty() ? nullptr :
                            reinterpret_cast<BYTE*>(buf.data()), &size);
      if (rc == ERROR_FILE_NOT_FOUND) return base::Fail(ValueNotFound());
      if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && buf.empty() && size > 0)) {
        buf.assign(size, '\0');
        continue;
      }
      if (rc != ERROR_SUCCESS) return base::Fail(SystemError("read registry value", rc));
      // The value may also have shrunk since its size was asked; size now holds the bytes really
      // read.
      buf.resize(size);
      break;
    }
    Value v;
    switch (type) {
      case REG_SZ: v = {ValueType::kString, StringData(buf)}; break;
      case REG_EXPAND_SZ: v = {ValueType::kExpandString, StringData(buf)}; break;
      case REG_DWORD: v = {ValueType::kDword, std::move(buf)}; break;
      case REG_MULTI_SZ: v = {ValueType::kMultiString, std::move(buf)}; break;
      // Types without a ValueType of their own, such as REG_QWORD, arrive as kBinary, so writing
      // such a value back through Set stores it as REG_BINARY.
      default: v = {ValueType::kBinary, std::move(buf)}; break;
    }
    return v;
  }

  base::Error Set(Root root, const std::string& key, const std::string& name, const Value& value) override {
    Key k;
    // Opens the key or creates it if missing, so Set needs no existing key.
    LONG rc = RegCreateKeyExW(RootKey(root), Wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, k.Out(),
                              nullptr);
    if (rc != ERROR_SUCCESS) return SystemError("open registry key", rc);
    std::string bytes = value.data;
    if (value.type == ValueType::kString || value.type == ValueType::kExpandString) {
      std::wstring text = Wide(value.data);
      // The added unit is the closing NUL that c_str() guarantees, and the size is in bytes: "ab"
      // is stored as 3 units, 6 bytes. Other types are written exactly as given.
      bytes.assign(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
    }
    rc = RegSetValueExW(k.Get(), Wide(name).c_str(), 0, SystemType(value.type),
                        reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    if (rc != ERROR_SUCCESS) return SystemError("write registry value", rc);
    return base::Error();
  }

  base::Error Delete(Root root, const std::string& key, const std::string& name) override {
    LONG rc = RegDeleteKeyValueW(RootKey(root), Wide(key).c_str(), Wide(name).c_str());
    // A missing key or value counts as deleted, as in MemoryRegistry.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return SystemError("delete registry value", rc);
    return base::Error();
  }
};

}  // namespace

Registry& System() {
  static WindowsRegistry* r = new WindowsRegistry();
  return *r;
}

}  // namespace wl::registry
#endif
