// The host's IANA time-zone name, for the local container's TZ.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wl::hostzone {

// The raw answer of the time-zone library: the status (0 or less is success)
// and the name as UTF-16 units. Nothing when the library is missing.
struct LibraryAnswer {
  int status = 0;
  std::u16string units;  // the first `length` units the library returned
  int length = 0;
};
using ZoneSource = std::function<std::optional<LibraryAnswer>()>;

// The host's zone through the system's ICU, or empty.
std::string Name();
// The same over another source (tests).
std::string NameFrom(const ZoneSource& source);

// Normalises and checks a zone name; empty when it is not a plain name.
std::string ZoneName(const std::string& text);

}  // namespace wl::hostzone
