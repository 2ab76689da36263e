/*
 * Keeps one atomic count that threads raise and lower without a lock.
 */
#include "core/modBusy.h"

#include <atomic>

namespace modBusy {
namespace {
std::atomic<int32_t> g_count{0};
}  // namespace

void SetTimer(bool value) {
  if (value) {
    ++g_count;
    return;
  }
  int32_t count = g_count.load();
  // A failed exchange reloads count, so 0 stays 0.
  while (!g_count.compare_exchange_weak(count, count > 0 ? count - 1 : 0)) {
  }
}

int32_t TimerCount() { return g_count.load(); }
}  // namespace modBusy
