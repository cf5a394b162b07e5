/*
 * Rebuilds the process's PATH from two registry values and the PATH it already has. Enrich wires
 * the real parts together: RegistryReader fetches both values through RegistryPath, which expands
 * %NAME% references where the type asks for it, and RefreshWindowsPath merges them and writes the
 * result through an Environment. Registry, reader and environment are all passed in, so the merge
 * runs the same over fakes. An error while reading stops the work before PATH is written.
 */
#include "system/syspath/syspath.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unicode/locid.h>
#include <unicode/unistr.h>
#endif

#include <cstdlib>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/text.h"
#ifdef _WIN32
#include "base/wide.h"
#endif

namespace wl::syspath {
namespace {

constexpr char kMachineKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr char kUserKey[] = "Environment";

#ifdef _WIN32
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

#ifdef _WIN32
// The system's own lower case, without a language's special rules.
std::string UnicodeLower(const std::string& s) {
  std::wstring w = base::Wide(s);
  // LCMapStringEx takes a source length of 0 as an error, so empty text returns early.
  if (w.empty()) return s;
  std::wstring out(w.size(), L'\0');
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), out.data(),
                        static_cast<int>(out.size()), nullptr, nullptr, 0);
  // If the mapping fails the text is used as it is, and duplicates are then found only when
  // spelled alike.
  if (n <= 0) return s;
  out.resize(static_cast<size_t>(n));
  return base::Narrow(out);
}

// The C runtime's narrow environment is in the system's code page, not
// UTF-8: Windows' own wide one is read and written instead.
std::optional<std::string> Variable(const std::string& name) {
  std::wstring wname = base::Wide(name);
  // Without a buffer the call returns the size with the closing NUL, and 0 for a name that is not
  // set. The second call returns the length without it: for "C:\A" first 5, then 4, and resize
  // drops the spare character.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return base::Narrow(value);
}
#else
std::string UnicodeLower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would not become "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}
#endif

}  // namespace

// Takes percent signs in pairs from left to right. Inserted values are not scanned again, so a
// value that itself holds %NAME% cannot cause a loop. An empty name, "%%", is not looked up and
// stays as written.
std::string ExpandEnvironment(const std::string& text, const std::function<const char*(const std::string&)>& lookup) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string name = text.substr(open + 1, close - open - 1);
    const char* v = name.empty() ? nullptr : lookup(name);
    if (v) {
      // The pointer is copied from at once, because the next lookup may overwrite what it points
      // to.
      out += v;
      i = close + 1;
    } else {
      out.append(text, open, close - open + 1);  // unknown names stay as written
      i = close + 1;
    }
  }
  // Copies what follows the last pair, including a single percent sign: "100%" comes out
  // unchanged.
  out.append(text, i, std::string::npos);
  return out;
}

base::Result<std::string> RegistryPath(const registry::Registry& reg, registry::Root root, const std::string& key) {
  auto v = reg.Query(root, key, "Path");
  if (!v) {
    // A machine or user without a Path is normal and counts as empty. Any other failure is passed
    // on, so that it is not mistaken for an empty Path.
    if (base::Is(v.error(), registry::KeyNotFound()) || base::Is(v.error(), registry::ValueNotFound())) {
      return std::string();
    }
    return base::Fail(v.error());
  }
  switch (v->type) {
    case registry::ValueType::kString: return v->data;
    case registry::ValueType::kExpandString:
#ifdef _WIN32
    {
      // Lives outside the lambda so that the returned c_str() stays valid after the lambda ends,
      // until the next lookup replaces it.
      std::optional<std::string> value;
      return ExpandEnvironment(v->data, [&value](const std::string& n) -> const char* {
        value = Variable(n);
        return value ? value->c_str() : nullptr;
      });
    }
#else
      return ExpandEnvironment(v->data, [](const std::string& n) { return std::getenv(n.c_str()); });
#endif
    default: return base::Fail("registry value Path is not a string");
  }
}

// The reader keeps a reference to reg, so the registry must outlive it. It reads anew at each
// call, and a failure of either value fails the whole, so PATH is not built from one half.
Reader RegistryReader(const registry::Registry& reg) {
  return [&reg]() -> base::Result<Paths> {
    auto machine = RegistryPath(reg, registry::Root::kLocalMachine, kMachineKey);
    if (!machine) return base::Fail(machine.error());
    auto user = RegistryPath(reg, registry::Root::kCurrentUser, kUserKey);
    if (!user) return base::Fail(user.error());
    return Paths{*machine, *user};
  };
}

#ifdef _WIN32
Environment ProcessEnvironment() {
  return Environment{
      [] { return Variable("PATH").value_or(""); },
      [](const std::string& v) -> base::Error {
        // The system's block (what a started program inherits) and the C
        // runtime's copy both.
        if (_wputenv_s(L"PATH", base::Wide(v).c_str()) != 0) return base::New("set PATH");
        return base::Error();
      },
  };
}
#else
Environment ProcessEnvironment() {
  return Environment{
      [] {
        const char* p = std::getenv("PATH");
        return std::string(p ? p : "");
      },
      [](const std::string& v) -> base::Error {
        if (::setenv("PATH", v.c_str(), 1) != 0) return base::New("set PATH");
        return base::Error();
      },
  };
}
#endif

base::Error RefreshWindowsPath(const Reader& reader, char separator, const Environment& env) {
  auto paths = reader();
  if (!paths) return paths.error();
  // With nothing from the registry, PATH is not even tidied: its duplicates and empty pieces stay
  // and set is not called.
  if (paths->machine.empty() && paths->user.empty()) return base::Error();
  // The order decides which folder is searched first and which spelling of a duplicate survives.
  // An empty part only yields empty pieces, which the loop drops.
  std::string joined = paths->machine + separator + paths->user + separator + env.get();
  std::set<std::string> seen;
  std::string out;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(separator, start);
    if (end == std::string::npos) end = joined.size();
    std::string piece = joined.substr(start, end - start);
    // Only the lower-case form is remembered, while the piece is written out as found. For
    // "C:\A;c:\a;C:\B" the result is "C:\A;C:\B". Spaces and trailing backslashes count as
    // differences.
    if (!piece.empty() && seen.insert(UnicodeLower(piece)).second) {
      if (!out.empty()) out += separator;
      out += piece;
    }
    start = end + 1;
  }
  return env.set(out);
}

void Enrich() {
  if (base::Error e = RefreshWindowsPath(RegistryReader(registry::System()), kListSeparator, ProcessEnvironment())) {
    base::Logf("launcher: PATH refresh failed: {}", base::EscapeForLog(e.Text()));
  }
}

}  // namespace wl::syspath
