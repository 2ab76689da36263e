#include "platform/Diagnostics.h"

#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
LogSink g_sink;
}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

void Log(const std::string& line) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    sink = g_sink;
  }
  if (sink) sink(line);
}
}  // namespace platform
