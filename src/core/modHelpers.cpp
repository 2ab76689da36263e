#include "core/modHelpers.h"

#include "core/modAssert.h"
#include "platform/Folders.h"

namespace modHelpers {
void LogSession(int32_t session, const std::string& message) {
  const std::string name = "log" + std::to_string(session) + ".txt";
  bool written = platform::AppendLine(platform::LogFolder() / name, message);
  modAssert::Assert(written, "Error opening " + name);
}
}  // namespace modHelpers
