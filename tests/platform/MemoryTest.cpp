// The allocator's upkeep from many threads at once, in a process of its own: the first call
// of the process is the one that matters.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/Memory.h"

// Sessions ending together each give freed memory back, the first time in the process, then
// their threads end: every thread ends cleanly (the allocator's own state stays whole).
TEST(Memory, SessionsGivingMemoryBackAtOnceEndCleanly) {
  constexpr int kThreads = 32;
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&start] {
        start.arrive_and_wait();
        platform::GiveBackFreedMemory();
      });
    }
  }
  platform::GiveBackFreedMemory();
  SUCCEED();
}
