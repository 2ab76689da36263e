#pragma once
#include <cstdint>
#include <ctime>

namespace platform {
// The tick count: 60 per second from the steady clock, counted from the first call.
int64_t Ticks();
// Waits about `ms` milliseconds (threads never busy-wait).
void SleepMs(int ms);
// The calendar fields of now in the local time zone (tm_gmtoff its offset from UTC).
std::tm LocalNow();
}  // namespace platform
