#pragma once
// The platform layer sits below the program's log; the log installs itself here so that
// platform code (regex limits, lock files) can report through it.
#include <functional>
#include <string>

namespace platform {
using LogSink = std::function<void(const std::string&)>;
void SetLogSink(LogSink sink);
void Log(const std::string& line);
}  // namespace platform
