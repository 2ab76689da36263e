#include "core/modUIDL.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/modLog.h"
#include "platform/MailMessage.h"
#include "platform/Text.h"

namespace modUIDL {

std::string GetUIDL(const platform::MailMessage& message) {
  std::string key;
  for (const auto& header : message.Headers()) {
    if (text::Contains(header.name, "Message-Id")) {
      key = header.value;
      break;
    }
  }
  if (key.empty()) {
    modLog::Log("Generating UIDL for message " + message.Subject());
    key = GenerateUIDL();
  }
  return key;
}

std::string GenerateUIDL() {
  // Ticks counted from the epoch, so that keys of an earlier run do not come back; two
  // calls in one tick take the next free tick.
  static std::atomic<int64_t> last{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() * 60 / 1000;
  int64_t previous = last.load();
  int64_t next;
  do {
    next = ticks > previous ? ticks : previous + 1;
  } while (!last.compare_exchange_weak(previous, next));
  return std::to_string(next);
}

}  // namespace modUIDL
