/*
 * Supplies a monotonic 60-per-second tick count, a blocking sleep and the local calendar time.
 */
#include "platform/Ticks.h"

#include <chrono>
#include <thread>

namespace platform {

int64_t Ticks() {
  using namespace std::chrono;
  static const auto start = steady_clock::now();
  // Multiplies before dividing to keep fractions of a second: 50,000 microseconds give 3 ticks.
  return duration_cast<microseconds>(steady_clock::now() - start).count() * 60 / 1000000;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace platform
