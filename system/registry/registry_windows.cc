// The Windows form of the registry. Built only on Windows.
#ifdef _WIN32
#include <windows.h>

#include <string>

#include "system/registry/registry.h"

namespace wl::registry {
namespace {

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w, size_t len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

HKEY RootKey(Root r) { return r == Root::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

class WindowsRegistry final : public Registry {
 public:
  base::Result<Value> Query(Root root, const std::string& key, const std::string& name) const override {
    HKEY h;
    LONG rc = RegOpenKeyExW(RootKey(root), Wide(key).c_str(), 0, KEY_QUERY_VALUE, &h);
    if (rc == ERROR_FILE_NOT_FOUND) return base::Fail(KeyNotFound());
    if (rc != ERROR_SUCCESS) return base::Fail("open registry key: error " + std::to_string(rc));
    DWORD type = 0, size = 0;
    std::wstring wname = Wide(name);
    rc = RegQueryValueExW(h, wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) {
      RegCloseKey(h);
      return base::Fail(ValueNotFound());
    }
    std::string buf(size, '\0');
    rc = RegQueryValueExW(h, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return base::Fail("read registry value: error " + std::to_string(rc));
    Value v;
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        const wchar_t* w = reinterpret_cast<const wchar_t*>(buf.data());
        size_t len = size / sizeof(wchar_t);
        while (len > 0 && w[len - 1] == L'\0') --len;
        v.type = type == REG_SZ ? ValueType::kString : ValueType::kExpandString;
        v.data = Narrow(w, len);
        break;
      }
      case REG_DWORD: v.type = ValueType::kDword; v.data = buf.substr(0, size); break;
      case REG_MULTI_SZ: v.type = ValueType::kMultiString; v.data = buf.substr(0, size); break;
      default: v.type = ValueType::kBinary; v.data = buf.substr(0, size); break;
    }
    return v;
  }

  base::Error Set(Root root, const std::string& key, const std::string& name, const Value& value) override {
    HKEY h;
    LONG rc = RegCreateKeyExW(RootKey(root), Wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return base::New("open registry key: error " + std::to_string(rc));
    std::wstring data = Wide(value.data);
    DWORD type = value.type == ValueType::kExpandString ? REG_EXPAND_SZ : REG_SZ;
    rc = RegSetValueExW(h, Wide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return base::New("write registry value: error " + std::to_string(rc));
    return base::Error();
  }

  base::Error Delete(Root root, const std::string& key, const std::string& name) override {
    LONG rc = RegDeleteKeyValueW(RootKey(root), Wide(key).c_str(), Wide(name).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return base::New("delete registry value: error " + std::to_string(rc));
    }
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
