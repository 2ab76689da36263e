#pragma once
#include <cstdint>

namespace platform {
// The tick count: 60 per second from the steady clock, counted from the first call.
int64_t Ticks();
// Waits about `ms` milliseconds (threads never busy-wait).
void SleepMs(int ms);
}  // namespace platform
