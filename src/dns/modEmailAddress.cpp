#include "dns/modEmailAddress.h"

#include "platform/Regex.h"
#include "platform/Text.h"

namespace modEmailAddress {
bool IsValidEmailAddress(const std::string& address) {
  static const platform::Regex pattern(R"(^([a-zA-Z0-9_\-\.]+)[@#]([a-zA-Z0-9_\-\.]+)\.([a-zA-Z]{2,63})$)");
  return pattern.Matches(address);
}

std::optional<std::string> AngleAddress(std::string_view text) {
  const std::string trimmed = text::Trim(text);
  const size_t open = trimmed.find('<');
  if (open == std::string::npos || trimmed.empty() || trimmed.back() != '>') return std::nullopt;
  // One pair only: a name holding brackets is no form we can read for sure.
  if (trimmed.find('<', open + 1) != std::string::npos || trimmed.find('>') != trimmed.size() - 1) return std::nullopt;
  return trimmed.substr(open + 1, trimmed.size() - open - 2);
}
}  // namespace modEmailAddress
