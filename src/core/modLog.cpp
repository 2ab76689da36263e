#include "core/modLog.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/App.h"
#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"

namespace modLog {
namespace {

std::atomic<uint64_t> g_limit{kLogLimit};

// Makes room for `adding` bytes: a log.txt that would pass the limit becomes log.txt.1. Where
// that cannot be (the folder takes no new name), the log starts afresh in place.
void RollOver(const std::filesystem::path& file, uint64_t adding, uint64_t limit) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(file, ec);
  if (ec || size + adding <= limit) return;
  std::filesystem::path older = file;
  older += ".1";
  std::filesystem::rename(file, older, ec);
  if (ec) std::filesystem::resize_file(file, 0, ec);
}

}  // namespace

void Log(const std::string& message) {
  if (!App::Debug()) return;
  const uint64_t limit = g_limit.load();
  const std::string_view line = std::string_view(message).substr(0, limit > 0 ? limit - 1 : 0);
  bool written;
  {
    platform::NamedLockGuard lock("protectlog");
    const std::filesystem::path file = platform::LogFolder() / "log.txt";
    RollOver(file, line.size() + 1, limit);
    written = platform::AppendLine(file, std::vector<std::string_view>{line});
  }
  // A log that cannot be written must not log again: say it on stderr and drop the line.
  if (!written) std::fprintf(stderr, "Brisko: cannot write log.txt\n");
}

void InstallPlatformSink() { platform::SetLogSink([](const std::string& line) { Log(line); }); }

void SetLogLimit(uint64_t bytes) { g_limit.store(bytes); }

}  // namespace modLog
