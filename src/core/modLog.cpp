#include "core/modLog.h"

#include <cstdio>

#include "core/App.h"
#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"

namespace modLog {

void Log(const std::string& message) {
  if (!App::Debug()) return;
  bool written;
  {
    platform::NamedLockGuard lock("protectlog");
    written = platform::AppendLine(platform::LogFolder() / "log.txt", message);
  }
  // A log that cannot be written must not log again: say it on stderr and drop the line.
  if (!written) std::fprintf(stderr, "Brisko: cannot write log.txt\n");
}

void InstallPlatformSink() { platform::SetLogSink([](const std::string& line) { Log(line); }); }

}  // namespace modLog
