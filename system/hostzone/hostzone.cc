/*
 * Asks ICU for the default time zone and turns the raw answer into a checked zone name, or an
 * empty string when a step fails. SystemIcu has one form for Windows and one for other systems,
 * both filling the same LibraryAnswer; NameFrom checks that answer, converts it to UTF-8 and
 * leaves the final cleaning to ZoneName.
 */
#include "system/hostzone/hostzone.h"

#include <re2/re2.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unicode/ucal.h>
#include <unicode/unistr.h>
#endif

#include "base/text.h"
#ifdef _WIN32
#include "base/wide.h"
#endif

namespace wl::hostzone {
namespace {

constexpr int kCapacity = 128;

const RE2& ZonePattern() {
  static const RE2* re = new RE2("^[A-Za-z][A-Za-z0-9_+-]*(/[A-Za-z0-9_+-]+)*$");
  return *re;
}

#ifdef _WIN32
// The system's icu.dll, loaded from the system folder only: never from the
// program's folder or the search path, where anyone may put one.
std::optional<LibraryAnswer> SystemIcu() {
  using DefaultZone = int32_t (*)(char16_t* result, int32_t capacity, int* status);
  // Being static, the load is tried once per process, and a failed load is remembered too.
  static HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!icu) return std::nullopt;
  auto call = reinterpret_cast<DefaultZone>(reinterpret_cast<void*>(GetProcAddress(icu, "ucal_getDefaultTimeZone")));
  if (!call) return std::nullopt;
  char16_t buf[kCapacity];
  int status = 0;
  int32_t n = call(buf, kCapacity, &status);
  LibraryAnswer a;
  a.status = status;
  a.length = n;
  if (n > 0) a.units.assign(buf, static_cast<size_t>(std::min(n, kCapacity)));
  return a;
}

std::string Utf8(const std::u16string& units) {
  return base::Narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(units.data()), units.size()));
}
#else
// Here the library is linked.
std::optional<LibraryAnswer> SystemIcu() {
  UChar buf[kCapacity];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucal_getDefaultTimeZone(buf, kCapacity, &status);
  LibraryAnswer a;
  a.status = static_cast<int>(status);
  a.length = n;
  // ICU reports the full length needed even when the name does not fit, so n may exceed the
  // buffer; the copy is capped while length keeps the real value for NameFrom to refuse.
  if (n > 0) a.units.assign(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(std::min(n, kCapacity)));
  return a;
}

std::string Utf8(const std::u16string& units) {
  icu::UnicodeString u(units.data(), static_cast<int32_t>(units.size()));
  std::string utf8;
  u.toUTF8String(utf8);
  return utf8;
}
#endif

}  // namespace

std::string ZoneName(const std::string& text) {
  std::string s(base::TrimSpace(text));
  if (!s.empty() && s[0] == ':') s.erase(0, 1);
  size_t at = s.find("zoneinfo/");
  // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Asia/Tokyo" becomes "Asia/Tokyo".
  if (at != std::string::npos) s = s.substr(at + 9);
  // "Etc/Unknown", ICU's name for an undetermined zone, fits the pattern and so needs its own
  // test.
  if (s == "Etc/Unknown" || !RE2::FullMatch(s, ZonePattern())) return std::string();
  return s;
}

std::string NameFrom(const ZoneSource& source) {
  auto a = source();
  if (!a) return std::string();
  if (a->status > 0 || a->length < 1 || a->length > kCapacity) return std::string();
  std::u16string units = a->units.substr(0, static_cast<size_t>(a->length));
  size_t nul = units.find(u'\0');
  if (nul != std::u16string::npos) units.resize(nul);
  return ZoneName(Utf8(units));
}

std::string Name() { return NameFrom(SystemIcu); }

}  // namespace wl::hostzone
