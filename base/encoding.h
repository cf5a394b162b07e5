// Byte encodings and secure random text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::base {

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Decodes standard base64 with padding; nothing for any other input.
std::optional<std::string> Base64Decode(std::string_view text);

// n characters of the RFC 4648 base32 alphabet (A-Z, 2-7) from the system's
// secure random source. Fails only when that source fails.
Result<std::string> RandomBase32(size_t n);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);

// Percent-encoding of one part of an address (a path segment, a query value):
// the unreserved characters A-Z, a-z, 0-9, "-", ".", "_" and "~" and the
// bytes of keep stay as they are; every other byte becomes "%" and two
// upper-case hexadecimal digits. A path keeps its "/" with keep "/".
std::string PercentEncode(std::string_view s, std::string_view keep = {});

// A query value as HTML forms write it: PercentEncode, but a blank is "+".
std::string FormEncode(std::string_view s);

}  // namespace wl::base
