#pragma once
// Digests of bytes on OpenSSL: what a stored record knows a text by.
#include <string>
#include <string_view>

namespace platform {

// The SHA-256 of the bytes, in 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace platform
