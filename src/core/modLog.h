#pragma once
#include <cstdint>
#include <string>

namespace modLog {
// log.txt stays within this size: the line that would take it past starts a new log.txt, the
// full one kept as log.txt.1 (which replaces the one before). A single line longer than the
// limit is cut to it.
inline constexpr uint64_t kLogLimit = uint64_t{64} << 20;

// Appends one line to "log.txt" beside the application while App::Debug() is on.
void Log(const std::string& message);
// Installs Log as the platform layer's log.
void InstallPlatformSink();
// Another limit than kLogLimit (tests).
void SetLogLimit(uint64_t bytes);
}  // namespace modLog
