#pragma once
// Base64 (RFC 4648, with padding) on OpenSSL.
#include <string>
#include <string_view>

namespace platform {

// The bytes as one line of Base64, however many there are: no line breaks.
std::string Base64Line(std::string_view bytes);

}  // namespace platform
