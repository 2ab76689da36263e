#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace modEmailAddress {
// True when the whole text is one address: local part, "@" or "#", host, "." and a final
// label of 2 to 63 letters (the longest a DNS label may be).
bool IsValidEmailAddress(const std::string& address);

// The address of a "Name <address>" or "<address>" text, blanks around the text aside; nullopt
// for a text of another form (no brackets, more than one pair, anything after the ">").
std::optional<std::string> AngleAddress(std::string_view text);
}  // namespace modEmailAddress
