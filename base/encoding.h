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

}  // namespace wl::base
