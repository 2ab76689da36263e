#pragma once
#include <string>

namespace modLog {
// Appends one line to "log.txt" beside the application while App::Debug() is on.
void Log(const std::string& message);
// Installs Log as the platform layer's log.
void InstallPlatformSink();
}  // namespace modLog
