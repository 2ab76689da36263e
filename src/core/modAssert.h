#pragma once
#include <string>

namespace modAssert {
// Never stops: a false condition only logs "Warning, assertion fails - " and the text.
void Assert(bool condition, const std::string& message);
}  // namespace modAssert
