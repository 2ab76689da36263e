#pragma once
#include <string>

namespace modEmailAddress {
// True when the whole text is one address: local part, "@" or "#", host, "." and a final
// label of 2 to 63 letters (the longest a DNS label may be).
bool IsValidEmailAddress(const std::string& address);
}  // namespace modEmailAddress
