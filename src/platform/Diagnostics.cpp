/*
 * Hands each line to the one installed sink; an empty function uninstalls it, and lines are
 * dropped while none is set.
 */
#include "platform/Diagnostics.h"

#include <memory>
#include <utility>

#include "platform/SharedValue.h"

namespace platform {
namespace {
SharedValue<const LogSink> g_sink;
}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr); }

void Log(const std::string& line) {
  if (const auto sink = g_sink.load()) (*sink)(line);
}
}  // namespace platform
