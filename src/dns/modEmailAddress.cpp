#include "dns/modEmailAddress.h"

#include "platform/Regex.h"

namespace modEmailAddress {
bool IsValidEmailAddress(const std::string& address) {
  static const platform::Regex pattern(R"(^([a-zA-Z0-9_\-\.]+)[@#]([a-zA-Z0-9_\-\.]+)\.([a-zA-Z]{2,63})$)");
  return pattern.Matches(address);
}
}  // namespace modEmailAddress
