#pragma once
#include <string>

namespace modEmailAddress {
// True when the whole text is one address: local part, "@" or "#", host, "." and two to
// four letters.
bool IsValidEmailAddress(const std::string& address);
}  // namespace modEmailAddress
