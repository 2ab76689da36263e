/*
 * Logs a failed condition as a warning, then lets the caller continue.
 */
#include "core/modAssert.h"

#include "core/modLog.h"

namespace modAssert {
void Assert(bool condition, const std::string& message) {
  if (condition) return;
  modLog::Log("Warning, assertion fails - " + message);
}
}  // namespace modAssert
